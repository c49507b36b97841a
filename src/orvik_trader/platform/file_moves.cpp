/*
 * Moves a path by renaming it, and falls back to copy and delete when the two ends lie on
 * different file systems.
 */
#include <cerrno>
#include <system_error>

#include "orvik_trader/platform/platform.h"

namespace orvik::platform {

void move_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the target also counts as
  // existing.
  if (fs::exists(fs::symlink_status(to, ec))) {
    throw fs::filesystem_error("cannot move: the target exists", from, to,
                               std::make_error_code(std::errc::file_exists));
  }
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
  try {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  } catch (...) {
    std::error_code ignore;
    fs::remove_all(to, ignore);
    throw;
  }
  fs::remove_all(from);
}

}  // namespace orvik::platform
