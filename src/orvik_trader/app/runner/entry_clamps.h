#pragma once
// The clamps that forbid new positions for a while without touching anything that protects
// the open ones: each lowers only the configuration's new entries per day, so exits, stop
// repair, the failsafe and de-risk trims run exactly as before. None of them throws.
//
// A clamp applies to the configuration it is given; a caller applies it again to every
// configuration it builds later. The stale-materials clamp also writes 0 into the option
// record, which reaches every configuration built later in the same wake.
#include <string_view>

#include "orvik_trader/app/runner/options.h"
#include "orvik_trader/clock.h"
#include "orvik_trader/live/v1_4/state/records.h"
#include "orvik_trader/status.h"

namespace orvik::app::runner {

// Runtime fact: the Eastern date (YYYY-MM-DD) of the last stale-materials alert.
inline constexpr std::string_view STALE_MATERIALS_ALERT_DAY_KEY = "stale_materials_alert_day";

// The same configuration when it already allows no new entry, else a copy that allows none.
live::V13Config _clamp_new_entries_to_zero(const live::V13Config& config);

// Clamps when this week's materials are not ready (weekly_materials_ready with
// --weekly-build-time; a failing test counts as not ready): the record's max_new_entries
// becomes 0, the status says so at every call, and the investor is alerted once per
// Eastern day.
live::V13Config _clamp_if_materials_still_stale(RunnerOptions& options, const live::V13Config& config,
                                                const Status& status, std::string_view context, Clock& clock);

// Clamps while STOP TRADING (or an armed FLATTEN, which sets it) pauses entries; a pause
// state that cannot be read counts as paused. With `announce`, a configuration that still
// allowed entries is reported and a detail alert is emitted. An unreadable controls file is
// told as that (not as a pause the investor made), mailed once until it reads again.
live::V13Config _apply_user_pause_clamp(const live::V13Config& config, const Status& status, bool announce,
                                        Clock& clock);

// Clamps while the update policy gives a reason to keep entries off; each new (Eastern day,
// reason) pair is announced once while the configuration still allowed entries.
live::V13Config _apply_update_policy_clamp(const live::V13Config& config, const Status& status, Clock& clock);

// Forgets the announced update-policy pair.
void reset_entry_clamp_memory_for_tests();

}  // namespace orvik::app::runner
