#pragma once
// Files another process reads are replaced whole: written to a temporary file in the
// target's folder, flushed, synced and renamed over the target, so a reader sees the old
// content or the new, never part of one. A failed write leaves the old file and no
// temporary file behind.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

namespace fs = std::filesystem;

struct AtomicWriteOptions {
  // Temporary-file name pattern in the target's folder; "{name}" is the target's file
  // name, "{pid}" the process id, "{rand}" 8 random hex digits.
  std::string temp_pattern = "{name}.{pid}.{rand}.tmp";
  // Create missing parent folders first.
  bool make_parents = true;
  // Sync the folder after the rename, so the new name survives a power cut. A writer of
  // several files in one folder may leave it off and call sync_folder once at the end.
  bool sync_folder = true;
};

// Makes the renames done in `folder` survive a power cut; a failure is not reported (the
// files are in place either way).
void sync_folder(const fs::path& folder);

// Throws Error of kind "OSError" naming the path and the system's reason.
void write_file_atomic(const fs::path& target, std::string_view content,
                       const AtomicWriteOptions& options = {});
// The same for content too large to hold in memory: `produce` hands the content piece by
// piece to the writer it is given. Whatever `produce` throws reaches the caller unchanged,
// with the old file kept and no temporary file left.
using PieceWriter = std::function<void(std::string_view)>;
void write_file_atomic_pieces(const fs::path& target,
                              const std::function<void(const PieceWriter&)>& produce,
                              const AtomicWriteOptions& options = {});

// 8 lower-case hex digits from the system's strong random source.
std::string random_hex8();
// n random bytes from the system's strong random source.
std::string random_bytes(std::size_t n);

// What a reader found: a file that is missing, one that exists but cannot be read, or text.
enum class ReadOutcome { Ok, Missing, Unreadable };
struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Missing;
  std::string text;    // the content when Ok
  std::string error;   // the system's reason when Unreadable
};
ReadResult read_file(const fs::path& path);

// Reads the whole file; throws Error "OSError" when missing or unreadable.
std::string read_file_or_throw(const fs::path& path);

}  // namespace orvik
