/*
 * Turns raw mail header text into checked values: fields, decoded words, addresses, times and
 * authentication verdicts. parse_header_block splits a block into fields, field_values picks those
 * of one name, and the other parsers each take a single value. The address, date and
 * authentication parsers first drop comments, then split with small helpers, most of which treat a
 * separator inside a quoted string as content. A value they cannot read gives an empty optional,
 * while decode_encoded_words hands back its input unchanged. The functions share no state.
 */
#include "orvik_trader/live/alerts/mail_headers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include <date/date.h>

#include "orvik_trader/text.h"

namespace orvik::live::mail_headers {

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lower(std::string_view s) { return ascii_lower(s); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks nothing itself: callers first run all_digits, which also refuses empty text, and pass at
// most four digits, so the int cannot overflow.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// ---- encoded words

std::optional<std::string> base64_decode(std::string_view text) {
  // EVP_DecodeBlock wants whole groups of four and counts padding as zero bytes, so missing "="
  // are added first and the padding is taken off the result afterwards. "SGk" becomes "SGk=",
  // decodes to 3 bytes, and loses 1 to leave "Hi".
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  if (padded.empty()) return std::string();
  std::string out(padded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = padded.size(); i > 0 && padded[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<std::size_t>(n) - std::min<std::size_t>(pad, static_cast<std::size_t>(n)));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The Q encoding: "_" is a blank and "=" starts two hex digits, so "a_=C3=A9" gives "a", a blank
// and the bytes C3 A9. A cut-off or non-hex escape fails the whole word.
std::optional<std::string> q_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The bytes of `charset` as UTF-8; none for a charset this reader does not know.
std::optional<std::string> to_utf8(std::string_view bytes, std::string charset) {
  // Whatever is returned is valid UTF-8: bytes that do not fit the declared charset give none
  // instead of being replaced.
  charset = lower(charset);
  if (auto star = charset.find('*'); star != std::string::npos) charset.resize(star);  // RFC 2231 language
  if (charset == "utf-8" || charset == "utf8") {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (charset == "us-ascii" || charset == "ascii") {
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    return std::string(bytes);
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "iso8859-1") {
    // Latin-1 byte values equal their code points, so each byte from 0x80 up becomes two UTF-8
    // bytes: 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    std::string out;
    for (char c : bytes) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x80) {
        out += c;
      } else {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
      }
    }
    return out;
  }
  return std::nullopt;
}

// One encoded word at `pos` ("=?cs?e?text?="): its end and decoded text.
struct EncodedWord {
  std::size_t end = 0;
  std::optional<std::string> text;  // none: malformed or undecodable
};
// There are two ways to fail. No EncodedWord at all means the text here does not have the shape of
// one and stays literal; a word without text has the shape but cannot be decoded, which makes
// decode_encoded_words give up on the whole value.
std::optional<EncodedWord> encoded_word_at(std::string_view s, std::size_t pos) {
  if (s.compare(pos, 2, "=?") != 0) return std::nullopt;
  std::size_t q1 = s.find('?', pos + 2);
  if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  // The search starts past the "?" that follows the encoding letter. In "=?utf-8?Q?=41?=" that
  // mark is at 9 and is itself followed by "=", so starting there would end the word before its
  // payload, which begins at 10.
  std::size_t close = s.find("?=", q1 + 3);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view charset = s.substr(pos + 2, q1 - pos - 2);
  std::string_view payload = s.substr(q1 + 3, close - q1 - 3);
  for (char c : payload) {
    if (is_wsp(c)) return std::nullopt;
  }
  if (charset.empty()) return std::nullopt;
  char enc = static_cast<char>(std::toupper(static_cast<unsigned char>(s[q1 + 1])));
  EncodedWord w;
  w.end = close + 2;
  std::optional<std::string> bytes = enc == 'B' ? base64_decode(payload) : enc == 'Q' ? q_decode(payload) : std::nullopt;
  if (bytes) w.text = to_utf8(*bytes, std::string(charset));
  return w;
}

// ---- structured field tokens

// Drops (comments), nested and with escapes, outside "quoted strings"; none when unbalanced.
std::optional<std::string> strip_comments(std::string_view s) {
  // A comment becomes one blank, so the tokens beside it do not run together: "a(x)b" gives "a b".
  // Inside a comment a backslash skips the next character, so an escaped parenthesis does not
  // change the depth. Inside quotes, parentheses are content and escapes are copied through.
  std::string out;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (depth > 0) {
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
        if (depth == 0) out += ' ';
      }
      continue;
    }
    if (c == '(') {
      depth = 1;
    } else if (c == ')') {
      return std::nullopt;
    } else {
      if (c == '"') quoted = true;
      out += c;
    }
  }
  if (depth != 0 || quoted) return std::nullopt;
  return out;
}

// Splits on `sep` outside quoted strings and <angle brackets>.
std::vector<std::string> split_outside_quotes(std::string_view s, char sep, bool angles) {
  // Starts with one part, so the result is never empty and callers may read parts[0]. Empty parts
  // are kept ("a,,b" gives three), as are quotes and backslashes, which leaves unquoting to the
  // caller.
  std::vector<std::string> parts(1);
  bool quoted = false;
  bool angle = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      parts.back() += c;
      if (c == '\\' && i + 1 < s.size()) {
        parts.back() += s[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (angles && c == '<') {
      angle = true;
    } else if (angles && c == '>') {
      angle = false;
    } else if (c == sep && !angle) {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  return parts;
}

// Accepts a bare address with one "@" outside quotes and something on both sides of it. The local
// part may open with a quoted string, in which a further "@" or a blank is allowed; elsewhere
// quotes and list separators are refused. The domain is limited to letters, digits, ".", "-" and
// "_".
bool valid_address(std::string_view a) {
  if (a.empty() || a.size() > 320) return false;
  std::size_t at = std::string_view::npos;
  bool quoted = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto c = static_cast<unsigned char>(a[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"' && i == 0) {
      quoted = true;
      continue;
    }
    if (c == ' ' || c == '<' || c == '>' || c == ',' || c == ';' || c == ':' || c == '"' || c == '\\') return false;
    if (c == '@') {
      if (at != std::string_view::npos) return false;
      at = i;
    }
  }
  if (quoted || at == std::string_view::npos || at == 0 || at + 1 >= a.size()) return false;
  for (char c : a.substr(at + 1)) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One mailbox: the address in <angle brackets>, else the whole text.
std::optional<std::string> mailbox_address(std::string_view text) {
  std::string t = trim(text);
  // Empty text is not an error: parse_address_list skips an empty string but fails the whole list
  // on none. That keeps "a@b,,c@d" readable.
  if (t.empty()) return std::string();
  std::size_t open = std::string::npos;
  bool quoted = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      // A second "<" outside quotes, or text after the closing ">", is refused rather than
      // guessing which address is meant.
      if (open != std::string::npos) return std::nullopt;
      open = i;
    }
  }
  std::string address;
  if (open != std::string::npos) {
    std::size_t close = t.find('>', open);
    if (close == std::string::npos || !trim(std::string_view(t).substr(close + 1)).empty()) return std::nullopt;
    address = trim(std::string_view(t).substr(open + 1, close - open - 1));
  } else {
    address = t;
  }
  if (!valid_address(address)) return std::nullopt;
  return address;
}

constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};

// Needs the three-letter name in any case; 0 stands for no match, and both date parsers reject it.
int month_number(std::string_view name) {
  std::string m = lower(name);
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (m == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Offset east of UTC in minutes; none for a malformed numeric zone.
std::optional<int> zone_minutes(std::string_view zone) {
  // Reads zone[0] unchecked, so the zone must not be empty; tokens from blank_tokens never are.
  // The sign applies to hours and minutes together: "-0530" is -(5 * 60 + 30) = -330. A number of
  // another length, such as "+530", falls through and fails the letter test below.
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5 && all_digits(zone.substr(1))) {
    int hh = to_int(zone.substr(1, 2));
    int mm = to_int(zone.substr(3, 2));
    if (mm > 59) return std::nullopt;
    int off = hh * 60 + mm;
    return zone[0] == '-' ? -off : off;
  }
  std::string z = lower(zone);
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr std::array<Named, 11> kNamed{{{"ut", 0}, {"utc", 0}, {"gmt", 0}, {"z", 0}, {"est", -5},
                                                 {"edt", -4}, {"cst", -6}, {"cdt", -5}, {"mst", -7},
                                                 {"mdt", -6}, {"pst", -8}}};
  for (const auto& n : kNamed) {
    if (z == n.name) return n.hours * 60;
  }
  if (z == "pdt") return -7 * 60;
  for (char c : z) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  return 0;  // other letters (military zones) carry no reliable offset: -0000
}

std::optional<std::int64_t> epoch_of(int year, int month, int day, int hh, int mi, int ss, int offset_min) {
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  // ok() refuses days the month does not have. Second 60 is let through for leap seconds and
  // counts as the first second of the next minute.
  if (!ymd.ok() || hh > 23 || mi > 59 || ss > 60) return std::nullopt;
  // The offset is subtracted because it lies east of UTC: 10:00 at -300 minutes is 15:00 UTC.
  auto t = date::sys_days(ymd) + std::chrono::hours(hh) + std::chrono::minutes(mi) + std::chrono::seconds(ss) -
           std::chrono::minutes(offset_min);
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Seconds may be missing and are then 0: "9:05" gives 9, 5, 0. Only the shape is checked here;
// epoch_of checks the ranges.
std::optional<std::array<int, 3>> clock_time(std::string_view t) {
  std::vector<std::string> parts = split_outside_quotes(t, ':', false);
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  std::array<int, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!all_digits(parts[i]) || parts[i].size() > 2) return std::nullopt;
    out[i] = to_int(parts[i]);
  }
  return out;
}

std::vector<std::string> blank_tokens(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (is_wsp(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      // The bound keeps a backslash right before the closing quote from taking that quote as its
      // escaped character.
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

// Blanks around "=" outside quoted strings go, so "dkim = pass" reads like "dkim=pass".
std::string tighten_equals(std::string_view s) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    // Blanks before the sign are already in the output and are popped from it; those after it are
    // skipped in the input.
    if (c == '=') {
      while (!out.empty() && is_wsp(out.back())) out.pop_back();
      out += c;
      while (i + 1 < s.size() && is_wsp(s[i + 1])) ++i;
      continue;
    }
    out += c;
  }
  return out;
}

// Like blank_tokens, but blanks inside quotes do not split: reason="bad key" stays one token. The
// quotes remain for unquote to remove.
std::vector<std::string> quoted_aware_tokens(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      cur += c;
      if (c == '\\' && i + 1 < s.size()) {
        cur += s[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    if (is_wsp(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// Keeps the fields in order, repeated names included, and stops at the first empty line, where a
// message's headers end. Lines may end in CRLF or LF.
std::vector<HeaderField> parse_header_block(std::string_view block) {
  std::vector<HeaderField> fields;
  std::size_t pos = 0;
  bool open = false;  // the last field may take continuation lines
  while (pos < block.size()) {
    std::size_t eol = block.find('\n', pos);
    std::string_view line = block.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? block.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      // A folded line joins the field above it with its leading blank kept. When the line above
      // was rejected, open is false and its continuation is dropped too; otherwise it would be
      // added to an earlier, unrelated field.
      if (open) fields.back().value += std::string(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      open = false;
      continue;
    }
    std::string name(line.substr(0, colon));
    bool name_ok = true;
    for (char c : name) name_ok = name_ok && c > 0x20 && c < 0x7F;
    if (!name_ok) {
      open = false;
      continue;
    }
    fields.push_back({name, std::string(line.substr(colon + 1))});
    open = true;
  }
  for (auto& f : fields) f.value = trim(f.value);
  return fields;
}

std::vector<std::string> field_values(const std::vector<HeaderField>& fields, std::string_view name) {
  std::vector<std::string> out;
  std::string want = lower(name);
  for (const auto& f : fields) {
    if (lower(f.name) == want) out.push_back(f.value);
  }
  return out;
}

// Blanks between two encoded words only separate them and vanish, while blanks next to plain text
// count. "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab", but with a plain "b" after the first word the
// result is "a b". pending_blank holds the blanks until the next character decides.
std::string decode_encoded_words(std::string_view value) {
  std::string out;
  std::string pending_blank;  // blanks after an encoded word, dropped when another follows
  bool after_word = false;
  std::size_t i = 0;
  while (i < value.size()) {
    if (auto word = encoded_word_at(value, i)) {
      // One undecodable word returns the whole value raw, so callers never see a half-decoded
      // mixture.
      if (!word->text) return std::string(value);
      if (!after_word) out += pending_blank;
      pending_blank.clear();
      out += *word->text;
      after_word = true;
      i = word->end;
      continue;
    }
    char c = value[i];
    if (is_wsp(c)) {
      pending_blank += c;
    } else {
      out += pending_blank;
      pending_blank.clear();
      out += c;
      after_word = false;
    }
    ++i;
  }
  return out + pending_blank;
}

// All or nothing: a single entry that is not an address fails the list, so a caller cannot mistake
// a partial list for the full one. An empty value gives an empty list.
std::optional<std::vector<std::string>> parse_address_list(std::string_view value) {
  auto bare = strip_comments(value);
  if (!bare) return std::nullopt;
  std::vector<std::string> out;
  // Group syntax "name: a@b, c@d;": the members stand in place of the group.
  std::string text;
  {
    bool quoted = false;
    bool angle = false;
    std::size_t group_start = std::string::npos;
    for (std::size_t i = 0; i < bare->size(); ++i) {
      char c = (*bare)[i];
      if (quoted) {
        if (c == '\\' && i + 1 < bare->size()) {
          text += c;
          c = (*bare)[++i];
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == '<') {
        angle = true;
      } else if (c == '>') {
        angle = false;
      } else if (!angle && c == ':') {
        if (group_start != std::string::npos) return std::nullopt;
        group_start = text.size();
        // Cuts back to the last comma, so "x@y, name:" keeps "x@y,". group_start serves only as a
        // flag that a group is open, which is how a nested group or a stray ";" is refused.
        std::size_t cut = text.rfind(',');
        text.resize(cut == std::string::npos ? 0 : cut + 1);  // the group's name goes
        continue;
      } else if (!angle && c == ';') {
        if (group_start == std::string::npos) return std::nullopt;
        group_start = std::string::npos;
        // The end of a group separates entries as a comma does. "name: a@b, c@d;" becomes " a@b,
        // c@d,", and the empty part after the last comma is skipped below.
        c = ',';
      }
      text += c;
    }
    if (quoted || angle) return std::nullopt;
  }
  for (const std::string& part : split_outside_quotes(text, ',', true)) {
    auto address = mailbox_address(part);
    if (!address) return std::nullopt;
    if (!address->empty()) out.push_back(*address);
  }
  return out;
}

std::optional<std::int64_t> parse_rfc5322_date(std::string_view value) {
  auto bare = strip_comments(value);
  if (!bare) return std::nullopt;
  // With commas as blanks, a day name splits off whether or not a blank follows its comma.
  for (char& c : *bare) {
    if (c == ',') c = ' ';
  }
  std::vector<std::string> t = blank_tokens(*bare);
  std::size_t i = 0;
  // The day name is optional and is not compared with the date. From here i is the day, followed
  // by month, year, time and perhaps a zone.
  if (i < t.size() && !t[i].empty() && std::isalpha(static_cast<unsigned char>(t[i][0]))) ++i;  // day name
  if (t.size() < i + 4) return std::nullopt;
  const std::string& day = t[i];
  int month = month_number(t[i + 1]);
  const std::string& year_text = t[i + 2];
  if (!all_digits(day) || day.size() > 2 || month == 0 || !all_digits(year_text) || year_text.size() < 2 ||
      year_text.size() > 4) {
    return std::nullopt;
  }
  int year = to_int(year_text);
  // Short years follow RFC 5322: "49" is 2049, "50" is 1950, and the three-digit "103" is 2003.
  if (year_text.size() == 2) year += year < 50 ? 2000 : 1900;
  if (year_text.size() == 3) year += 1900;
  auto hms = clock_time(t[i + 3]);
  if (!hms) return std::nullopt;
  // A date without a zone is read as UTC.
  int offset = 0;
  if (t.size() > i + 4) {
    auto z = zone_minutes(t[i + 4]);
    if (!z) return std::nullopt;
    offset = *z;
  }
  return epoch_of(year, month, to_int(day), (*hms)[0], (*hms)[1], (*hms)[2], offset);
}

std::optional<std::int64_t> parse_imap_internaldate(std::string_view value) {
  std::vector<std::string> t = blank_tokens(value);
  if (t.size() != 3) return std::nullopt;
  std::vector<std::string> d = split_outside_quotes(t[0], '-', false);
  if (d.size() != 3 || !all_digits(d[0]) || d[0].size() > 2 || !all_digits(d[2]) || d[2].size() != 4) {
    return std::nullopt;
  }
  int month = month_number(d[1]);
  auto hms = clock_time(t[1]);
  // Stricter than the header date. Eight characters in the time force two digits for each of hour,
  // minute and second, and the zone must be a sign with four digits, so zone names are refused. A
  // one-digit day passes, since blank_tokens drops the blank that pads it.
  if (month == 0 || !hms || t[1].size() != 8 || t[2].size() != 5 || (t[2][0] != '+' && t[2][0] != '-')) {
    return std::nullopt;
  }
  auto z = zone_minutes(t[2]);
  if (!z) return std::nullopt;
  return epoch_of(to_int(d[2]), month, to_int(d[0]), (*hms)[0], (*hms)[1], (*hms)[2], *z);
}

std::optional<AuthenticationResults> parse_authentication_results(std::string_view value) {
  // Comments go first, so a "dkim=pass" written inside parentheses cannot count as a result. From
  // "mx; dkim=pass header.d=b" the rest takes the id "mx" and one result: method dkim, result
  // pass, property header.d with value b.
  auto bare = strip_comments(value);
  if (!bare) return std::nullopt;
  std::vector<std::string> parts = split_outside_quotes(*bare, ';', false);
  std::vector<std::string> head = quoted_aware_tokens(parts[0]);
  if (head.empty()) return std::nullopt;
  AuthenticationResults out;
  out.authserv_id = lower(head[0]);
  for (std::size_t p = 1; p < parts.size(); ++p) {
    std::vector<std::string> tokens = quoted_aware_tokens(tighten_equals(parts[p]));
    if (tokens.empty()) continue;
    // A lone "none" says that no check was made, so it adds no result and is not an error.
    if (tokens.size() == 1 && lower(tokens[0]) == "none") continue;
    std::size_t eq = tokens[0].find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    AuthMethodResult r;
    r.method = lower(tokens[0].substr(0, eq));
    if (auto slash = r.method.find('/'); slash != std::string::npos) r.method.resize(slash);
    r.result = lower(unquote(tokens[0].substr(eq + 1)));
    for (std::size_t k = 1; k < tokens.size(); ++k) {
      std::size_t e = tokens[k].find('=');
      // Extra words without "=" are passed over, whereas a part that does not start with
      // method=result fails the whole value above.
      if (e == std::string::npos || e == 0) continue;
      r.properties.emplace_back(lower(tokens[k].substr(0, e)), unquote(tokens[k].substr(e + 1)));
    }
    out.results.push_back(std::move(r));
  }
  return out;
}

// True when one passing dmarc or dkim result speaks for exactly this domain, ignoring case; a
// parent or subdomain does not match, and other methods such as spf are not considered.
// authserv_id is not compared here.
bool from_domain_authenticated(const AuthenticationResults& verdict, std::string_view domain) {
  std::string want = lower(trim(domain));
  // Without this an empty domain would equal an empty property value.
  if (want.empty()) return false;
  auto property = [](const AuthMethodResult& r, std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : r.properties) {
      if (k == key) return lower(trim(v));
    }
    return std::nullopt;
  };
  for (const auto& r : verdict.results) {
    if (r.result != "pass") continue;
    if (r.method == "dmarc") {
      auto from = property(r, "header.from");
      // DMARC judges the From domain itself, so a pass that leaves out header.from counts, while
      // one naming another domain does not. DKIM can pass for any signing domain, so header.d must
      // be present and equal.
      if (!from || *from == want) return true;
    } else if (r.method == "dkim") {
      auto d = property(r, "header.d");
      if (d && *d == want) return true;
    }
  }
  return false;
}

}  // namespace orvik::live::mail_headers
