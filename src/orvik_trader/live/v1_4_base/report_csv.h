#pragma once
// The strategy's report CSV: rows of named values, the header taken from the first row.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <date/date.h>

#include "orvik_trader/decimal.h"

namespace orvik::live {

// Text as is; none as an empty field; a decimal in its own text ("187.30"); a date as
// YYYY-MM-DD; a flag as "True"/"False"; a float in its shortest round-trip text (NaN empty).
using CsvValue = std::variant<std::monostate, std::string, Decimal, date::year_month_day, bool, double, std::int64_t>;
using CsvRecord = std::vector<std::pair<std::string, CsvValue>>;

std::string csv_value_text(const CsvValue& value);

// Writes the rows: header = the first row's keys in its order; a key a row lacks gives an
// empty field, keys the first row lacks are left out; no rows gives an empty file.
// Fields quoted only when needed, records ended by CR LF, parent folders created. The file
// is replaced whole.
void write_csv(const std::filesystem::path& path, const std::vector<CsvRecord>& rows);

// The rows as an HTML table (header from the first row's keys), every value escaped; a
// paragraph saying so when there are none.
std::string html_table(const std::vector<CsvRecord>& rows);

}  // namespace orvik::live
