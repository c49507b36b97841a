#pragma once
// The small JSON-object state files the operator services share with the window and the
// runner (alert settings, runtime facts, user controls): what a reader found, kept apart.
#include <filesystem>

#include "orvik_trader/json_io.h"

namespace orvik::live {

enum class JsonFileState { Missing, Unreadable, Unparsable, Ok };
struct JsonObjectFile {
  JsonFileState state = JsonFileState::Missing;
  json object = json::object();  // empty unless Ok
};

// Not JSON, or JSON that is not an object: Unparsable. Never throws.
JsonObjectFile read_json_object_file(const std::filesystem::path& path);
// Makes the data folders and the file's own folder.
void make_folders_for(const std::filesystem::path& target);

}  // namespace orvik::live
