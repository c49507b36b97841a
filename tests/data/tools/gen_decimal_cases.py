#!/usr/bin/env python3
"""Writes tests/data/decimal_cases.tsv from Python's decimal module (default context:
precision 28, ROUND_HALF_EVEN). One case per line, tab separated:

  parse    text                 str(Decimal(text)) | ERR     format(d, "f") | ERR | -
  add|sub|mul|div  a  b         str(result) | signal name
  quantize a  exp  rounding     str(result) | signal name
  round    a  places rounding   str(a.quantize(Decimal(1).scaleb(-places))) | signal name
  integral a  rounding          str(a.to_integral_value(rounding)) | signal name
  neg|abs  a                    str(result)
  cmp      a  b                 < = > or unordered
  float    a                    repr(float(a))
  int      a                    int(a) when it fits 64 bits, else ERR
  money    a                    str(a.quantize(Decimal("0.01"), ROUND_HALF_UP)) | signal name
  fromfloat  float.hex()        str(Decimal(repr(f)))

Texts use backslash escapes for tab, newline and backslash.
"""
import decimal
import os
import random
import sys
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "decimal_cases.tsv")

ROUNDINGS = {
    "HalfEven": decimal.ROUND_HALF_EVEN,
    "HalfUp": decimal.ROUND_HALF_UP,
    "Down": decimal.ROUND_DOWN,
    "Up": decimal.ROUND_UP,
    "Floor": decimal.ROUND_FLOOR,
    "Ceiling": decimal.ROUND_CEILING,
}

VALUES = [
    "0", "-0", "0.00", "-0.00", "0E+5", "-0E-3", "0E-8", "1", "-1", "2", "3", "7", "10",
    "2.50", "2.5", "-2.5", "3.5", "2.345", "-2.345", "1.005", "0.125", "0.135", "123.456",
    "-123.456", "1E+16", "1e-8", "1E+3", "0.1", "0.2", "0.3", "0.02", "0.15", "0.0075",
    "100.25", "187.3", "99.84975", "18484", "9999999999999999999999999999",
    "-9999999999999999999999999999", "1234567890123456789012345678.9",
    "12345678901234567890123456789012345678", "0.5000000000000000000000000000001",
    "1.000000000000000000000000000000000001", "9.99999999999999999999999999950",
    "NaN", "-NaN", "NaN123", "Infinity", "-Infinity", "1E+999999", "-1E+999999",
    "9.999999999999999999999999999E+999999", "1E-999999", "1E-1000020", "123E-1000026",
    "0.000001", "0.0000001", "1E-7", "-5E+2", "12.3456E+10", "4.35", "6.999", "-0.0005",
]

PARSE_ONLY = [
    " 1.5 ", "\t-2.25\n", "+3", "1.", ".5", ".", "", " ", "1e5", "1E-5", "1e", "e5", "1_000",
    "1__0", "_1", "1_", "1_.5", "1e1_0", "nan", "NaN", "-nan", "+NaN", "NaN0123", "snan", "sNaN7",
    "inf", "-Inf", "infinity", "+INFINITY", "infinit", "0x10", "abc", "1.5.5", "--1", "1 2",
    "00012", "000.000", "0.000E-3", "1e+05", "inf5", "12e-2", "1E+100", "1E-100", "123456E-20",
    "-0.0", "5E-7", "50E-7", "0.00001234", "1234.5678E-2", "1e0", "1e-0", "1.23E+5", "1_2.3_4",
    "1E+999999999", "1E-999999999", "1e+", "+", "-", "1e5.5", "1.0e+0010", "NaN1e5",
]

FLOATS = [0.1, 0.2, 0.3, 187.3, 1e16, 1e-5, -0.0, 0.0, 2.5, 99.84975, 100.25 * 0.02,
          1 / 3, 5e-324, 1.7976931348623157e308, 123456789.125, float("nan"), float("inf"),
          float("-inf"), 18484.0, 4.35, 0.07]


def esc(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def signal(exc):
    for name in ("InvalidOperation", "DivisionByZero", "Overflow"):
        if isinstance(exc, getattr(decimal, name)):
            return name
    raise exc


def run(fn):
    try:
        return str(fn())
    except decimal.DecimalException as e:
        return signal(e)


def int64_text(a):
    try:
        v = int(Decimal(a))
    except (ValueError, OverflowError):
        return "ERR"
    return str(v) if -(2 ** 63) <= v < 2 ** 63 else "ERR"


def ordering(a, b):
    r = Decimal(a).compare(Decimal(b))
    return "unordered" if r.is_nan() else {-1: "<", 0: "=", 1: ">"}[int(r)]


def random_value(rng):
    digits = rng.randint(1, 28)
    coeff = rng.randrange(10 ** (digits - 1), 10 ** digits)
    exp = rng.randint(-30, 30)
    sign = rng.choice(["", "-"])
    return f"{sign}{coeff}E{exp:+d}"


def main():
    decimal.setcontext(decimal.Context())  # the documented default context
    rng = random.Random(20261221)
    rows = []

    for text in VALUES + PARSE_ONLY:
        try:
            d = Decimal(text)
            s = str(d)
            # Fixed-point text of far exponents is megabytes long; those rows check str only.
            f = format(d, "f") if not d.is_finite() or abs(d.adjusted()) <= 60 else "-"
        except decimal.InvalidOperation:
            s, f = "ERR", "ERR"
        rows.append(("parse", esc(text), s, f))

    pairs = [
        ("1E+100", "1E-100"), ("1", "-1E-30"), ("0E-50", "1E+10"), ("0E+10", "1E-50"),
        ("1", "-1"), ("-0", "-0"), ("-0", "0"), ("1.50", "1"), ("Infinity", "-Infinity"),
        ("Infinity", "1"), ("-Infinity", "-Infinity"), ("0", "Infinity"), ("NaN", "1"),
        ("1", "-NaN"), ("NaN5", "NaN7"), ("1", "3"), ("2", "3"), ("1", "0"), ("0", "0"),
        ("-1", "0"), ("0", "-5"), ("Infinity", "0"), ("1", "Infinity"), ("-1", "Infinity"),
        ("100.25", "0.02"), ("18484", "0.15"), ("1E+999999", "10"), ("1E-999999", "1E-999999"),
        ("1E-999999", "3"), ("9.999999999999999999999999999E+999999", "1E+999971"),
        ("12345678901234567890123456789012345678", "1"),
        ("12345678901234567890123456789012345678", "-12345678901234567890123456789012345677"),
        ("0.5000000000000000000000000000001", "1E+28"),
        ("9999999999999999999999999999", "1"), ("9999999999999999999999999999", "0.5"),
        ("9999999999999999999999999999", "0.50000001"), ("1E+28", "-0.5"), ("1E+28", "-0.50001"),
        ("9.99999999999999999999999999950", "9"), ("1E-1000020", "1E-10"), ("7", "7"),
        ("1.000000000000000000000000000000000001", "1E+28"), ("22", "7"), ("-22", "7"),
        ("1.00", "4"), ("1", "8"), ("6.0", "2"), ("600", "0.3"), ("1E+5", "1E+2"),
        ("12E+5", "4E+2"), ("123E-1000026", "10"), ("1E+999999", "1E-999999"),
        ("1E+999999", "-1E+999999"),
    ]
    for _ in range(70):
        pairs.append((random_value(rng), random_value(rng)))
    for _ in range(20):
        pairs.append((rng.choice(VALUES), rng.choice(VALUES)))
    ops = {"add": lambda a, b: a + b, "sub": lambda a, b: a - b,
           "mul": lambda a, b: a * b, "div": lambda a, b: a / b}
    for a, b in pairs:
        for name, fn in ops.items():
            rows.append((name, a, b, run(lambda: fn(Decimal(a), Decimal(b)))))

    for a in VALUES:
        rows.append(("neg", a, run(lambda: -Decimal(a))))
        rows.append(("abs", a, run(lambda: abs(Decimal(a)))))
        rows.append(("money", a, run(lambda: Decimal(a).quantize(Decimal("0.01"),
                                                              rounding=decimal.ROUND_HALF_UP))))
        rows.append(("float", a, repr(float(Decimal(a)))))
        rows.append(("int", a, int64_text(a)))
    for a in ["9223372036854775807", "9223372036854775808", "-9223372036854775808",
              "-9223372036854775809", "9223372036854775807.9", "0E+100", "1E+18", "1E+19",
              "-1.9", "0.9", "1E-1000000"]:
        rows.append(("int", a, int64_text(a)))

    cmp_values = VALUES[:]
    for a in cmp_values:
        for b in rng.sample(cmp_values, 4) + [a]:
            rows.append(("cmp", a, b, ordering(a, b)))
    for a, b in [("1.0", "1.00"), ("0", "-0.000"), ("2.5", "2.50000000000000000000000000000000001"),
                 ("1E+16", "10000000000000000"), ("-Infinity", "-1E+999999"), ("Infinity", "Infinity")]:
        rows.append(("cmp", a, b, ordering(a, b)))

    targets = ["0.01", "1", "1E+2", "0.1", "1E-8", "0E-30", "Infinity", "NaN"]
    q_values = VALUES + [random_value(rng) for _ in range(15)]
    for a in q_values:
        for mode, rmode in ROUNDINGS.items():
            for t in rng.sample(targets, 2):
                rows.append(("quantize", a, t, mode,
                             run(lambda: Decimal(a).quantize(Decimal(t), rounding=rmode))))
            rows.append(("integral", a, mode, run(lambda: Decimal(a).to_integral_value(rounding=rmode))))
    for a in ["2.345", "-2.345", "2.5", "-2.5", "3.5", "1.005", "0.125", "-0.0005", "123.456", "7"]:
        for mode, rmode in ROUNDINGS.items():
            for places in (0, 2, -1):
                rows.append(("round", a, str(places), mode,
                             run(lambda: Decimal(a).quantize(Decimal(1).scaleb(-places),
                                                             rounding=rmode))))

    for f in FLOATS:
        rows.append(("fromfloat", f.hex(), str(Decimal(repr(f)))))

    with open(OUT, "w", encoding="utf-8", newline="\n") as out:
        out.write("# generated by tests/data/tools/gen_decimal_cases.py; do not edit\n")
        for row in rows:
            out.write("\t".join(row) + "\n")
    print(f"{len(rows)} rows", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
