/*
 * Builds one redacted line of text per event and appends it to a file chosen by the Eastern date.
 * append_setup_log takes the path from setup_log_path and the text from setup_log_line, which
 * passes each field value through redact_setup_text before cutting and quoting it. The event and
 * the field names are written as given, so account ids and addresses belong in values. The file is
 * opened and closed on each append, and only the compiled e-mail pattern is kept between calls.
 */
#include "orvik_trader/app/window/setup_log.h"

#include <fstream>
#include <regex>

#include <fmt/core.h>

#include "orvik_trader/paths.h"
#include "orvik_trader/text.h"

namespace orvik::app::window {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of an account id run starting at `i`, 0 when none starts there.
std::size_t account_run(std::string_view s, std::size_t i) {
  for (std::string_view prefix : {"DU", "DF", "U"}) {
    if (s.substr(i, prefix.size()) != prefix) continue;
    std::size_t j = i + prefix.size();
    auto digits_from = [&](std::size_t k) {
      std::size_t n = 0;
      while (k + n < s.size() && is_digit(s[k + n])) ++n;
      return n;
    };
    // The optional capital is taken first, as a pattern match would, and given back when
    // the digits do not follow it.
    if (j < s.size() && s[j] >= 'A' && s[j] <= 'Z') {
      if (std::size_t n = digits_from(j + 1); n >= 3) return j + 1 + n - i;
    }
    if (std::size_t n = digits_from(j); n >= 3) return j + n - i;
  }
  return 0;
}

std::string mask_accounts(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = (i == 0 || !is_ascii_alnum(s[i - 1])) ? account_run(s, i) : 0;
    if (run == 0) {
      out += s[i++];
      continue;
    }
    // "DU1234567" becomes "...4567". The shortest run is "U" plus three digits, four characters,
    // so the start of the kept part never falls before the run itself.
    out += "...";
    out += s.substr(i + run - 4, 4);
    i += run;
  }
  return out;
}

// The first `limit` characters of UTF-8 text (a malformed byte counts as one).
std::string_view first_chars(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < limit; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

}  // namespace

std::string redact_setup_text(std::string_view text) {
  static const std::regex email(R"([\w.+\-]+@[\w\-]+(\.[\w\-]+)+)");
  // An id inside an address does not hide the address: the dots and digits left by masking are
  // still valid in the part before the "@".
  std::string masked = mask_accounts(text);
  return std::regex_replace(masked, email, "<email>");
}

std::string setup_log_line(std::string_view event, const SetupLogFields& fields, SysTime now) {
  auto t = date::make_zoned(eastern_zone(), std::chrono::floor<std::chrono::seconds>(now)).get_local_time();
  auto tod = date::make_time(t - date::floor<date::days>(t));
  std::string line = fmt::format("{:02}:{:02}:{:02} ET {}", tod.hours().count(), tod.minutes().count(),
                                 tod.seconds().count(), event);
  for (const auto& [name, value] : fields) {
    // Redaction comes before the cut, because a cut through an id or address could leave a piece
    // that no longer matches its pattern.
    std::string redacted = redact_setup_text(value);
    line += fmt::format(" {}={}", name, python_repr(first_chars(redacted, SETUP_LOG_VALUE_LIMIT)));
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

fs::path setup_log_path(SysTime now) {
  return logs_dir() / ("setup-" + iso_date(eastern_date(now)) + ".log");
}

void append_setup_log(std::string_view event, const SetupLogFields& fields, SysTime now) noexcept {
  try {
    fs::path path = setup_log_path(now);
    std::error_code ec;
    // With an error code the call reports failure without throwing; the open then fails too and
    // the write does nothing.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << setup_log_line(event, fields, now) << '\n';
  } catch (...) {
    // The setup goes on without its log.
  }
}

}  // namespace orvik::app::window
