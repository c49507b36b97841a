/*
 * Finds the user's folders and the path of the running program. An absolute path in the
 * environment comes first; the desktop and documents folders then consult the XDG user-dirs file
 * before settling on a fixed name under the home folder.
 */
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "orvik_trader/error.h"
#include "orvik_trader/platform/platform.h"

namespace orvik::platform {

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;  // relative values are ignored, as XDG says
  return fs::path(v);
}

// A folder from the XDG user-dirs file (lines like XDG_DESKTOP_DIR="$HOME/Desktop").
std::optional<fs::path> user_dir(const char* key) {
  fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(home_dir() / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  std::string prefix = std::string(key) + "=";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // For "$HOME/Desktop", dropping five characters leaves "/Desktop". relative_path() then strips
    // the slash, since joining an absolute path with / would discard the home folder.
    if (value.starts_with("$HOME")) return home_dir() / fs::path(value.substr(5)).relative_path();
    if (!value.empty() && value[0] == '/') return fs::path(value);
  }
  // A file that cannot be opened ends up here too, as the first getline fails.
  return std::nullopt;
}

}  // namespace

fs::path home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  // pw_dir points into buf, which must outlive its use.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  throw Error("cannot find the home folder of this user", "OSError");
}

fs::path local_app_data() { return absolute_env("XDG_DATA_HOME").value_or(home_dir() / ".local" / "share"); }

fs::path desktop_dir() {
  if (auto d = absolute_env("XDG_DESKTOP_DIR")) return *d;
  return user_dir("XDG_DESKTOP_DIR").value_or(home_dir() / "Desktop");
}

fs::path documents_dir() {
  if (auto d = absolute_env("XDG_DOCUMENTS_DIR")) return *d;
  return user_dir("XDG_DOCUMENTS_DIR").value_or(home_dir() / "Documents");
}

fs::path own_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("cannot find the program's own file: " + ec.message(), "OSError");
  return p;
}

}  // namespace orvik::platform
