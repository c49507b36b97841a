/*
 * Holds the CSV reader and writer to the same rules: one table must come out whatever the line
 * ending, and written text must read back to the rows it came from. Commas, quotes and line breaks
 * are data inside quotes and structure outside them. A quote left open is an error, not a
 * shortened table.
 */
#include "orvik_trader/csv.h"

#include <gtest/gtest.h>

#include "orvik_trader/error.h"

namespace orvik {
namespace {

using Rows = std::vector<CsvRow>;

TEST(Csv, ReadsAnyLineEndingAndQuotedFields) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The texts hold the same table, so one expectation serves them. The bom literal is split
  // because an a right after \xBF would be read as part of the hex escape.
  const Case cases[] = {
      {"lf", "a,b\n1,\"x,y\"\n2,\"say \"\"hi\"\"\"\n"},
      {"crlf", "a,b\r\n1,\"x,y\"\r\n2,\"say \"\"hi\"\"\"\r\n"},
      {"cr", "a,b\r1,\"x,y\"\r2,\"say \"\"hi\"\"\"\r"},
      {"no final eol", "a,b\n1,\"x,y\"\n2,\"say \"\"hi\"\"\""},
      {"bom", "\xEF\xBB\xBF" "a,b\n1,\"x,y\"\n2,\"say \"\"hi\"\"\"\n"},
  };
  for (const auto& c : cases) {
    CsvTable t = parse_csv(c.text);
    EXPECT_EQ(t.header, (CsvRow{"a", "b"})) << c.name;
    EXPECT_EQ(t.rows, (Rows{{"1", "x,y"}, {"2", "say \"hi\""}})) << c.name;
  }
}

TEST(Csv, QuotedLineBreaksEmptyFieldsAndBlankLines) {
  CsvTable t = parse_csv("h1,h2,h3\n\"line1\r\nline2\",,\n\n,\"\",z\n", true);
  // The blank line is dropped, but a line of commas is a row of empty fields. The \r\n inside
  // quotes is kept unchanged.
  EXPECT_EQ(t.rows, (Rows{{"line1\r\nline2", "", ""}, {"", "", "z"}}));
  EXPECT_EQ(t.column("h3"), 2u);
  EXPECT_EQ(t.column("nope"), std::nullopt);

  CsvTable raw = parse_csv("1,2\n3\n", false);
  EXPECT_TRUE(raw.header.empty());
  // The short row stays short; it is not padded to two fields.
  EXPECT_EQ(raw.rows, (Rows{{"1", "2"}, {"3"}}));
  EXPECT_TRUE(parse_csv("").rows.empty());
}

TEST(Csv, UnterminatedQuoteNamesTheLineItStarted) {
  try {
    parse_csv("a,b\n1,2\n3,\"open\nmore\n");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "CSVError");
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
  }
}

TEST(Csv, WriterQuotesOnlyWhenNeededAndReadsBack) {
  EXPECT_EQ(csv_field("plain text"), "plain text");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_field("say \"x\""), "\"say \"\"x\"\"\"");
  EXPECT_EQ(csv_field("two\nlines"), "\"two\nlines\"");
  EXPECT_EQ(csv_field("cr\r"), "\"cr\r\"");

  CsvRow header{"timestamp", "note"};
  // The last row is one empty field. It must be written as "", since a blank line would be skipped
  // on reading and the row lost.
  Rows rows{{"2026-03-02", "a,b"}, {"2026-03-03", ""}, {""}};
  EXPECT_EQ(write_csv(header, rows, "\r\n"),
            "timestamp,note\r\n2026-03-02,\"a,b\"\r\n2026-03-03,\r\n\"\"\r\n");
  CsvTable back = parse_csv(write_csv(header, rows));
  EXPECT_EQ(back.header, header);
  EXPECT_EQ(back.rows, rows);
}

}  // namespace
}  // namespace orvik
