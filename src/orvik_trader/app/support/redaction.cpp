// The support file's redaction. Hand-written scanners rather than regular expressions: a
// member is up to 8 MiB of text, and every rule runs over the whole of it.
#include <algorithm>
#include <cctype>
#include <string>

#include "orvik_trader/app/support/support_file.h"
#include "orvik_trader/platform/platform.h"
#include "orvik_trader/text.h"

namespace orvik::app {

namespace {

// The cast is needed in these helpers: the <cctype> functions are undefined for negative values,
// which is what UTF-8 bytes above 0x7F become where char is signed.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// A word that would run past the end of the text is no match, so callers may ask at any position
// without a length check of their own.
bool iequal_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != lower(word[i])) return false;
  }
  return true;
}

// "\uXXXX" at `at`.
bool u_escape_at(std::string_view t, std::size_t at) {
  return at + 6 <= t.size() && t[at] == '\\' && t[at + 1] == 'u' && is_hex(t[at + 2]) && is_hex(t[at + 3]) &&
         is_hex(t[at + 4]) && is_hex(t[at + 5]);
}
// The form "\xHH". mask_user_folders counts it as one unit of a folder name, because its backslash
// would otherwise end the name there.
bool x_escape_at(std::string_view t, std::size_t at) {
  return at + 4 <= t.size() && t[at] == '\\' && t[at + 1] == 'x' && is_hex(t[at + 2]) && is_hex(t[at + 3]);
}

// The name as it stands in JSON text: non-ASCII as \u escapes (lower-case hex), backslash
// and double quote escaped.
std::string json_escaped_name(std::string_view name) {
  std::string out;
  std::u32string cps;
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0 && i + 3 < name.size()) {
      cp = ((c & 0x07u) << 18) | ((name[i + 1] & 0x3Fu) << 12) | ((name[i + 2] & 0x3Fu) << 6) | (name[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < name.size()) {
      cp = ((c & 0x0Fu) << 12) | ((name[i + 1] & 0x3Fu) << 6) | (name[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < name.size()) {
      cp = ((c & 0x1Fu) << 6) | (name[i + 1] & 0x3Fu);
      len = 2;
    }
    i += len;
    auto hex4 = [&](std::uint32_t v) {
      static const char* digits = "0123456789abcdef";
      out += "\\u";
      for (int s = 12; s >= 0; s -= 4) out.push_back(digits[(v >> s) & 0xF]);
    };
    if (cp == '\\' || cp == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp > 0xFFFF) {
      cp -= 0x10000;
      hex4(0xD800 + (cp >> 10));
      hex4(0xDC00 + (cp & 0x3FF));
    } else {
      hex4(cp);
    }
  }
  return out;
}

// A separator ends right before `at`: plain form any backslash or slash; JSON form a run
// of at least two backslashes, or a slash that no backslash precedes.
bool separator_before(std::string_view t, std::size_t at, bool json_form) {
  if (at == 0) return false;
  const char c = t[at - 1];
  if (!json_form) return c == '\\' || c == '/';
  if (c == '/') return at < 2 || t[at - 2] != '\\';
  // A single backslash in JSON text starts an escape such as \n and is no path step; a real
  // backslash stands there doubled.
  return c == '\\' && at >= 2 && t[at - 2] == '\\';
}

// A match counts only when the path part ends with it; otherwise the home name "ann" would also
// cut into a folder called "anna".
bool name_end(std::string_view t, std::size_t at) {
  if (at >= t.size()) return true;
  const char c = t[at];
  return c == '\\' || c == '/' || c == '"' || c == '\'' || is_space(c);
}

// Rule: the home folder's name after a separator.
std::string mask_home_name(std::string_view text, bool json_form, std::string_view home) {
  std::vector<std::string> names{std::string(home)};
  std::string escaped = json_escaped_name(home);
  if (escaped != home) names.push_back(escaped);
  std::string out(text);
  for (const auto& n : names) {
    std::string next;
    std::string_view t = out;
    std::size_t i = 0, copied = 0;
    while (i < t.size()) {
      // The position moves on by the length of the name, so the name must not be empty: an empty
      // one would match without any progress and the loop would not end. The length check in
      // redact keeps it out.
      if (separator_before(t, i, json_form) && iequal_at(t, i, n) && name_end(t, i + n.size())) {
        next.append(t.substr(copied, i - copied));
        next += "<user>";
        i += n.size();
        copied = i;
      } else {
        ++i;
      }
    }
    next.append(t.substr(copied));
    out = std::move(next);
  }
  return out;
}

bool local_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '%' || c == '+' || c == '&' || c == '\'' || c == '-'; }
bool domain_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; }

// Rule: e-mail addresses.
std::string mask_emails(std::string_view t) {
  std::string out;
  std::size_t copied = 0, i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    const bool unit = local_char(t[i]) || u_escape_at(t, i);
    const bool boundary = i == 0 || !local_char(t[i - 1]);
    const bool inside_escape = i >= 1 && u_escape_at(t, i - 1);
    if (!unit || !boundary || inside_escape) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < n) {
      if (u_escape_at(t, e)) e += 6;
      else if (local_char(t[e])) ++e;
      else break;
    }
    if (e >= n || t[e] != '@') {
      // Every later start within this run would end at the same place without an "@", so the whole
      // run is skipped; this keeps long runs of letters from being scanned again and again.
      i = std::max(e, i + 1);
      continue;
    }
    // The domain's run, then the last dot with a valid ending.
    std::size_t d = e + 1, end = d;
    std::vector<std::size_t> dots;
    while (end < n) {
      if (u_escape_at(t, end)) end += 6;
      else if (domain_char(t[end])) {
        if (t[end] == '.') dots.push_back(end);
        ++end;
      } else break;
    }
    std::size_t match_end = 0;
    for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
      const std::size_t p = *it;
      if (p == d) continue;  // the domain needs a character before its dot
      std::size_t q = p + 1;
      while (q < end && is_alpha(t[q])) ++q;
      if (q - (p + 1) >= 2) {
        match_end = q;
        break;
      }
      // A non-ASCII ending stands as escapes in JSON text. One escape is enough here, while plain
      // letters need at least two.
      q = p + 1;
      while (q < end && u_escape_at(t, q)) q += 6;
      if (q > p + 1) {
        match_end = q;
        break;
      }
    }
    if (match_end == 0) {
      i = e + 1;
      continue;
    }
    std::size_t keep = i;
    if (i >= 1 && t[i - 1] == '\\' && std::string_view("nrtbf").find(t[i]) != std::string_view::npos) ++keep;
    while (keep < e && t[keep] == '\'') ++keep;
    out.append(t.substr(copied, keep - copied));
    out += "<e-mail>";
    copied = i = match_end;
  }
  out.append(t.substr(copied));
  return out;
}

// Where an account id may start: no letter or digit before it, or right after an escape.
bool account_boundary(std::string_view t, std::size_t i) {
  if (i == 0 || !is_alnum(t[i - 1])) return true;
  if (i >= 2 && t[i - 2] == '\\' && std::string_view("nrtbf").find(t[i - 1]) != std::string_view::npos) return true;
  return i >= 6 && u_escape_at(t, i - 6);
}

// The id starting at i: (prefix length incl. the optional letter, end); none when no id.
// Letter case is ignored: an id typed in lower case is still an id.
std::optional<std::pair<std::size_t, std::size_t>> account_at(std::string_view t, std::size_t i) {
  static const std::string_view prefixes[] = {"du", "df", "u", "f", "i"};
  for (auto p : prefixes) {
    if (!iequal_at(t, i, p)) continue;
    // Tries the prefix with one more letter and then without. "DUA12345" gives a prefix length of
    // 3, "DU1234567" one of 2.
    for (int letter = 1; letter >= 0; --letter) {
      std::size_t k = i + p.size();
      if (letter) {
        if (k >= t.size() || !is_alpha(t[k])) continue;
        ++k;
      }
      std::size_t digits = k;
      while (digits < t.size() && is_digit(t[digits])) ++digits;
      // At least five digits, with no letter or digit behind them, make an id; so "i386" and a hex
      // run such as "F12345ab" stay as they are.
      if (digits - k < 5) continue;
      if (digits < t.size() && is_alnum(t[digits])) continue;
      return std::make_pair(k - i, digits);
    }
  }
  return std::nullopt;
}

// "DU1234567" with a prefix length of 2 becomes "DU***567". The id needs at least three
// characters, or the subtraction would wrap; account_at demands five digits and
// mask_known_accounts skips ids shorter than six.
std::string masked_account(std::string_view id, std::size_t prefix_len) {
  return std::string(id.substr(0, prefix_len)) + "***" + std::string(id.substr(id.size() - 3));
}

std::string mask_accounts(std::string_view t) {
  std::string out;
  std::size_t copied = 0, i = 0;
  while (i < t.size()) {
    if (account_boundary(t, i)) {
      if (auto m = account_at(t, i)) {
        out.append(t.substr(copied, i - copied));
        out += masked_account(t.substr(i, m->second - i), m->first);
        copied = i = m->second;
        continue;
      }
    }
    ++i;
  }
  out.append(t.substr(copied));
  return out;
}

// Known ids anywhere, any case, glued to other text or not.
std::string mask_known_accounts(std::string out, const std::set<std::string>& known) {
  for (const auto& id : known) {
    // Six is the length of the shortest id account_at accepts, such as "U12345". A shorter pinned
    // value would hit ordinary text, and an empty one would match everywhere without moving the
    // position on.
    if (id.size() < 6) continue;
    std::size_t prefix = 0;
    while (prefix < id.size() && is_alpha(id[prefix])) ++prefix;
    std::string next;
    std::size_t copied = 0, i = 0;
    while (i + id.size() <= out.size()) {
      if (iequal_at(out, i, id)) {
        next.append(out, copied, i - copied);
        next += masked_account(std::string_view(out).substr(i, id.size()), prefix);
        copied = i = i + id.size();
      } else {
        ++i;
      }
    }
    next.append(out, copied, std::string::npos);
    out = std::move(next);
  }
  return out;
}

// Rule: the part after "\Users\" (any separators) up to the next separator.
std::string mask_user_folders(std::string_view t) {
  std::string out;
  std::size_t copied = 0, i = 0;
  // Each level of string escaping doubles the backslashes: one in plain text, two in JSON, four in
  // JSON held inside JSON. The largest of 8, 4, 2 and 1 that fits the run is taken as one
  // separator; 0 means there is none.
  auto separator_len = [&](std::size_t at) -> std::size_t {
    if (at >= t.size()) return 0;
    if (t[at] == '/') return 1;
    std::size_t run = 0;
    while (at + run < t.size() && t[at + run] == '\\') ++run;
    for (std::size_t want : {8u, 4u, 2u, 1u}) {
      if (run >= want) return want;
    }
    return 0;
  };
  while (i < t.size()) {
    if (separator_before(t, i, false) && iequal_at(t, i, "users")) {
      std::size_t s = i + 5;
      std::size_t sep = separator_len(s);
      std::size_t k = s + sep;
      std::size_t name = k;
      // Blanks belong to the name, since a Windows user name may contain them. In running text
      // without a quote or a further separator, the name therefore extends to the end of the line.
      while (sep && name < t.size()) {
        if (u_escape_at(t, name)) name += 6;
        else if (x_escape_at(t, name)) name += 4;
        else if (t[name] != '\\' && t[name] != '/' && t[name] != '\r' && t[name] != '\n' && t[name] != '"') ++name;
        else break;
      }
      if (sep && name > k) {
        // The copy goes up to the name, so the folder and its separator stay: "C:\Users\ann\x"
        // becomes "C:\Users\<user>\x".
        out.append(t.substr(copied, k - copied));
        out += "<user>";
        copied = i = name;
        continue;
      }
    }
    ++i;
  }
  out.append(t.substr(copied));
  return out;
}

bool secret_name(std::string_view name) {
  const std::string n = ascii_lower(name);
  // These parts count anywhere in a name, so "SMTP_PASSWORD" is hit through "password". The short
  // words further down must be the whole name, or "keyboard" and "bypass" would count as secrets
  // too.
  static const std::string_view parts[] = {"apikey", "api_key", "api-key", "token", "password", "passwd",
                                           "secret", "sessionid", "session_id", "session-id", "authorization"};
  for (auto p : parts) {
    if (n.find(p) != std::string::npos) return true;
  }
  return n == "key" || n == "pwd" || n == "pass" || n == "sid" || n == "auth";
}

bool name_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

// Rule: the value of every key, query parameter, header or JSON member whose name says it
// is a secret, and the credential after "Bearer" or "Basic".
std::string mask_secrets(std::string_view t) {
  std::string out;
  std::size_t copied = 0, i = 0;
  const std::size_t n = t.size();
  // Returns the length of the quote: 1 for a plain one, 2 for the \" of JSON held inside a string,
  // 0 for none.
  auto quote_at = [&](std::size_t at) -> std::size_t {
    if (at < n && (t[at] == '"' || t[at] == '\'')) return 1;
    if (at + 1 < n && t[at] == '\\' && t[at + 1] == '"') return 2;
    return 0;
  };
  while (i < n) {
    // A name is judged only from its first character, as a whole; a start in the middle would let
    // the tail of an ordinary word pass for a secret's name.
    if (!name_char(t[i]) || (i > 0 && name_char(t[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < n && name_char(t[e])) ++e;
    const std::string_view name = t.substr(i, e - i);
    const bool scheme = iequal_at(name, 0, "bearer") && name.size() == 6;
    const bool basic = iequal_at(name, 0, "basic") && name.size() == 5;
    if (scheme || basic) {
      std::size_t v = e;
      while (v < n && t[v] == ' ') ++v;
      std::size_t end = v;
      while (end < n && (is_alnum(t[end]) || std::string_view("._~+/=-").find(t[end]) != std::string_view::npos)) ++end;
      // "Basic" is an ordinary word too: only a long credential-looking run is masked.
      if (v > e && end > v && (scheme || end - v >= 8)) {
        out.append(t.substr(copied, v - copied));
        out += "<secret>";
        copied = i = end;
        continue;
      }
      i = e;
      continue;
    }
    if (!secret_name(name)) {
      i = e;
      continue;
    }
    std::size_t k = e;
    // A quote directly after the name closes a JSON key. An "=" or ":" must follow, otherwise the
    // word is only mentioned, as in "token expired", and the text stays.
    k += quote_at(k);
    while (k < n && (t[k] == ' ' || t[k] == '\t')) ++k;
    if (k >= n || (t[k] != '=' && t[k] != ':')) {
      i = e;
      continue;
    }
    ++k;
    while (k < n && (t[k] == ' ' || t[k] == '\t')) ++k;
    const std::size_t q = quote_at(k);
    const std::string_view quote = t.substr(k, q);
    std::size_t v = k + q;
    std::size_t end = v;
    // An authorization value contains blanks, as in "Bearer abc", so an unquoted one is masked to
    // the end of its line, to a quote or to an escaped \n. Other unquoted values end at a blank or
    // a delimiter.
    const bool whole_line = ascii_lower(name).find("authorization") != std::string::npos;
    if (q) {
      while (end < n && t.compare(end, quote.size(), quote) != 0 && t[end] != '\n') {
        // Inside plain quotes a backslash takes the next character with it, so an escaped quote
        // does not end the value early. With \" as the quote the backslash is part of the end
        // mark, and the scan must move in single steps to find it.
        end += (t[end] == '\\' && quote.size() == 1 && end + 1 < n) ? 2 : 1;
      }
      end = std::min(end, n);
    } else if (whole_line) {
      while (end < n && t[end] != '\n' && t[end] != '\r' && t[end] != '"' && !(t[end] == '\\' && end + 1 < n && t[end + 1] == 'n')) ++end;
    } else {
      while (end < n && !is_space(t[end]) && std::string_view("&\"',;)]}<>\\").find(t[end]) == std::string_view::npos) ++end;
    }
    if (end > v) {
      // Name, separator and opening quote are kept: "api_key=abc123&page=2" becomes
      // "api_key=<secret>&page=2". An empty value is left alone, which shows that nothing was set.
      out.append(t.substr(copied, v - copied));
      out += "<secret>";
      copied = i = end;
      continue;
    }
    i = e;
  }
  out.append(t.substr(copied));
  return out;
}

std::string home_name() {
  try {
    return platform::home_dir().filename().string();
  } catch (...) {
    return "";
  }
}

}  // namespace

void collect_account_ids(std::string_view t, std::set<std::string>& out) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!account_boundary(t, i)) continue;
    if (auto m = account_at(t, i)) {
      // Upper case gives one entry per account however it was typed; mask_known_accounts ignores
      // case when it searches.
      out.insert(ascii_upper(t.substr(i, m->second - i)));
      // The loop's own increment then lands on the first character after the id.
      i = m->second - 1;
    }
  }
}

std::string redact(std::string_view text, bool json_text, const std::set<std::string>& known_accounts) {
  std::string out = mask_secrets(text);
  const std::string home = home_name();
  // A name of one letter would mask every folder of that name, and an empty one, which home_name
  // returns on failure, must not reach the scan.
  if (orvik::trim(home).size() >= 2) out = mask_home_name(out, json_text, home);
  out = mask_emails(out);
  out = mask_accounts(out);
  // Catches what the rule before it cannot see, such as an id glued to a word, as in
  // "orderDU1234567".
  out = mask_known_accounts(std::move(out), known_accounts);
  return mask_user_folders(out);
}

}  // namespace orvik::app
