#pragma once
// The investor's STOP TRADING and FLATTEN controls, carried from the window to the runner
// in user_controls.json. An unreadable file stops new entries and never sells anything:
// FLATTEN is armed only by a JSON true, and entries count as paused for anything but a
// JSON false.
#include <filesystem>
#include <string>
#include <string_view>

#include "orvik_trader/json_io.h"

namespace orvik::live::user_controls {

std::filesystem::path control_path();

// The object; empty when the file is missing or unreadable.
json read_controls();
// Whether the file exists but cannot be used (unreadable, not JSON, not an object).
bool controls_unreadable();

bool entries_paused();
std::string pause_reason();
std::string paused_since();
bool flatten_requested();
// {"requested", "requested_at", "by", "last_result"}
json flatten_request_info();

// Writers throw std::runtime_error "user_controls.json was NOT persisted (...): ..." when
// the file could not be replaced; the old file then stays.
void pause_entries(std::string_view reason = "STOP TRADING pressed in Orvik Trader",
                   std::string_view by = "user");
void resume_entries(std::string_view by = "user");
void request_flatten(std::string_view by = "user");
void clear_flatten(const json& result = nullptr);
void cancel_flatten(std::string_view by = "user");

std::string summary_line();

}  // namespace orvik::live::user_controls
