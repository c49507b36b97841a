// The fault week with the runner's loop in a child process that is killed (SIGKILL) at
// random points and started afresh on the same data folder, as a machine that loses power
// and reboots would do. The simulator and the market stay in this process: the child's
// clock asks this process for every sleep, so the simulated week goes on across kills.
//
// A kill lands at a random time of the week (mostly in a trading day's working hours) and a
// random part of twenty milliseconds after the child's sleep there ended, so it hits the
// child at work (mid-write, mid-order) and not only while it waits. After every kill every state file must read;
// every evening the broker and the book must show the week's promises.
//
// ORVIK_KILLS=n sets the kills per week (a small sample by default); ORVIK_KILL_SEED=s the
// first seed of the random kill points.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <random>

#include "app/runner/fault_week_fixture.h"

namespace orvik::app::runner {
namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// One line each way: "sleep <nanoseconds>" from the child, "<UTC nanoseconds>" back.
bool write_line(int fd, const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

class E2EKillWeek : public FaultWeekE2E {
 protected:
  struct Child {
    pid_t pid = -1;
    int requests = -1;  // the child's sleeps arrive here
    int replies = -1;   // and their ends go back here
  };

  // The loop from the simulator's present time to `stop`, in a child process.
  Child spawn(SysTime stop) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      const int out = up[1], in = down[0];
      tied->remote = [out, in](Seconds d) -> SysTime {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        if (!write_line(out, "sleep " + std::to_string(ns))) ::_exit(7);
        const auto reply = read_line(in);
        if (!reply) ::_exit(7);
        return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(std::stoll(*reply))));
      };
      after_cycle = nullptr;
      mailing = true;
      int code = 0;
      try {
        code = run_loop_until(stop);
      } catch (...) {
        code = 3;
      }
      // As the program's exit does: the queued alerts go out before the process ends.
      live::flush_pending(600);
      ::_exit(code);
    }
    ::close(up[1]);
    ::close(down[0]);
    return Child{pid, up[0], down[1]};
  }

  // Serves the child's sleeps until it ends by itself (its exit status) or, at the first
  // sleep that reaches `kill_at` plus `delay_us` of real time, is killed (none).
  std::optional<int> serve(Child& c, std::optional<SysTime> kill_at, int delay_us) {
    std::optional<int> ended;
    for (;;) {
      const auto request = read_line(c.requests);
      if (!request) break;  // the child ended
      const long long ns = std::stoll(request->substr(6));
      tied->advance_market(std::chrono::duration_cast<Seconds>(std::chrono::nanoseconds(ns)));
      check_evening();
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.utc_now().time_since_epoch());
      const int connections = sim().connections_accepted();
      const std::size_t read = sim().messages_read();
      if (!write_line(c.replies, std::to_string(now.count()))) break;
      ++sleeps;
      if (kill_at && clock.utc_now() >= *kill_at) {
        ::usleep(static_cast<useconds_t>(delay_us));
        ::kill(c.pid, SIGKILL);
        // At work when killed: it had reached the broker since its sleep ended.
        if (sim().connections_accepted() > connections || sim().messages_read() > read) ++kills_at_work;
        break;
      }
    }
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    ::close(c.requests);
    ::close(c.replies);
    if (WIFEXITED(status)) ended = WEXITSTATUS(status);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills;
      kill_times.push_back(weekday_hhmm(clock.utc_now()));
      for (const std::string& f : state_file_faults(data())) after_kill_faults.push_back(f);
      // The book and the risk state (with its queue of cancels to confirm) are never lost:
      // what the killed process found, the next one finds, whole.
      for (const fs::path& p : {config.paths.state_path, config.paths.risk_state_path})
        if (had_at_spawn.count(p) && !fs::exists(p)) after_kill_faults.push_back("lost by a kill: " + p.string());
      try {
        live::load_v13_state(config.paths.state_path, clock);
        live::load_risk_state(config.paths.risk_state_path, clock);
      } catch (const std::exception& e) {
        after_kill_faults.push_back(std::string("state unreadable after a kill: ") + e.what());
      }
    } else if (WIFSIGNALED(status)) {
      ended = 128 + WTERMSIG(status);
    }
    return ended;
  }

  // Each evening once, when the week's clock passes 20:55 (the day done, the evening wake
  // not yet begun).
  void check_evening() {
    const live::Date today = eastern_date(clock.utc_now());
    if (now_of_day() < hms(20, 55) || checked.count(iso_date(today))) return;
    checked.insert(iso_date(today));
    const std::vector<std::string> f = evening_faults();
    if (!f.empty()) evening[iso_date(today)] = f;
  }

  // Random kill times of the week: three in four in a trading day's working hours (08:55 to
  // 16:45, where orders and state writes happen), the rest anywhere from Monday's wake on.
  static std::vector<SysTime> kill_times_for(int n, std::mt19937& rng) {
    const SysTime wake = eastern_at(2026, 11, 23, 9, 0);
    const SysTime end = eastern_at(2026, 11, 28, 20, 0);
    const std::vector<live::Date> days = week_days();
    std::uniform_int_distribution<int> day(0, static_cast<int>(days.size()) - 1);
    std::uniform_int_distribution<int> working_second(hms(8, 55), hms(16, 45));
    std::uniform_int_distribution<long> any_second(0, std::chrono::duration_cast<std::chrono::seconds>(end - wake).count());
    std::uniform_int_distribution<int> quarter(0, 3);
    std::vector<SysTime> out;
    for (int i = 0; i < n; ++i) {
      if (quarter(rng) != 0) {
        const live::Date d = days[static_cast<std::size_t>(day(rng))];
        out.push_back(from_eastern(date::local_days{d} + std::chrono::seconds(working_second(rng))));
      } else {
        out.push_back(wake + std::chrono::seconds(any_second(rng)));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The week from Monday's wake to Friday night with `kills_wanted` kills at random points.
  void run_week_with_kills(int kills_wanted, unsigned seed) {
    const SysTime stop = eastern_at(2026, 11, 28, 21, 0);
    std::mt19937 rng(seed);
    const std::vector<SysTime> at = kill_times_for(kills_wanted, rng);
    std::uniform_int_distribution<int> delay(0, 20000);
    // This process only serves the market; the children are the ones that alert.
    live::flush_pending(600);
    mailing = false;
    for (int restarts = 0; restarts < kills_wanted + 20; ++restarts) {
      // Every mail of the last child served to its end: the next child's mail starts here,
      // and no fork happens while the server's thread is inside a session.
      smtp->await_quiet();
      const std::size_t mail_from = smtp->messages().size();
      had_at_spawn.clear();
      for (const fs::path& p : {config.paths.state_path, config.paths.risk_state_path})
        if (fs::exists(p)) had_at_spawn.insert(p);
      Child c = spawn(stop);
      const auto kill_at = kills < kills_wanted ? std::optional<SysTime>(at[static_cast<std::size_t>(kills)]) : std::nullopt;
      const std::optional<int> ended = serve(c, kill_at, delay(rng));
      smtp->await_quiet();
      const std::size_t mail_to = smtp->messages().size();
      process_mail.push_back(mails(mail_from, mail_to));
      mail_parts += (mail_to - mail_from) - process_mail.back().size();
      if (ended) {
        exits.push_back(*ended);
        if (*ended == 0 && clock.utc_now() >= stop) return;
      }
    }
    ADD_FAILURE() << "the week did not reach its end";
  }

  long sleeps = 0;
  std::vector<std::string> kill_times;  // the week's clock at each kill, "Tue 15:55"
  int kills = 0;
  int kills_at_work = 0;
  std::vector<int> exits;
  std::set<std::string> checked;
  std::map<std::string, std::vector<std::string>> evening;
  std::vector<std::string> after_kill_faults;
  std::set<fs::path> had_at_spawn;  // the state files there when the child started
  std::vector<std::vector<Mailed>> process_mail;  // each child's whole mails
  std::size_t mail_parts = 0;                      // mails a kill cut off
};

TEST_F(E2EKillWeek, TheWeekSurvivesKillsAtRandomPoints) {
  const int wanted = env_int("ORVIK_KILLS", 6);
  const unsigned seed = static_cast<unsigned>(env_int("ORVIK_KILL_SEED", 26));
  run_week_with_kills(wanted, seed);

  std::printf("kill week (seed %u): %d kills survived (%d while talking to the broker), %ld sleeps served; kills at %s\n",
              seed, kills, kills_at_work, sleeps, ::testing::PrintToString(kill_times).c_str());
  // Each child mailed each alert episode once (the next child may mail it again).
  std::vector<std::string> repeats;
  std::size_t mailed = 0, episodes = 0;
  for (std::size_t i = 0; i < process_mail.size(); ++i) {
    mailed += process_mail[i].size();
    for (const std::string& f : mail_faults(process_mail[i], &episodes))
      repeats.push_back(fmt::format("child {}: {}", i + 1, f));
  }
  std::printf("alert mail (kill week): %zu mails received, %zu episodes, %zu processes (%zu mails cut off by a kill)\n",
              mailed, episodes, process_mail.size(), mail_parts);
  EXPECT_THAT(repeats, ElementsAre());
  EXPECT_EQ(kills, wanted);
  EXPECT_THAT(exits, ::testing::Each(0)) << "a child ended other than by the week's end or a kill";
  EXPECT_THAT(after_kill_faults, ElementsAre());
  for (const char* day : {"2026-11-23", "2026-11-24", "2026-11-25", "2026-11-26", "2026-11-27"}) {
    SCOPED_TRACE(day);
    EXPECT_TRUE(checked.count(day));
    EXPECT_THAT(evening[day], ElementsAre());
  }
  // The week still did what the market asked of it.
  EXPECT_EQ(sim().position("DU111", "EXA"), 0);
  EXPECT_EQ(sim().position("DU111", "HLD"), 100);
  EXPECT_EQ(sim().position("DU111", "AAA"), 0);
}

}  // namespace
}  // namespace orvik::app::runner
