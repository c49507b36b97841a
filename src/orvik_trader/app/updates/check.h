#pragma once
// The update check at each runner wake (at most once an hour) and on demand: fetch the
// manifest, remember its facts, apply its policy and stage a newer build.
#include <string>

#include "orvik_trader/app/updates/policy.h"
#include "orvik_trader/app/updates/staging.h"

namespace orvik::app::updates {

struct CheckResult {
  bool checked = false;
  std::string version;
  std::string staged;  // the staged folder, "" when nothing was staged
  std::optional<PolicyResult> policy;  // none when the policy did not run
  std::string error;   // "" or "<failure kind>: <failure text>"
};

struct CheckOptions {
  std::string account;
  bool force = false;
  std::string base_url;         // default: update_url()
  std::string current_version;  // default: the program's version
  Clock* clock = nullptr;       // default: the real clock
  const FreezeControl* control = nullptr;  // default: the data folder's freeze file
};

// Never throws; a failure becomes `error` and the line "UPDATE CHECK skipped: <error>".
CheckResult on_wake(const Status& status, const CheckOptions& options = {});

}  // namespace orvik::app::updates
