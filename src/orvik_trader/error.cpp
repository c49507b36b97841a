#include "orvik_trader/error.h"

#include <new>
#include <system_error>
#include <typeinfo>

namespace orvik {

std::string error_kind(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->kind();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Exception";
}

void walk_chain(const std::exception& e, const std::function<bool(const std::exception&)>& fn) {
  // A nested_exception's cause is rethrown to be seen; the depth cap guards against a
  // chain that refers back to itself.
  const std::exception* current = &e;
  std::exception_ptr keep;
  for (int depth = 0; current != nullptr && depth < 64; ++depth) {
    if (!fn(*current)) return;
    auto* nested = dynamic_cast<const std::nested_exception*>(current);
    if (nested == nullptr || !nested->nested_ptr()) return;
    std::exception_ptr next = nested->nested_ptr();
    try {
      std::rethrow_exception(next);
    } catch (const std::exception& cause) {
      // `cause` lives as long as an exception_ptr holds it; `keep` takes over from the
      // previous link only now, after `current` has left it.
      current = &cause;
      keep = next;
      continue;
    } catch (...) {
      return;
    }
  }
}

std::string describe(const std::exception& e) {
  std::string out;
  walk_chain(e, [&](const std::exception& x) {
    if (!out.empty()) out += " <- ";
    out += error_kind(x);
    out += ": ";
    out += x.what();
    return true;
  });
  return out;
}

std::string describe_once(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& top) {
    std::string out;
    walk_chain(top, [&](const std::exception& x) {
      const std::string_view text = x.what();
      if (!out.empty() && !text.empty() && out.find(text) != std::string::npos) return true;
      if (!out.empty()) out += " <- ";
      out += error_kind(x);
      out += ": ";
      out += text;
      return true;
    });
    return out;
  } catch (...) {
    return "Exception: unknown failure";
  }
}

std::string describe(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return describe(x);
  } catch (...) {
    return "Exception: unknown failure";
  }
}

}  // namespace orvik
