#include "orvik_trader/json_io.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orvik_trader/error.h"
#include "orvik_trader/float_text.h"

namespace orvik {

namespace {

constexpr char HEX[] = "0123456789abcdef";
constexpr std::uint32_t REPLACEMENT = 0xFFFD;

void append_u_escape(std::string& out, std::uint32_t unit) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(unit >> shift) & 0xF]);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i], advancing i. Malformed or overlong sequences and
// encoded surrogates give nullopt and advance by one byte.
std::optional<std::uint32_t> decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// A string as Python's json module writes it. Bytes that are no UTF-8 become U+FFFD, so
// a stray byte from outside never makes a state file unwritable or unreadable.
void append_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = decode_utf8(s, i).value_or(REPLACEMENT);
    switch (cp) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      default: break;
    }
    if (cp < 0x20 || (ensure_ascii && cp == 0x7F)) {
      append_u_escape(out, cp);
    } else if (cp < 0x80 || !ensure_ascii) {
      append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out.push_back('"');
}

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v < 0 ? "-Infinity" : "Infinity");
  } else {
    out.append(float_text(v));
  }
}

struct Writer {
  const JsonStyle& style;
  std::string out;

  void newline(int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(style.indent) * static_cast<std::size_t>(level), ' ');
  }

  void separator(bool first, int level) {
    if (style.indent < 0) {
      if (!first) out.append(", ");
    } else {
      if (!first) out.push_back(',');
      newline(level);
    }
  }

  void write(const json& v, int level) {
    switch (v.type()) {
      case json::value_t::null: out.append("null"); break;
      case json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
      case json::value_t::number_integer: out.append(std::to_string(v.get<std::int64_t>())); break;
      case json::value_t::number_unsigned: out.append(std::to_string(v.get<std::uint64_t>())); break;
      case json::value_t::number_float: append_float(out, v.get<double>()); break;
      case json::value_t::string:
        append_string(out, v.get_ref<const std::string&>(), style.ensure_ascii);
        break;
      case json::value_t::array: {
        if (v.empty()) {
          out.append("[]");
          break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          separator(first, level + 1);
          first = false;
          write(item, level + 1);
        }
        if (style.indent >= 0) newline(level);
        out.push_back(']');
        break;
      }
      case json::value_t::object: {
        if (v.empty()) {
          out.append("{}");
          break;
        }
        std::vector<std::pair<const std::string*, const json*>> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        if (style.sort_keys) {
          std::sort(items.begin(), items.end(),
                    [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [key, value] : items) {
          separator(first, level + 1);
          first = false;
          append_string(out, *key, style.ensure_ascii);
          out.append(": ");
          write(*value, level + 1);
        }
        if (style.indent >= 0) newline(level);
        out.push_back('}');
        break;
      }
      case json::value_t::binary:
      case json::value_t::discarded:
        throw Error("Object of this type is not JSON serializable", "TypeError");
    }
  }
};

// Python-compatible reader: the grammar of json.loads, its NaN/Infinity literals and its
// error texts ("Expecting value: line 1 column 1 (char 0)").
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  json parse() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    skip_ws();
    json v = value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return v;
  }

 private:
  // Deeper nesting than any file of the system; refuses input that would exhaust the stack.
  static constexpr int MAX_DEPTH = 512;

  std::string_view s_;
  std::size_t pos_ = 0;

  [[noreturn]] void fail(const std::string& what, std::size_t at) const {
    std::size_t line = 1;
    std::size_t line_start_char = 0;
    std::size_t chars = 0;  // code points before `at`, as Python counts positions
    for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
      const auto b = static_cast<unsigned char>(s_[k]);
      if ((b & 0xC0) == 0x80) continue;
      ++chars;
      if (b == '\n') {
        ++line;
        line_start_char = chars;
      }
    }
    const std::size_t column = chars - line_start_char + 1;
    throw Error(what + ": line " + std::to_string(line) + " column " + std::to_string(column) +
                    " (char " + std::to_string(chars) + ")",
                "JSONDecodeError");
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  json value(int depth) {
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    const char c = s_[pos_];
    if (c == '"') return json(string());
    if (c == '{') return object(depth + 1);
    if (c == '[') return array(depth + 1);
    if (literal("null")) return json(nullptr);
    if (literal("true")) return json(true);
    if (literal("false")) return json(false);
    if (literal("NaN")) return json(std::numeric_limits<double>::quiet_NaN());
    if (literal("Infinity")) return json(std::numeric_limits<double>::infinity());
    if (literal("-Infinity")) return json(-std::numeric_limits<double>::infinity());
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    fail("Expecting value", pos_);
  }

  json number() {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    if (s_[i] == '-') ++i;
    if (!digit(i)) fail("Expecting value", start);
    if (s_[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    bool is_float = false;
    if (i < s_.size() && s_[i] == '.' && digit(i + 1)) {
      is_float = true;
      ++i;
      while (digit(i)) ++i;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      std::size_t k = i + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (digit(k)) {
        is_float = true;
        while (digit(k)) ++k;
        i = k;
      }
    }
    pos_ = i;
    const std::string_view text = s_.substr(start, i - start);
    if (!is_float) {
      // Whole numbers stay whole; beyond 64 bits they can only be carried as floats.
      const bool negative = text.front() == '-';
      std::uint64_t mag = 0;
      bool overflow = false;
      for (char ch : text.substr(negative ? 1 : 0)) {
        const auto d = static_cast<std::uint64_t>(ch - '0');
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        mag = mag * 10 + d;
      }
      if (!overflow) {
        if (!negative) {
          if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return json(static_cast<std::int64_t>(mag));
          }
          return json(mag);
        }
        if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          return json(static_cast<std::int64_t>(0 - mag));
        }
      }
    }
    return json(parse_float(text).value_or(std::numeric_limits<double>::quiet_NaN()));
  }

  std::uint32_t hex4(std::size_t at) {
    if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", at - 1);
    std::uint32_t v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char h = s_[k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else fail("Invalid \\uXXXX escape", at - 1);
    }
    return v;
  }

  std::string string() {
    const std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail("Unterminated string starting at", start);
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", pos_);
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", start);
        const char e = s_[pos_ + 1];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t cp = hex4(pos_ + 2);
            pos_ += 6;
            if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
              const std::uint32_t low = hex4(pos_ + 2);
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                pos_ += 6;
              }
            }
            // A lone surrogate has no UTF-8 form; it reads as the replacement character.
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = REPLACEMENT;
            append_utf8(out, cp);
            continue;
          }
          default: fail("Invalid \\escape", pos_);
        }
        pos_ += 2;
        continue;
      }
      std::size_t next = pos_;
      if (!decode_utf8(s_, next)) fail("Invalid UTF-8 byte", pos_);
      out.append(s_.substr(pos_, next - pos_));
      pos_ = next;
    }
  }

  void check_depth(int depth) const {
    if (depth > MAX_DEPTH) fail("Too deeply nested", pos_);
  }

  // Places of an object's keys. The ordered map finds a key by scanning, so a large object
  // would take quadratic time to read; past a few keys they are looked up in a hash index.
  class KeyPlaces {
   public:
    explicit KeyPlaces(json::object_t& items)
        : items_(items), index_(0, KeyHash{&items_}, KeyEqual{&items_}) {}

    // A repeated key keeps its first place and takes the last value, as a Python dict.
    void put(std::string key, json value) {
      if (index_.empty() && items_.size() < SCAN_LIMIT) {
        for (auto& item : items_) {
          if (item.first == key) {
            item.second = std::move(value);
            return;
          }
        }
        items_.emplace_back(std::move(key), std::move(value));
        return;
      }
      if (index_.empty()) {
        for (std::size_t i = 0; i < items_.size(); ++i) index_.insert(i);
      }
      // The index holds places, so the new key goes in first and leaves again when repeated.
      items_.emplace_back(std::move(key), std::move(value));
      const auto [it, fresh] = index_.insert(items_.size() - 1);
      if (!fresh) {
        items_.begin()[*it].second = std::move(items_.back().second);
        items_.pop_back();
      }
    }

   private:
    static constexpr std::size_t SCAN_LIMIT = 16;
    using Items = json::object_t;
    // Places hash and compare by the keys standing there.
    struct KeyHash {
      const Items* items;
      std::size_t operator()(std::size_t i) const {
        return std::hash<std::string>{}(items->begin()[i].first);
      }
    };
    struct KeyEqual {
      const Items* items;
      bool operator()(std::size_t a, std::size_t b) const {
        return items->begin()[a].first == items->begin()[b].first;
      }
    };
    Items& items_;
    std::unordered_set<std::size_t, KeyHash, KeyEqual> index_;
  };

  json object(int depth) {
    check_depth(depth);
    json obj = json::object();
    KeyPlaces places(obj.get_ref<json::object_t&>());
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return obj;
    }
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        fail("Expecting property name enclosed in double quotes", pos_);
      }
      std::string key = string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      places.put(std::move(key), value(depth));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }

  json array(int depth) {
    check_depth(depth);
    json arr = json::array();
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    while (true) {
      arr.push_back(value(depth));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }
};

}  // namespace

std::string dump_json(const json& value, const JsonStyle& style) {
  Writer w{style, {}};
  w.write(value, 0);
  return std::move(w.out);
}

json parse_json(std::string_view text) { return Reader(text).parse(); }

}  // namespace orvik
