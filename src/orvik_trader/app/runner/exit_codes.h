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

// The loop could not take its single-instance lock at all (its folder or file unusable), so
// it cannot know whether another loop is trading the account; it refuses to run rather than
// risk two loops submitting the same orders. A restart would meet the same fault.
inline constexpr int EXIT_LOOP_GUARD_UNAVAILABLE = 5;

}  // namespace orvik::app::runner
