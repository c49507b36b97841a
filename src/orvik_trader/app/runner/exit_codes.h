#pragma once
// Exit statuses of OrvikTraderRun that another program acts on. The window's supervisor
// restarts a loop that ended on its own; these tell it when a restart would be wrong.
//
// Taken elsewhere: 0 (done), 1 (failed), 2 (usage error, a refused start), 3 (an update
// install failed and the previous build was restored).
namespace orvik::app::runner {

// The loop, or a one-shot that can transmit, found the data folder's single-instance lock
// held: another run of the same data folder and state subfolder (a loop watching the
// account, or a one-shot sending orders) holds it. Nothing went wrong; starting this one
// again would only meet the same lock while that run lasts.
inline constexpr int EXIT_LOOP_ALREADY_RUNNING = 4;

// The loop (or a one-shot that can transmit) could not take its single-instance lock at all (its folder or file unusable), so
// it cannot know whether another loop is trading the account; it refuses to run rather than
// risk two loops submitting the same orders. A restart would meet the same fault.
inline constexpr int EXIT_LOOP_GUARD_UNAVAILABLE = 5;

// The exit codes as --help lists them.
inline constexpr const char* RUNNER_EXIT_CODES_HELP =
    "Exit codes:\n"
    "  0  done\n"
    "  1  the command could not do its job (the reason is on standard error, the details in\n"
    "     logs/runner-YYYY-MM-DD.log of the data folder); --stop-check-now: a position the bot\n"
    "     manages was left without a confirmed stop, or a stop placed could not be recorded;\n"
    "     --run-now: orders were sent that the book could not record; --run-now /\n"
    "     --stop-check-now: stopped by Ctrl-C or a signal after the step under way\n"
    "  2  usage error; a start refused (second deployment without its settings file or\n"
    "     --materials-readonly); --check-update-now: no update URL in this build;\n"
    "     --apply-update: the staged build is incomplete; --rollback-update: no previous build\n"
    "  3  --apply-update / --rollback-update: the install failed and the previous build was restored\n"
    "  4  --loop, and a one-shot with --send: another run (a loop, or a one-shot sending orders)\n"
    "     holds this data folder; --apply-update / --rollback-update:\n"
    "     refused (not an Orvik Trader installation, not a staged build of this data folder, or not\n"
    "     now: the bot is running or it is trading hours)\n"
    "  5  --loop, and a one-shot with --send: the single-instance guard of the data folder could\n"
    "     not be taken\n";

}  // namespace orvik::app::runner
