#include "orvik_trader/env.h"

#include <cstdlib>
#include <mutex>

#include "orvik_trader/text.h"

namespace orvik {
namespace {

struct Overlay {
  std::mutex mutex;
  // none = hidden by env_unset
  std::map<std::string, std::optional<std::string>, std::less<>> set;
  std::map<std::string, std::string, std::less<>> loaded;
};

Overlay& overlay() {
  static Overlay o;
  return o;
}

std::optional<std::string> lookup_locked(Overlay& o, std::string_view key) {
  if (auto it = o.set.find(key); it != o.set.end()) return it->second;
  std::string k(key);
  if (const char* real = std::getenv(k.c_str())) return std::string(real);
  if (auto it = o.loaded.find(key); it != o.loaded.end()) return it->second;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env_get(std::string_view key) {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  return lookup_locked(o, key);
}

std::optional<std::string> env_get_trimmed(std::string_view key) {
  auto v = env_get(key);
  if (!v) return std::nullopt;
  auto t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

void env_set(std::string_view key, std::string_view value) {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  o.set.insert_or_assign(std::string(key), std::string(value));
}

void env_unset(std::string_view key) {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  o.set.insert_or_assign(std::string(key), std::nullopt);
}

bool env_set_default(std::string_view key, std::string_view value) {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  if (lookup_locked(o, key).has_value()) return false;
  // A key hidden by env_unset stays hidden until the process sets it again.
  if (o.set.find(key) != o.set.end()) return false;
  o.loaded.insert_or_assign(std::string(key), std::string(value));
  return true;
}

void env_reset_overlay() {
  auto& o = overlay();
  std::lock_guard lock(o.mutex);
  o.set.clear();
  o.loaded.clear();
}

}  // namespace orvik
