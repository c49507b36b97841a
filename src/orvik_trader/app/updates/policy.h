#pragma once
// The service's update policy: a kill switch that freezes trading (through the freeze
// file the administrator's STOP also writes) or only stops new entries, and a minimum
// version below which new entries stop.
#include <functional>
#include <string>

#include "orvik_trader/app/updates/manifest.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/status.h"

namespace orvik::app::updates {

// The freeze file as the policy needs it: its object (empty when missing or unreadable)
// and a merge of `frozen`, `account` and `reason` that throws when it is not persisted.
struct FreezeControl {
  std::function<json()> read;
  std::function<void(bool frozen, const std::string& account, const std::string& reason)> set;
};
// bot_control.json of the data folder (SIVRA_BOT_CONTROL when set).
FreezeControl freeze_file_control();

struct PolicyResult {
  bool frozen = false;
  bool unfrozen = false;
  bool entries_off = false;
  std::string reason;
};

struct PolicyOptions {
  std::string account;
  std::string today_iso;        // default: today in Eastern time
  std::string current_version;  // default: the program's version
  Clock* clock = nullptr;       // default: the real clock
  const FreezeControl* control = nullptr;  // default: freeze_file_control()
};

// Applies the manifest's kill switch and minimum version. A failed freeze-file write
// reaches the caller.
PolicyResult apply_policy(const Manifest& manifest, const Status& status,
                          const PolicyOptions& options = {});

// Why new entries are off by the last fetched manifest, or "". Never throws.
std::string entries_off_reason(const std::string& current_version = {});

}  // namespace orvik::app::updates
