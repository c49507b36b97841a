// A stand-in for the runner in the window's supervision tests: it prints its arguments and
// a line on each stream, then exits with the code after "--exit-code" (0 without one), or
// with "--wait" stays until it is stopped; "--wait-in-loop" stays only when "--loop" is
// among the arguments too (a loop that runs, one-shots that end). "--term-takes S": asked to
// stop (SIGTERM), it takes S seconds for its clean exit and ends with 0, as the runner does
// while it flushes its e-mails.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
volatile sig_atomic_t terminated = 0;
extern "C" void on_term(int) { terminated = 1; }
}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  int term_takes = -1;
  bool wait = false;
  bool wait_in_loop = false;
  bool loop = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wait-in-loop") == 0) wait_in_loop = true;
    if (std::strcmp(argv[i], "--loop") == 0) loop = true;
    std::printf("arg: %s\n", argv[i]);
    if (std::strcmp(argv[i], "--exit-code") == 0 && i + 1 < argc) code = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--wait") == 0) wait = true;
    if (std::strcmp(argv[i], "--term-takes") == 0 && i + 1 < argc) term_takes = std::atoi(argv[i + 1]);
  }
  if (term_takes >= 0) ::signal(SIGTERM, on_term);
  if (wait_in_loop && loop) wait = true;
  std::printf("stub runner on stdout   \n");
  std::fflush(stdout);
  std::fprintf(stderr, "stub runner on stderr\n");
  std::fflush(stderr);
  while (wait && !terminated) ::pause();
  if (terminated) {
    ::sleep(static_cast<unsigned>(term_takes));
    std::printf("stub runner stopped cleanly\n");
    std::fflush(stdout);
    return 0;
  }
  return code;
}
