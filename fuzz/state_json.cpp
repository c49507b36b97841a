// The JSON state files as their readers find them after a crash, a hand edit or a bad
// disk: the position book and the risk state of the engine, the active-week pointer, and
// the operator services' small JSON objects (runtime facts, alert settings, user
// controls). Each reader is handed the input as its own file in a fresh state folder.
#include "orvik_trader/clock.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/json_state_file.h"
#include "orvik_trader/live/user_controls.h"
#include "orvik_trader/live/v1_4/state/events.h"
#include "orvik_trader/live/v1_4/state/risk_state.h"
#include "orvik_trader/live/v1_4/state/state_files.h"
#include "orvik_trader/live/v1_4/state/week_state.h"
#include "orvik_trader/paths.h"
#include "support.h"

namespace fs = std::filesystem;
namespace live = orvik::live;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvik::fuzz::use_scratch_data_root();
  live::set_event_dispatcher({});  // alerts about a set-aside file stay in the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = orvik::fuzz::as_text(data, size);
  const fs::path state = orvik::fuzz::scratch() / "state";
  std::error_code ec;
  fs::remove_all(state, ec);
  const fs::path book = state / "managed_positions.json";
  const fs::path risk = state / "risk_state.json";
  orvik::SimulatedClock clock(orvik::SysTime{std::chrono::seconds(1772460000)});
  const live::StateAlert quiet = [](const std::string&) {};
  using orvik::fuzz::answers;

  orvik::fuzz::put(book, bytes);
  answers([&] { (void)live::load_v13_state(book, clock, quiet); });
  fs::remove_all(state, ec);
  orvik::fuzz::put(book, bytes);
  answers([&] { (void)live::load_v13_state_for_rebuild(book, clock, quiet); });
  orvik::fuzz::put(risk, bytes);
  answers([&] { (void)live::load_risk_state(risk, clock, quiet); });
  orvik::fuzz::put(state / "active_week.json", bytes);
  (void)live::v1_4::read_active_week_dir(state / "active_week.json");  // never throws

  orvik::fuzz::put(state / "object.json", bytes);
  (void)live::read_json_object_file(state / "object.json");  // never throws
  orvik::fuzz::put(orvik::alert_runtime_file(), bytes);
  (void)live::read_runtime();
  (void)live::resolve_account();
  (void)live::daily_summary_already_sent("2026-03-02");
  orvik::fuzz::put(orvik::alert_settings_file(), bytes);
  (void)live::read_alert_settings();
  answers([&] { (void)live::email_is_verified("investor@example.com"); });
  orvik::fuzz::put(orvik::bot_control_file(), bytes);
  answers([&] {
    (void)live::user_controls::entries_paused();
    (void)live::user_controls::flatten_requested();
    (void)live::user_controls::flatten_request_info();
    (void)live::user_controls::summary_line();
  });
  return 0;
}
