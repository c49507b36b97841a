// The one CSV reader every CSV file goes through, with and without a header row; and what
// it reads, the writer writes so that it reads back the same.
#include <cstdlib>

#include "orvik_trader/csv.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orvik::fuzz::as_text(data, size);
  orvik::fuzz::answers([&] {
    const orvik::CsvTable table = orvik::parse_csv(text, true);
    for (const auto& name : table.header) (void)table.column(name);
  });
  orvik::fuzz::answers([&] {
    const orvik::CsvTable table = orvik::parse_csv(text, false);
    if (table.rows.empty()) return;
    // A first field that itself starts with a byte-order mark would lose it on the way
    // back, as any reader that drops the mark would.
    if (!table.rows[0].empty() && table.rows[0][0].starts_with("\xEF\xBB\xBF")) return;
    const std::vector<orvik::CsvRow> rest(table.rows.begin() + 1, table.rows.end());
    for (const char* eol : {"\n", "\r\n"}) {
      const orvik::CsvTable again = orvik::parse_csv(orvik::write_csv(table.rows[0], rest, eol), true);
      if (again.header != table.rows[0] || again.rows != rest) std::abort();
    }
  });
  return 0;
}
