/*
 * Answers both questions from a first source and falls back when that throws, so a broken settings
 * file or materials lookup ends as "paper" or false and no exception reaches the caller.
 */
#include "orvik_trader/app/runner/modes.h"

#include "orvik_trader/app/setup_logic.h"
#include "orvik_trader/config.h"
#include "orvik_trader/materials/hub_client.h"

namespace orvik::app::runner {

std::string _trading_mode(const RunnerOptions& options) {
  try {
    const Settings settings = Settings::from_env(options.env_file);
    return settings.is_live() && settings.allow_live_trading ? "live" : "paper";
  } catch (...) {
  }
  try {
    return current_mode(options.env_file) == "live" ? "live" : "paper";
  } catch (...) {
  }
  return "paper";
}

bool _hub_mode() {
  try {
    return materials::materials_source() == materials::HUB_SOURCE;
  } catch (...) {
    return false;
  }
}

}  // namespace orvik::app::runner
