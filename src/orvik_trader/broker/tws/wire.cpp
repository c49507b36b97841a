#include "orvik_trader/broker/tws/wire.h"

#include <charconv>
#include <cfloat>

namespace orvik::broker::tws {

namespace {

// The broker's unset decimal: 2**127 - 1.
constexpr std::string_view UNSET_DECIMAL_TEXT = "170141183460469231731687303715884105727";

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

bool is_max_double_text(std::string_view text) {
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range text (above max double) counts as the sentinel too.
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == text.data() + text.size() && value >= DBL_MAX;
}

}  // namespace

FieldWriter& FieldWriter::str(std::string_view text) {
  buf_.append(text);
  buf_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::integer(long long value) { return str(std::to_string(value)); }

FieldWriter& FieldWriter::opt_int(std::optional<long long> value) {
  return value ? integer(*value) : empty();
}

FieldWriter& FieldWriter::boolean(bool value) { return str(value ? "1" : "0"); }

FieldWriter& FieldWriter::opt_bool(std::optional<bool> value) {
  return value ? boolean(*value) : empty();
}

FieldWriter& FieldWriter::decimal(const std::optional<Decimal>& value) {
  if (!value || !value->is_finite()) return empty();
  return str(value->to_fixed());
}

FieldWriter& FieldWriter::empties(int count) {
  for (int i = 0; i < count; ++i) empty();
  return *this;
}

FieldReader::FieldReader(std::string_view payload) {
  std::size_t start = 0;
  while (start < payload.size()) {
    std::size_t end = payload.find('\0', start);
    if (end == std::string_view::npos) {
      // A trailing field without its NUL still counts; the broker always ends with one.
      fields_.push_back(payload.substr(start));
      break;
    }
    fields_.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view FieldReader::next() {
  if (pos_ >= fields_.size()) {
    throw DecodeError("message ended after " + std::to_string(fields_.size()) + " fields");
  }
  return fields_[pos_++];
}

void FieldReader::skip(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) next();
}

long long FieldReader::integer() {
  std::string_view text = next();
  if (text.empty()) return 0;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw DecodeError("field " + std::to_string(pos_) + " is not a whole number: " + quoted(text));
  }
  return value;
}

int FieldReader::int32() {
  long long value = integer();
  if (value < INT32_MIN || value > INT32_MAX) {
    throw DecodeError("field " + std::to_string(pos_) + " is out of range: " + std::to_string(value));
  }
  return static_cast<int>(value);
}

std::optional<long long> FieldReader::opt_int() {
  std::string_view text = fields_.size() > pos_ ? fields_[pos_] : std::string_view{};
  if (pos_ < fields_.size() && text.empty()) {
    ++pos_;
    return std::nullopt;
  }
  long long value = integer();
  if (value == UNSET_INT || value == UNSET_LONG) return std::nullopt;
  return value;
}

std::optional<int> FieldReader::opt_int32() {
  auto value = opt_int();
  if (!value) return std::nullopt;
  if (*value < INT32_MIN || *value > INT32_MAX) {
    throw DecodeError("field " + std::to_string(pos_) + " is out of range: " + std::to_string(*value));
  }
  return static_cast<int>(*value);
}

bool FieldReader::boolean() {
  std::string_view text = next();
  if (text.empty() || text == "0" || text == "false") return false;
  if (text == "1" || text == "true") return true;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw DecodeError("field " + std::to_string(pos_) + " is not a flag: " + quoted(text));
  }
  return value != 0;
}

std::optional<bool> FieldReader::opt_bool() {
  if (pos_ < fields_.size() && fields_[pos_].empty()) {
    ++pos_;
    return std::nullopt;
  }
  if (pos_ < fields_.size()) {
    // The broker writes an unset flag as max int.
    std::string_view text = fields_[pos_];
    if (text == "2147483647") {
      ++pos_;
      return std::nullopt;
    }
  }
  return boolean();
}

int FieldReader::count(std::size_t fields_each, std::string_view what) {
  const int n = int32();
  if (n < 0) {
    throw DecodeError("field " + std::to_string(pos_) + ": negative " + std::string(what) + " count " +
                      std::to_string(n));
  }
  const std::size_t each = fields_each == 0 ? 1 : fields_each;
  if (static_cast<std::size_t>(n) > remaining() / each) {
    throw DecodeError("field " + std::to_string(pos_) + ": " + std::string(what) + " count " + std::to_string(n) +
                      " does not fit the " + std::to_string(remaining()) + " fields left");
  }
  return n;
}

std::optional<Decimal> FieldReader::decimal() {
  std::string_view text = next();
  if (text.empty() || text == UNSET_DECIMAL_TEXT) return std::nullopt;
  if (is_max_double_text(text)) return std::nullopt;
  auto value = Decimal::parse(text);
  if (!value) {
    throw DecodeError("field " + std::to_string(pos_) + " is not a number: " + quoted(text));
  }
  // Java writes an unset double as "1.7976931348623157E308"; anything infinite or NaN
  // carries no value either.
  if (!value->is_finite()) return std::nullopt;
  return value;
}

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(payload);
  return out;
}

std::vector<std::string> split_fields(std::string_view payload) {
  FieldReader reader(payload);
  std::vector<std::string> out;
  while (!reader.at_end()) out.push_back(reader.str());
  return out;
}

std::string join_fields(const std::vector<std::string>& fields) {
  FieldWriter writer;
  for (const auto& f : fields) writer.str(f);
  return writer.take();
}

}  // namespace orvik::broker::tws
