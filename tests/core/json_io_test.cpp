/*
 * Checks the JSON writer and parser against the texts and error messages of Python's json module,
 * byte for byte. One sample document feeds the layout tests and the round trip, so its values
 * cover the awkward cases: non-finite numbers, whole floats, empty containers, control characters
 * and text outside ASCII. The parser tests cover Python's extra literals, repeated keys, error
 * positions and very deep nesting.
 */
#include "orvik_trader/json_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvik_trader/error.h"

namespace orvik {
namespace {

// The same document Python's json.dumps wrote for the expected texts below.
json sample_document() {
  // Keys are expected back in the order they are added here, so moving a line changes the expected
  // texts.
  json doc = json::object();
  doc["symbol"] = "AAPL";
  doc["qty"] = 12;
  doc["price"] = 187.3;
  // A float at 1e16 is where Python switches to an exponent, hence 1e+16 in the output and not a
  // long row of digits.
  doc["big"] = 1e16;
  doc["tiny"] = 1e-05;
  doc["nan"] = std::numeric_limits<double>::quiet_NaN();
  doc["inf"] = std::numeric_limits<double>::infinity();
  doc["ninf"] = -std::numeric_limits<double>::infinity();
  // A whole float must keep its ".0", or it would read back as an integer.
  doc["whole"] = 2.0;
  doc["neg"] = -7;
  doc["flags"] = json::array({true, false, nullptr});
  doc["empty_o"] = json::object();
  doc["empty_a"] = json::array();
  doc["nested"] = json::object();
  doc["nested"]["b"] = json::array({1, json{{"c", "d"}}});
  doc["nested"]["a"] = "x";
  // Holds two-, three- and four-byte UTF-8 characters, a quote, a backslash, and control bytes
  // both with and without a short escape.
  doc["text"] = "Z\xc3\xbcrich \"q\" \\ \n\t\x01\x7f \xf0\x9f\x98\x80 \xe2\x82\xac";
  return doc;
}

TEST(JsonIo, IndentedLayoutsMatchPython) {
  const json doc = sample_document();
  EXPECT_EQ(dump_json(doc, {.indent = 2}),
            "{\n  \"symbol\": \"AAPL\",\n  \"qty\": 12,\n  \"price\": 187.3,\n  \"big\": 1e+16,\n"
            "  \"tiny\": 1e-05,\n  \"nan\": NaN,\n  \"inf\": Infinity,\n  \"ninf\": -Infinity,\n"
            "  \"whole\": 2.0,\n  \"neg\": -7,\n  \"flags\": [\n    true,\n    false,\n    null\n"
            "  ],\n  \"empty_o\": {},\n  \"empty_a\": [],\n  \"nested\": {\n    \"b\": [\n      1,\n"
            "      {\n        \"c\": \"d\"\n      }\n    ],\n    \"a\": \"x\"\n  },\n"
            "  \"text\": \"Z\\u00fcrich \\\"q\\\" \\\\ \\n\\t\\u0001\\u007f \\ud83d\\ude00 \\u20ac\"\n}");
  // Empty containers stay on one line at any depth, as the {} here does.
  EXPECT_EQ(dump_json(json{{"a", json::array({1, json::object()})}}, {.indent = 1}),
            "{\n \"a\": [\n  1,\n  {}\n ]\n}");
  // Indent 0 still breaks lines, just without leading spaces; a negative indent is what gives one
  // line.
  EXPECT_EQ(dump_json(json{{"a", json::array({1, 2})}}, {.indent = 0}), "{\n\"a\": [\n1,\n2\n]\n}");
}

TEST(JsonIo, OneLineLayoutAndRawUnicode) {
  const json doc = sample_document();
  const std::string head =
      "{\"symbol\": \"AAPL\", \"qty\": 12, \"price\": 187.3, \"big\": 1e+16, \"tiny\": 1e-05, "
      "\"nan\": NaN, \"inf\": Infinity, \"ninf\": -Infinity, \"whole\": 2.0, \"neg\": -7, "
      "\"flags\": [true, false, null], \"empty_o\": {}, \"empty_a\": [], "
      "\"nested\": {\"b\": [1, {\"c\": \"d\"}], \"a\": \"x\"}, ";
  EXPECT_EQ(dump_json(doc, {.indent = -1}),
            head + "\"text\": \"Z\\u00fcrich \\\"q\\\" \\\\ \\n\\t\\u0001\\u007f \\ud83d\\ude00 \\u20ac\"}");
  // With ensure_ascii off, 0x7F goes out raw but 0x01 is still escaped, because JSON forbids bare
  // control characters below 0x20.
  EXPECT_EQ(dump_json(doc, {.indent = -1, .ensure_ascii = false}),
            head + "\"text\": \"Z\xc3\xbcrich \\\"q\\\" \\\\ \\n\\t\\u0001\x7f \xf0\x9f\x98\x80 \xe2\x82\xac\"}");
}

TEST(JsonIo, SortKeysSortsEveryLevel) {
  json doc = json::object();
  doc["b"] = 1;
  doc["a"] = json{{"d", 1}, {"c", 2}};
  doc["A"] = 3;
  // Upper case sorts before lower case, as "A" is 0x41 and "a" is 0x61.
  EXPECT_EQ(dump_json(doc, {.indent = 2, .sort_keys = true}),
            "{\n  \"A\": 3,\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"b\": 1\n}");
}

TEST(JsonIo, BytesThatAreNoUtf8AreWrittenAsReplacement) {
  // The literal is split because "\xffb" would be read as one long hex escape.
  EXPECT_EQ(dump_json(json("a\xff" "b"), {.indent = -1}), "\"a\\ufffdb\"");
  // These bytes would encode the surrogate U+D800, which UTF-8 does not allow; each of the three
  // bytes gets its own replacement character.
  EXPECT_EQ(dump_json(json("\xed\xa0\x80"), {.indent = -1, .ensure_ascii = false}),
            "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(JsonIo, ParseTakesPythonLiteralsAndRoundTrips) {
  const json v = parse_json(" {\"a\": NaN, \"b\": [Infinity, -Infinity, -0, 1.5e3, 12345678901234567890],"
                            " \"c\": \"\\ud83d\\ude00\\u00e9\\/\", \"a\": 2} ");
  ASSERT_TRUE(v.is_object());
  // A repeated key keeps its first place and takes the last value.
  EXPECT_EQ(v.begin().key(), "a");
  EXPECT_EQ(v["a"], 2);
  EXPECT_TRUE(std::isinf(v["b"][0].get<double>()));
  EXPECT_LT(v["b"][1].get<double>(), 0);
  // -0 has no fraction or exponent, so it stays an integer and its sign is lost, as in Python.
  EXPECT_TRUE(v["b"][2].is_number_integer());
  EXPECT_TRUE(v["b"][3].is_number_float());
  // The value is above the signed 64-bit maximum of about 9.22e18 but still fits an unsigned one,
  // so no digit may be lost.
  EXPECT_EQ(v["b"][4].get<std::uint64_t>(), 12345678901234567890ull);
  EXPECT_EQ(v["c"], "\xf0\x9f\x98\x80\xc3\xa9/");
  EXPECT_TRUE(std::isnan(parse_json("NaN").get<double>()));

  const json doc = sample_document();
  const json back = parse_json(dump_json(doc));
  // The texts are compared, not the documents, since the NaN inside would make even equal
  // documents differ.
  EXPECT_EQ(dump_json(back), dump_json(doc));
}

TEST(JsonIo, LargeObjectKeepsKeyOrderAndRepeatedKeysTakeTheLastValue) {
  // Large enough that a search through all earlier keys for each new one would be noticeably slow.
  constexpr int keys = 40000;
  std::string text = "{";
  for (int i = 0; i < keys; ++i) {
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  }
  // Repeats of a key from the first few and of one from far in, after all the others.
  text += "\"k3\": \"late\", \"k20000\": \"later\"}";
  const json v = parse_json(text);
  // The two repeats add no entries, so the size stays at 40000.
  ASSERT_EQ(v.size(), static_cast<std::size_t>(keys));
  int i = 0;
  for (auto it = v.begin(); it != v.end(); ++it, ++i) {
    ASSERT_EQ(it.key(), "k" + std::to_string(i));
    if (i == 3) {
      EXPECT_EQ(it.value(), "late");
    } else if (i == 20000) {
      EXPECT_EQ(it.value(), "later");
    } else {
      ASSERT_EQ(it.value(), i);
    }
  }
}

TEST(JsonIo, BadInputGivesPythonsMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\": [1, 2", "Expecting ',' delimiter: line 1 column 12 (char 11)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
      {"[-]", "Expecting value: line 1 column 2 (char 1)"},
      {"\"ab", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\\x\"", "Invalid \\escape: line 1 column 3 (char 2)"},
      {"[\"a\\u00\"]", "Invalid \\uXXXX escape: line 1 column 5 (char 4)"},
      {"\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"{\"x\": 1}\n\n  ]", "Extra data: line 3 column 3 (char 12)"},
      {"\"caf\xc3\xa9\" x", "Extra data: line 1 column 8 (char 7)"},
      {"\xef\xbb\xbf[1]", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"[1] x", "Extra data: line 1 column 5 (char 4)"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "JSONDecodeError") << c.text;
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(JsonIo, DeepNestingIsRefusedNotACrash) {
  // Nesting this deep could exhaust the stack of a recursive parser, so it has to end in an
  // ordinary parse error.
  const std::string deep(100000, '[');
  try {
    parse_json(deep);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "JSONDecodeError");
  }
}

}  // namespace
}  // namespace orvik
