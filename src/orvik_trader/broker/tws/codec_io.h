#pragma once
// One description per message layout serves both directions: each layout is a template
// over a field sink (Out) or a field source (In), so the encoder and the decoder of a
// message cannot drift apart. Fields this system does not keep are written empty and
// read past.
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/broker/tws/wire.h"

namespace orvik::broker::tws::detail {

class Out {
 public:
  static constexpr bool reading = false;
  explicit Out(int version) : version_(version) {}
  int version() const noexcept { return version_; }
  void s(const std::string& x) { w_.str(x); }
  void i(const long long& x) { w_.integer(x); }
  void i(const int& x) { w_.integer(x); }
  void oi(const std::optional<int>& x) { w_.opt_int(x ? std::optional<long long>(*x) : std::nullopt); }
  // An optional int the broker's client always fills: the unset sentinel when missing.
  void oi_filled(const std::optional<int>& x) { w_.integer(x ? *x : UNSET_INT); }
  // The count of a list (see FieldReader::count).
  void n(const int& x, std::size_t, std::string_view) { w_.integer(x); }
  void b(const bool& x) { w_.boolean(x); }
  void ob(const std::optional<bool>& x) { w_.opt_bool(x); }
  void d(const std::optional<Decimal>& x) { w_.decimal(x); }
  // A field whose value is fixed (a message version, a deprecated flag).
  void lit(std::string_view text) { w_.str(text); }
  // Fields this system does not keep: written empty.
  void skip(int count) { w_.empties(count); }
  std::string take() { return w_.take(); }

 private:
  int version_;
  FieldWriter w_;
};

class In {
 public:
  static constexpr bool reading = true;
  In(FieldReader& reader, int version) : r_(reader), version_(version) {}
  int version() const noexcept { return version_; }
  void s(std::string& x) { x = r_.str(); }
  void i(long long& x) { x = r_.integer(); }
  void i(int& x) { x = r_.int32(); }
  void oi(std::optional<int>& x) { x = r_.opt_int32(); }
  void oi_filled(std::optional<int>& x) { x = r_.opt_int32(); }
  void n(int& x, std::size_t fields_each, std::string_view what) { x = r_.count(fields_each, what); }
  void b(bool& x) { x = r_.boolean(); }
  void ob(std::optional<bool>& x) { x = r_.opt_bool(); }
  void d(std::optional<Decimal>& x) { x = r_.decimal(); }
  void lit(std::string_view) { r_.skip(); }
  void skip(int count) {
    if (count > 0) r_.skip(static_cast<std::size_t>(count));
  }
  bool at_end() const { return r_.at_end(); }

 private:
  FieldReader& r_;
  int version_;
};

}  // namespace orvik::broker::tws::detail
