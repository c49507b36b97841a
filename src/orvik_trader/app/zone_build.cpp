#include "orvik_trader/app/zone_build.h"

#include <fmt/format.h>

#include "orvik_trader/csv.h"
#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/materials/symbol_names.h"
#include "orvik_trader/materials/week_layout.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/symbols.h"
#include "orvik_trader/text.h"

namespace orvik::app {

namespace fs = std::filesystem;

namespace {

std::optional<fs::file_time_type> stamp_of(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

// Empty when the manifest of this run shows the ticker built, else why not.
std::string manifest_verdict(const fs::path& manifest, const std::optional<fs::file_time_type>& before,
                             const std::string& ticker) {
  const auto after = stamp_of(manifest);
  if (!after) return "the builder wrote no build manifest";
  if (before && *before == *after) return "the builder did not rewrite its build manifest";
  const CsvTable table = parse_csv(read_file_or_throw(manifest));
  const auto t = table.column("ticker"), source = table.column("source"), pruned = table.column("pruned_csv");
  if (!t || !pruned) return "the build manifest has no ticker or pruned_csv column";
  for (const CsvRow& row : table.rows) {
    if (*t >= row.size() || normalize_symbol(row[*t]) != ticker) continue;
    if (*pruned < row.size() && !trim_view(row[*pruned]).empty()) return "";
    return fmt::format("the build manifest shows {} not built ({})", ticker,
                       source && *source < row.size() ? row[*source] : "no zones");
  }
  return fmt::format("the build manifest does not list {}", ticker);
}

void pass_on_warnings(const std::string& text, const std::string& ticker, const Status& status) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("!!!", 0) == 0) status(fmt::format("[zone-build {}] {}", ticker, line));
    pos = end + 1;
  }
}

}  // namespace

BuildZone make_zone_builder(const live::V13Config& config, Status status_in, ZoneBuildOptions options) {
  const fs::path week_dir = config.paths.week_dir;
  return [week_dir, status_in, options](const std::string& raw) -> bool {
    const Status status = [&](std::string_view line) {
      try {
        if (status_in) status_in(line);
      } catch (...) {
      }
    };
    const std::string ticker = normalize_symbol(raw);
    if (!materials::is_valid_ticker(ticker)) {
      status(fmt::format("V1.4 zone build for {} errored: not a valid ticker; nothing was run.", ticker));
      return false;
    }
    const fs::path list_dir = week_dir / materials::ACTIVE_WATCHLIST_DIR;
    const fs::path list_file = list_dir / ("_reconcile_" + materials::user_ticker_form(ticker) + ".txt");
    bool ok = false;
    try {
      write_file_atomic(list_file, ticker + "\n");
      const fs::path manifest = week_dir / materials::ZONES_DIR / materials::ZONE_BUILD_MANIFEST_FILE;
      const auto before = stamp_of(manifest);
      const std::vector<std::string> args = {"--week-dir", week_dir.string(), "--watchlist", list_file.string(),
                                             "--refresh"};
      std::vector<std::string> argv;
      if (options.program) {
        argv = *options.program;
        argv.insert(argv.end(), args.begin(), args.end());
      } else {
        argv = zone_builder_command(args);
      }
      platform::ChildOptions child;
      child.working_dir = options.working_dir ? *options.working_dir : install_root();
      child.timeout = options.timeout;
      const platform::ChildResult r = platform::run_child(argv, child);
      if (r.timed_out) {
        throw Error(fmt::format("timed out after {} seconds; the builder was stopped",
                                std::chrono::duration<double>(options.timeout).count()),
                    "TimeoutExpired");
      }
      if (r.exit_code != 0) {
        // Its "!!!" lines say why the ticker could not be built.
        pass_on_warnings(r.stdout_text, ticker, status);
        const std::string& err = r.stderr_text;
        status(fmt::format("V1.4 zone build for {} failed (exit {}): {}", ticker, r.exit_code,
                           err.size() > 400 ? err.substr(err.size() - 400) : err));
      } else {
        pass_on_warnings(r.stdout_text, ticker, status);
        pass_on_warnings(r.stderr_text, ticker, status);
        const std::string why = manifest_verdict(manifest, before, ticker);
        if (why.empty()) {
          status(fmt::format("V1.4 zone built for adopted ticker {}.", ticker));
          ok = true;
        } else {
          status(fmt::format("V1.4 zone build for {} failed: {}", ticker, why));
        }
      }
    } catch (const std::exception& e) {
      status(fmt::format("V1.4 zone build for {} errored: {}", ticker, describe(e)));
      ok = false;
    } catch (...) {
      status(fmt::format("V1.4 zone build for {} errored: unknown failure", ticker));
      ok = false;
    }
    std::error_code ec;
    fs::remove(list_file, ec);
    return ok;
  };
}

}  // namespace orvik::app
