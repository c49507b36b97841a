#pragma once
// Weekly materials from the maker's service: download a week's signed bundle, verify it,
// and install it as the week folder. The folder appears complete in one rename, state
// folders of a replaced folder come along, and only then does the active-week pointer
// (state/active_week.json) move to it.
//
//   weeks/_incoming/<F>.tmp          staging folder of an install in progress
//   weeks/_incoming/<bundle>.*.part  a download in progress
//   weeks/<F>                        the installed week folder
//   weeks/<F>.replaced-<stamp>       an earlier folder of the same week, set aside
//                                    (stamp: UTC YYYYMMDDTHHMMSSZ); never removed
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

#include "orvik_trader/clock.h"
#include "orvik_trader/error.h"
#include "orvik_trader/materials/bundle.h"
#include "orvik_trader/status.h"

namespace orvik::materials {

namespace fs = std::filesystem;

inline constexpr std::string_view USER_AGENT = "OrvikTrader-client/0.1";
inline constexpr std::string_view HUB_SOURCE = "hub";
inline constexpr std::string_view INCOMING_DIR = "_incoming";
inline constexpr std::string_view ACTIVE_WEEK_VERSION = "Sivra V1.3";
// The active-week pointer in the state folder, replaced through "<name>.tmp".
inline constexpr std::string_view ACTIVE_WEEK_FILE = "active_week.json";
// Largest signature accepted from the service (the archive's cap is MAX_BUNDLE_BYTES).
inline constexpr std::uint64_t MAX_SIGNATURE_BYTES = 4096;

// Every fetch and install failure; the text says why.
class HubMaterialsError : public Error {
 public:
  explicit HubMaterialsError(const std::string& message) : Error(message, "HubMaterialsError") {}
};

struct InstalledBundle {
  fs::path week_dir;
  VerifiedBundle verified;
  int files = 0;  // files extracted
};

// "hub" in a packaged build; otherwise ORVIK_MATERIALS_SOURCE trimmed and lower-cased,
// "hub" when empty. Any other value means the PC builds its own materials.
std::string materials_source();

// Base URL of the materials endpoint without trailing "/": in a packaged build the
// build's, otherwise ORVIK_MATERIALS_URL, else the build's. May be empty.
std::string materials_url();

struct FetchedBundle {
  std::string archive;
  std::string signature;  // ASCII, trimmed
  std::string sha256;     // of the archive, computed as it arrived
};

// GETs <base>/bundle_YYYY-MM-DD.zip and its ".sig". The archive streams into a partial file
// in `download_dir` (default weeks/_incoming), hashed as it arrives and cut off past
// `max_bytes`; the partial file is gone when this returns or throws.
// HubMaterialsError texts: "... not published yet (404 ...)" (either file missing),
// "materials host returned HTTP <code> for <name>", "materials host unreachable (...)",
// "materials host sent more than <n> bytes for <name>".
FetchedBundle fetch_bundle(std::string_view base_url, date::year_month_day monday,
                           double timeout_s = 60.0,
                           const std::optional<fs::path>& download_dir = std::nullopt,
                           std::uint64_t max_bytes = MAX_BUNDLE_BYTES);

struct InstallOptions {
  std::optional<fs::path> weeks_dir;  // default: the data folder's weeks folder
  std::optional<fs::path> state_dir;  // default: the data folder's state folder
  Status status;
  Clock* clock = nullptr;  // default: the real clock
};

// Verifies the bundle for `monday` with the materials key and installs it. A refusal
// ("REFUSED bundle for <monday>: <reason>") writes nothing. A failure while staging or
// renaming ("install failed for <monday>: <kind>: <detail>") leaves no staging folder and
// the earlier week folder under its own name. A failure writing the pointer reaches the
// caller as the file helper's error, with the new folder in place.
InstalledBundle install_bundle(std::string_view archive, std::string_view signature,
                               date::year_month_day monday, const InstallOptions& options = {});

struct FetchOptions {
  std::optional<std::string> base_url;  // default: materials_url()
  double wait_minutes = 0.0;
  double poll_seconds = 600.0;
  double timeout_s = 60.0;
  InstallOptions install;  // its clock also paces the waiting
};

// Fetches and installs; while the bundle is not published yet or the service cannot be
// reached, retries every poll_seconds until wait_minutes are used up (wait 0: one try).
// Any other failure ends at once.
InstalledBundle fetch_and_install(date::year_month_day monday, const FetchOptions& options = {});

}  // namespace orvik::materials
