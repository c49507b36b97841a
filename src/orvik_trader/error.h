#pragma once
// The failure kinds every module shares. An Error carries a kind name ("ConfigError",
// "IBKRConnectionError", ...) that callers test; causes are chained with
// std::throw_with_nested and describe() renders the whole chain.
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvik {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string kind = "Error")
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// An invalid settings value or an unreadable settings-file line.
class ConfigError : public Error {
 public:
  explicit ConfigError(const std::string& message) : Error(message, "ConfigError") {}
};

// A plain value error (the broker profile text, a port that is no number, ...).
class ValueError : public Error {
 public:
  explicit ValueError(const std::string& message) : Error(message, "ValueError") {}
};

// Kind name of any exception: an Error's kind, else a fixed name per standard type.
std::string error_kind(const std::exception& e);

// "<kind>: <text>" for the exception and each nested cause, joined by " <- ".
std::string describe(const std::exception& e);
// The same for a captured exception (anything, not only std::exception).
std::string describe(std::exception_ptr e);

// The chain as `describe` gives it, less each cause whose text an outer one already quotes
// (a gateway failure that repeats its cause's sentence): a line for the investor that says
// every sentence once.
std::string describe_once(std::exception_ptr e);

// True when `pred` holds for the exception or any nested cause.
template <typename Pred>
bool any_in_chain(const std::exception& e, Pred pred);

// Calls fn(exception) for the exception and each nested cause, outermost first.
// Stops early when fn returns false.
void walk_chain(const std::exception& e, const std::function<bool(const std::exception&)>& fn);

template <typename Pred>
bool any_in_chain(const std::exception& e, Pred pred) {
  bool found = false;
  walk_chain(e, [&](const std::exception& x) {
    if (pred(x)) {
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace orvik
