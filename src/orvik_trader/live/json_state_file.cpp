/*
 * Reads a JSON object file into a state and an object, turning each failure into a state, and
 * makes the folders a writer needs.
 */
#include "orvik_trader/live/json_state_file.h"

#include "orvik_trader/files.h"
#include "orvik_trader/paths.h"

namespace orvik::live {

JsonObjectFile read_json_object_file(const std::filesystem::path& path) {
  JsonObjectFile out;
  ReadResult read;
  try {
    read = read_file(path);
  } catch (...) {
    out.state = JsonFileState::Unreadable;
    return out;
  }
  if (read.outcome == ReadOutcome::Missing) return out;
  if (read.outcome == ReadOutcome::Unreadable) {
    out.state = JsonFileState::Unreadable;
    return out;
  }
  try {
    json value = parse_json(read.text);
    if (!value.is_object()) {
      out.state = JsonFileState::Unparsable;
      return out;
    }
    out.state = JsonFileState::Ok;
    out.object = std::move(value);
  } catch (...) {
    // Also replaces the Ok set above, should the move throw.
    out.state = JsonFileState::Unparsable;
  }
  return out;
}

void make_folders_for(const std::filesystem::path& target) {
  ensure_dirs();
  // A bare file name has an empty parent path, which names no folder to create.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
}

}  // namespace orvik::live
