#pragma once
// Exit statuses of OrvikTraderRun that another program acts on. The window's supervisor
// restarts a loop that ended on its own; these tell it when a restart would be wrong.
//
// Taken elsewhere: 0 (done), 1 (failed), 2 (usage error, a refused start), 3 (an update
// install failed and the previous build was restored).
namespace orvik::app::runner {

// The loop found its single-instance lock held: another loop of the same data folder and
// state subfolder is already watching the account. Nothing went wrong; starting this one
// again would only meet the same lock.
inline constexpr int EXIT_LOOP_ALREADY_RUNNING = 4;

}  // namespace orvik::app::runner
