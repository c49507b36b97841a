#!/usr/bin/env python3
"""Writes the demo price files under tests/data/prices/ (one file per symbol, named as the
week folder's price files "{SAFE}_5y_1d_yahoo.csv") and the watchlist that names them.

Deterministic: a fixed seed per symbol and Python's own Mersenne Twister, so running it
again gives the same bytes. The set covers what a zone build meets in real data:
  TRND   a steady climb with pullbacks
  DOWN   a slide with overnight gaps, then a recovery
  FLAT   a sideways range with a 40-day stretch where nothing trades at a changing price
  ZVOL   starts with untraded days and has scattered zero-volume days
  BRK.B  a dotted symbol (stored as BRK_B)
  THIN   45 days only: too thin for zones
The watchlist also names MISSING, which has no price file.
"""
import datetime
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "prices")
LAST_DAY = datetime.date(2026, 12, 18)  # a Friday


def business_days(count):
    days = []
    d = LAST_DAY
    while len(days) < count:
        if d.weekday() < 5:
            days.append(d)
        d -= datetime.timedelta(days=1)
    return list(reversed(days))


def bar(rng, prev_close, drift, vol, gap=0.0):
    open_ = prev_close * (1.0 + gap + rng.gauss(0.0, vol * 0.3))
    close = open_ * (1.0 + drift + rng.gauss(0.0, vol))
    high = max(open_, close) * (1.0 + abs(rng.gauss(0.0, vol * 0.6)))
    low = min(open_, close) * (1.0 - abs(rng.gauss(0.0, vol * 0.6)))
    return open_, high, low, close


def series(name, seed, count, start_price):
    rng = random.Random(seed)
    rows = []
    close = start_price
    for i, day in enumerate(business_days(count)):
        drift, vol, gap = 0.0, 0.015, 0.0
        volume = rng.randint(800_000, 3_000_000)
        if name == "TRND":
            drift = 0.0009 if (i // 60) % 3 != 2 else -0.0012
        elif name == "DOWN":
            drift = -0.0015 if i < count * 0.6 else 0.0012
            if i % 37 == 0 and i > 0:
                gap = rng.choice([-0.06, -0.04, 0.05])
        elif name == "FLAT":
            drift = 0.002 * (1 if (i // 25) % 2 == 0 else -1)
            vol = 0.008
        elif name == "ZVOL":
            drift = 0.0004
            if i < 5 or i % 23 == 0:
                volume = 0
        elif name == "BRK.B":
            drift, vol = 0.0005, 0.009
        o, h, l, c = bar(rng, close, drift, vol, gap)
        if name == "FLAT" and 300 <= i < 340:
            o = h = l = c = round(close, 2)
            volume = 0 if i % 2 else volume
        close = c
        rows.append((day.isoformat(), round(o, 2), round(h, 2), round(l, 2), round(c, 2), float(volume)))
    return rows


SYMBOLS = [
    ("TRND", 11, 1260, 48.0),
    ("DOWN", 12, 1000, 120.0),
    ("FLAT", 13, 800, 25.0),
    ("ZVOL", 14, 700, 9.5),
    ("BRK.B", 15, 1260, 310.0),
    ("THIN", 16, 45, 60.0),
]


def safe_name(symbol):
    out, run = [], False
    for ch in symbol.upper():
        if ch.isascii() and (ch.isalnum() or ch == "_"):
            out.append(ch)
            run = False
        elif not run:
            out.append("_")
            run = True
    return "".join(out)


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, seed, count, price in SYMBOLS:
        path = os.path.join(OUT, f"{safe_name(name)}_5y_1d_yahoo.csv")
        with open(path, "w", newline="\n") as f:
            f.write("timestamp,open,high,low,close,volume\n")
            for row in series(name, seed, count, price):
                f.write(",".join(repr(v) if isinstance(v, float) else v for v in row) + "\n")
    with open(os.path.join(OUT, "watchlist.txt"), "w", newline="\n") as f:
        for name, *_ in SYMBOLS:
            f.write(name + "\n")
        f.write("MISSING\n")


if __name__ == "__main__":
    main()
