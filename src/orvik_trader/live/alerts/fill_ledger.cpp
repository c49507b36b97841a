// The fill ledger: one JSON line per broker execution, appended by the runner process only
// (its decision cycle and its daily summary run one after the other on its main thread).
#include <cstdio>
#include <fstream>
#include <map>

#include "orvik_trader/error.h"
#include "orvik_trader/files.h"
#include "orvik_trader/float_text.h"
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/summary.h"
#include "orvik_trader/live/alerts/text_util.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::live {

namespace {

constexpr const char* FIELDS[] = {"exec_id", "symbol", "side", "shares", "price",
                                  "average_price", "commission", "order_id", "time"};

std::string value_text(const json& m, const char* key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_float()) return float_text(it->get<double>());
  return it->dump();
}

std::string ledger_line(const json& exec, std::string_view day, const std::string& commission) {
  json line;
  line["date"] = std::string(day);
  for (const char* f : FIELDS) {
    std::string v = value_text(exec, f);
    if (std::string_view(f) == "symbol") v = ascii_upper(trim(v));
    if (std::string_view(f) == "commission") v = commission;
    line[f] = v;
  }
  return dump_json(line, JsonStyle{.indent = -1, .ensure_ascii = true});
}

struct LedgerLine {
  std::string text;
  std::optional<json> record;  // none for a line that is no JSON
};

struct Ledger {
  std::vector<LedgerLine> lines;
  bool ends_in_newline = true;
};

// The ledger as it stands. A missing file is empty; an unreadable one or a line that is
// JSON but no object throws. A torn last line is kept as text and warned about.
Ledger read_ledger(const fs::path& path) {
  Ledger out;
  ReadResult r = read_file(path);
  if (r.outcome == ReadOutcome::Missing) return out;
  if (r.outcome == ReadOutcome::Unreadable) throw Error("cannot read " + path.string() + ": " + r.error, "OSError");
  const std::string& text = r.text;
  out.ends_in_newline = text.empty() || text.back() == '\n';
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const bool last = nl == std::string::npos;
    std::string line = text.substr(start, last ? std::string::npos : nl - start);
    start = last ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trim(line).empty()) continue;
    LedgerLine l{line, std::nullopt};
    try {
      json j = parse_json(line);
      if (!j.is_object()) throw Error("a ledger line is not an object: " + alerts_text::utf8_prefix(line, 80), "ValueError");
      l.record = std::move(j);
    } catch (const Error& e) {
      if (e.kind() != "JSONDecodeError") throw;
      if (last && !out.ends_in_newline) {
        _log_error("trade ledger: skipped a torn last line (" + std::to_string(line.size()) +
                   " bytes, an append that was cut off); later fills start on a new line");
      }
    }
    out.lines.push_back(std::move(l));
  }
  return out;
}

}  // namespace

fs::path trade_ledger_path() { return trade_ledger_file(); }

int record_fills(const std::optional<json>& execs, std::string_view day) {
  if (!execs || !execs->is_array() || execs->empty()) return 0;
  int appended = 0;
  try {
    const fs::path path = trade_ledger_path();
    Ledger ledger = read_ledger(path);
    std::map<std::string, std::size_t> by_id;  // exec_id -> line index
    for (std::size_t i = 0; i < ledger.lines.size(); ++i) {
      if (ledger.lines[i].record) by_id.emplace(value_text(*ledger.lines[i].record, "exec_id"), i);
    }
    std::vector<std::string> fresh;
    bool completed = false;
    for (const auto& exec : *execs) {
      const std::string id = value_text(exec, "exec_id");
      if (id.empty()) continue;
      const std::string commission = trim(value_text(exec, "commission"));
      auto it = by_id.find(id);
      if (it != by_id.end() && it->second >= ledger.lines.size()) continue;  // twice in this call
      if (it != by_id.end()) {
        // A fill recorded before its commission report: complete it once the report is here.
        LedgerLine& line = ledger.lines[it->second];
        if (line.record && value_text(*line.record, "commission").empty() && !commission.empty()) {
          json updated = *line.record;
          updated["commission"] = commission;
          line.text = dump_json(updated, JsonStyle{.indent = -1, .ensure_ascii = true});
          line.record = std::move(updated);
          completed = true;
        }
        continue;
      }
      by_id.emplace(id, ledger.lines.size() + fresh.size());
      fresh.push_back(ledger_line(exec, day, commission));
    }
    fs::create_directories(path.parent_path());
    if (completed) {
      std::string all;
      for (const auto& l : ledger.lines) all += l.text + "\n";
      for (const auto& f : fresh) all += f + "\n";
      write_file_atomic(path, all);
      return static_cast<int>(fresh.size());
    }
    if (fresh.empty()) return 0;
    std::FILE* f = std::fopen(path.string().c_str(), "ab");
    if (f == nullptr) throw Error("cannot open " + path.string() + " for appending", "OSError");
    bool ok = true;
    if (!ledger.ends_in_newline) ok = std::fputs("\n", f) >= 0;
    for (const auto& line : fresh) {
      if (!ok) break;
      const std::string with_end = line + "\n";
      ok = std::fwrite(with_end.data(), 1, with_end.size(), f) == with_end.size() && std::fflush(f) == 0;
      if (ok) ++appended;
    }
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) throw Error("write to " + path.string() + " failed", "OSError");
    return appended;
  } catch (const std::exception& e) {
    _log_error("trade ledger write failed: " + error_kind(e) + ": " + alerts_text::one_line(e.what()));
  } catch (...) {
    _log_error("trade ledger write failed: UnknownError: a non-standard failure");
  }
  return appended;
}

FillLedgerDay ledger_day(std::string_view day) {
  FillLedgerDay out;
  try {
    for (const auto& l : read_ledger(trade_ledger_path()).lines) {
      if (!l.record || value_text(*l.record, "date") != day) continue;
      ++out.fills;
      const std::string c = value_text(*l.record, "commission");
      auto d = Decimal::parse(c);
      if (c.empty() || !d || !d->is_finite()) {
        ++out.missing_commissions;
      } else {
        out.commissions += d->abs();
      }
    }
  } catch (const std::exception& e) {
    _log_error("trade ledger read failed: " + error_kind(e) + ": " + alerts_text::one_line(e.what()));
  }
  return out;
}

}  // namespace orvik::live
