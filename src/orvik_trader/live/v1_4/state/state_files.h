#pragma once
// The two file primitives of every engine state file (a whole-file replace with retries,
// and a guarded read that never stands in an empty file for one it failed to read), the
// quarantine of a file that does not parse, and the managed-position book.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/records.h"

namespace orvik::live {

// Writes the whole text so that a reader sees the old or the new content: a fresh
// temporary sibling "<name>.<pid>.<8 hex>.tmp" per attempt, flushed, synced and renamed
// over the target; up to 3 attempts, 0.1 s x attempt apart. Raises the file-system failure
// of the third attempt; the old file is then untouched and no temporary file is left.
void _atomic_write_text(const fs::path& path, std::string_view text, Clock& clock);

// The file's UTF-8 text. A missing file raises Error "FileNotFoundError" at once; any other
// read failure is retried and on the third attempt reported with "!!! STATE READ FAILED"
// on standard error and raised (Error "OSError"). Text that is not UTF-8 raises
// Error "UnicodeDecodeError" at once.
std::string _read_state_text(const fs::path& path, Clock& clock);

// The guarded read, with a missing file as none.
std::optional<std::string> read_state_text_if_present(const fs::path& path, Clock& clock);

// The guarded read for a loader that sets a damaged file aside: a file whose bytes are not
// UTF-8 comes back with `decoded` false (the loader treats it as one that does not parse)
// instead of raising, unless `strict`.
struct StateText {
  std::string text;
  bool decoded = true;
};
std::optional<StateText> read_state_text_unless_undecodable(const fs::path& path, Clock& clock, bool strict = false);

// Renames a file that does not parse to "<stem>.corrupt-<YYYYmmdd_HHMMSS><suffix>" in its
// folder (Eastern wall-clock time); none when the rename fails.
std::optional<fs::path> quarantine_state_file(const fs::path& path, Clock& clock);

// What the investor is told about a state file that did not parse.
struct UnparsableStateText {
  std::string title;                                         // "RISK STATE UNREADABLE"
  std::function<std::string(const std::string&)> moved_line;  // the warning, given the new name
  std::string stuck_line;                                    // the warning when the rename failed
  std::string consequence;                                   // what the investor must check
};
// Quarantines the file (unless `move` is false: it then stays where it is), prints the
// warning on standard output and raises the important alert through `alert` (the
// dispatcher alone when none is given). Never throws.
void set_aside_unparsable_state(const fs::path& path, Clock& clock, const StateAlert& alert,
                                const UnparsableStateText& text, bool move = true) noexcept;

using ManagedBook = std::map<std::string, V13ManagedPosition>;

// A book that did not parse is set aside, and until reconciliation has rebuilt it from the
// broker its absence says nothing about what is held: a pass that cancels, sells or removes
// on an empty book could strip a live position of its only stop. The marker
// "<book name>.set-aside" beside the book records that state; it is written before the file
// is moved away, so a book is never gone without it.
fs::path book_set_aside_marker(const fs::path& book_path);
// True while the marker is there, and when its presence cannot be told.
bool book_set_aside(const fs::path& book_path) noexcept;
// Records that the book is set aside (through the atomic write).
void mark_book_set_aside(const fs::path& book_path, Clock& clock);
// Ends the set-aside state once the book is rebuilt from the broker. Throws when the marker
// cannot be removed.
void clear_book_set_aside(const fs::path& book_path);

// The open positions keyed by upper-case symbol (a later row of a symbol wins); empty when
// the file is missing. A file that does not parse (or is not UTF-8) is set aside (quarantined) with an
// important alert through `alert` (the dispatcher alone when none is given): positions
// re-adopted from the broker lose their entry dates and stop anchors. A book that is set
// aside, now or earlier and not rebuilt since, raises Error "StateSetAsideError": it is
// unknown, not empty. Raises also when the file exists but cannot be read, when it is JSON
// but not an array of objects, and when a row lacks a required field.
ManagedBook load_v13_state(const fs::path& path, Clock& clock, const StateAlert& alert = {});

// A reader outside the engine (the investor's window): the same open positions, but a
// file that does not parse raises its parse error and is left where it is, without an
// alert; the engine's own next read sets it aside.
ManagedBook peek_v13_state(const fs::path& path, Clock& clock);

// Reconciliation's read: the same, except that a set-aside book is returned (whatever the
// file holds; empty when it is gone) with `set_aside` true, for the caller to rebuild from
// the broker and then clear.
struct BookForRebuild {
  ManagedBook book;
  bool set_aside = false;
};
BookForRebuild load_v13_state_for_rebuild(const fs::path& path, Clock& clock, const StateAlert& alert = {});

// The book sorted by symbol, each position as its 19 fields, indent 2, through the
// atomic write.
void save_v13_state(const fs::path& path, const ManagedBook& positions, Clock& clock);
std::string v13_state_text(const ManagedBook& positions);

// Before a pass transmits anything it proves that the week's state folder takes a write (a
// probe file written through the atomic write, then removed): an order placed and then not
// recorded leaves the book blind to it (a second stop next time, a stop nobody watches). On
// failure: one line on standard error naming the folder and the cause, an important alert
// (once per folder until a probe of it succeeds again), and Error "StateNotWritableError".
void require_state_writable(const V13Config& config, Clock& clock);

// Test seams for the retry rules: called before each attempt; a throw fails that attempt.
struct StateIoFaults {
  std::function<void(const fs::path& path, int attempt)> before_write;
  // Returns true to make this read attempt fail as unreadable.
  std::function<bool(const fs::path& path, int attempt)> fail_read;
};
void set_state_io_faults(StateIoFaults faults);

}  // namespace orvik::live
