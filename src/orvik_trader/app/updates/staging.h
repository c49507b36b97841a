#pragma once
// Downloading, verifying and unpacking a newer build into the updates folder:
//
//   updates/download/<zip name>.<pid>.part   the build zip while it arrives (always removed)
//   updates/staged/<version>.<pid>.tmp/      unpack folder (always removed)
//   updates/staged/<version>/                the staged build
//   updates/staged/<version>/.stage_complete.json
//       {"sha256": <zip digest>, "files": <count>, "hashes": {<path>: <sha256>, ...}}
//   updates/pending.json                     the staged-update record
//
// A stage counts as complete only while every file in it still has the digest recorded
// when the signed zip was unpacked, and no file was added.
#include <filesystem>
#include <optional>
#include <string>

#include "orvik_trader/app/updates/manifest.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/status.h"

namespace orvik::app::updates {

struct StageOptions {
  std::string base_url;         // default: update_url()
  std::string current_version;  // default: the program's version
  double timeout_s = 600.0;
  Clock* clock = nullptr;       // default: the real clock
};

// The staged folder, or none when the manifest's build is not newer. Throws UpdateError.
std::optional<fs::path> stage_if_newer(const Manifest& manifest, const Status& status,
                                       const StageOptions& options = {});

// None when the folder has no marker; false when the marker is unreadable, names another
// zip digest, or a file is missing, added, changed or not a regular file.
std::optional<bool> stage_is_complete(const fs::path& folder, const std::string& sha256 = "");

// The staged-update record; none when missing or unreadable.
std::optional<json> read_pending();
// Its `version`, "" when there is none.
std::string staged_version();

// The folder of staged builds (updates/staged).
fs::path staged_root();

// The program file of `module` (GUI_MODULE, RUNNER_MODULE) in a build folder.
fs::path program_in(const fs::path& build_dir, std::string_view module);

}  // namespace orvik::app::updates
