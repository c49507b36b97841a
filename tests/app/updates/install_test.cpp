#include "orvik_trader/app/updates/install.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/updates/update_fixtures.h"
#include "orvik_trader/files.h"
#include "orvik_trader/platform/platform.h"

namespace orvik::app::updates {
namespace {

using namespace ::testing;
using namespace fixtures;
using materials::fixtures::raw_zip;
using materials::fixtures::read_text;
using materials::fixtures::write_text;

SysTime eastern(int y, unsigned m, unsigned d, int hh, int mm) {
  return from_eastern(date::local_days(date::year{y} / m / d) + std::chrono::hours(hh) +
                      std::chrono::minutes(mm));
}

// Reads what a process writes into the FIFO until `lines` lines have come, waiting up to
// 30 s for each piece. Opened for reading and writing, so the open never waits for the
// writer and a writer that never comes ends in the time-out.
std::string read_fifo(const fs::path& fifo, std::size_t lines) {
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  if (fd < 0) return "<cannot open>";
  std::string out;
  char buf[4096];
  while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < lines) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class E2EUpdateInstall : public UpdateServiceTest {
 protected:
  void SetUp() override {
    UpdateServiceTest::SetUp();
    env_unset("ORVIK_UPDATE_APPLY_ANYTIME");
    install_ = scratch() / "apps" / "OrvikTrader";
    for (const auto& e : build_entries("0.2.10")) write_text(install_ / e.name, e.data);
    fs::permissions(install_ / "OrvikTraderRun", fs::perms::owner_exec, fs::perm_options::add);
    write_text(install_ / "unins000.dat", "uninstaller data");
    context_.packaged = true;
    context_.install_dir = install_;
    context_.current_version = "0.2.10";
    context_.clock = &clock_;
  }
  // Stages `entries` as 0.2.11 through the service.
  fs::path stage(const std::vector<ZipEntry>& entries) {
    const std::string zip = raw_zip(entries);
    publish(manifest_json("0.2.11", zip), zip);
    CheckOptions o;
    o.force = true;
    o.current_version = "0.2.10";
    o.clock = &clock_;
    const CheckResult r = on_wake({}, o);
    EXPECT_EQ(r.error, "");
    return r.staged;
  }
  Status status() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }

 public:
  fs::path scratch_dir() const { return scratch(); }

  fs::path install_;
  // A Saturday noon: outside trading hours.
  SimulatedClock clock_{eastern(2026, 3, 7, 12, 0)};
  InstallContext context_;
  std::vector<std::string> lines;
};

TEST_F(E2EUpdateInstall, AGoodUpdateIsInstalledFromACopyOfItsInstallerAndRolledBack) {
  const fs::path fifo = scratch() / "installer.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path staged =
      stage(build_entries("0.2.11", "", "printf '%s\\n' \"$0\" \"$@\" \"$(pwd)\" > '" + fifo.string() + "'\n"));
  ASSERT_FALSE(staged.empty());

  // The window starts the installer and must exit.
  ASSERT_TRUE(apply_pending_if_any(status(), context_));
  const std::string said = read_fifo(fifo, 9);
  std::vector<std::string> argv;
  for (std::size_t at = 0, nl; (nl = said.find('\n', at)) != std::string::npos; at = nl + 1) {
    argv.push_back(said.substr(at, nl - at));
  }
  ASSERT_EQ(argv.size(), 9u) << said;
  EXPECT_EQ(fs::path(argv[0]).parent_path(), updates_dir() / "installer");
  EXPECT_THAT(std::vector<std::string>(argv.begin() + 1, argv.end() - 1),
              ElementsAre("--apply-update", "--install-dir", install_.string(), "--staged-dir",
                          staged.string(), "--relaunch", (install_ / "OrvikTrader").string()));
  EXPECT_EQ(argv.back(), (updates_dir() / "installer").string());

  // The installer's work.
  ASSERT_EQ(apply_update(install_, staged, "", 0, status(), context_), APPLY_OK);
  EXPECT_EQ(read_text(install_ / "OrvikTrader"), "#!/bin/sh\necho OrvikTrader 0.2.11\n");
  EXPECT_EQ(read_text(install_ / "unins000.dat"), "uninstaller data");
  EXPECT_FALSE(fs::exists(install_ / STAGE_MARKER));
  const fs::path previous = previous_dir(install_);
  EXPECT_EQ(read_text(previous / "OrvikTrader"), "#!/bin/sh\necho OrvikTrader 0.2.10\n");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(pending_file()));
  const auto info = last_update_info("0.2.11");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->from_version, "0.2.10");
  EXPECT_EQ(info->to_version, "0.2.11");
  const json rec = parse_json(read_file_or_throw(last_applied_file()));
  EXPECT_EQ(rec["previous"], previous.string());

  ASSERT_EQ(rollback(install_, "", status(), context_, 0), APPLY_OK);
  EXPECT_EQ(read_text(install_ / "OrvikTrader"), "#!/bin/sh\necho OrvikTrader 0.2.10\n");
  EXPECT_EQ(read_text(install_ / "unins000.dat"), "uninstaller data");
  EXPECT_EQ(read_text(install_.parent_path() / "OrvikTrader.broken" / "OrvikTrader"),
            "#!/bin/sh\necho OrvikTrader 0.2.11\n");
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_FALSE(last_update_info("0.2.10"));

  // Nothing left to roll back to: nothing changes.
  const auto before = snapshot(install_);
  EXPECT_EQ(rollback(install_, "", status(), context_, 0), APPLY_NOTHING);
  EXPECT_EQ(snapshot(install_), before);
  EXPECT_THAT(lines, Contains("rollback: no previous build available"));
}

TEST_F(E2EUpdateInstall, AFailedInstallPutsThePreviousBuildBack) {
  // The stage brings a file that the install folder keeps in place: the move fails.
  auto entries = build_entries("0.2.11");
  entries.push_back({"unins000.dat", "clash"});
  const fs::path staged = stage(entries);
  const auto before = snapshot(install_);
  EXPECT_EQ(apply_update(install_, staged, "", 0, status(), context_), APPLY_RESTORED);
  EXPECT_EQ(snapshot(install_), before);
  EXPECT_TRUE(fs::exists(pending_file()));
  EXPECT_THAT(lines, Contains(StartsWith("apply-update FAILED (")));
  // The stage stays whole, marker and all: the next launch tries the install again.
  EXPECT_TRUE(fs::exists(staged / STAGE_MARKER));
  EXPECT_EQ(stage_is_complete(staged), std::optional<bool>(true));
  lines.clear();
  EXPECT_TRUE(apply_pending_if_any(status(), context_)) << PrintToString(lines);
  EXPECT_THAT(lines, Not(Contains(HasSubstr("incomplete"))));
  EXPECT_THAT(lines, Contains(StartsWith("UPDATE: applying 0.2.11")));
}

// Launches that must not install, and what each leaves of the staged update.
struct NoLaunch {
  const char* name;
  std::function<void(E2EUpdateInstall&, InstallContext&, const fs::path& staged)> arrange;
  bool pending_kept;
  const char* said;  // "" for nothing
};

class E2EUpdateNoLaunch : public E2EUpdateInstall, public WithParamInterface<NoLaunch> {};

TEST_P(E2EUpdateNoLaunch, NothingIsInstalled) {
  const fs::path staged = stage(build_entries("0.2.11"));
  ASSERT_FALSE(staged.empty());
  InstallContext c = context_;
  GetParam().arrange(*this, c, staged);
  const auto before = snapshot(install_);
  EXPECT_FALSE(apply_pending_if_any(status(), c));
  EXPECT_EQ(snapshot(install_), before);
  EXPECT_EQ(fs::exists(pending_file()), GetParam().pending_kept);
  EXPECT_FALSE(fs::exists(updates_dir() / "installer"));
  if (*GetParam().said) {
    EXPECT_THAT(lines, Contains(HasSubstr(GetParam().said)));
  } else {
    EXPECT_THAT(lines, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Launch, E2EUpdateNoLaunch,
    Values(
        NoLaunch{"Unpackaged", [](auto&, InstallContext& c, const fs::path&) { c.packaged = false; },
                 true, ""},
        NoLaunch{"PendingNamesTheCurrentVersion",
                 [](auto&, InstallContext& c, const fs::path&) { c.current_version = "0.2.11"; },
                 false, ""},
        NoLaunch{"AFileChangedSinceStaging",
                 [](auto&, InstallContext&, const fs::path& s) {
                   write_text(s / "OrvikTraderRun", "#!/bin/sh\necho evil\n");
                 },
                 false, "the downloaded 0.2.11 is incomplete -- discarded"},
        NoLaunch{"StageOutsideTheStagedFolder",
                 [](E2EUpdateInstall& t, InstallContext&, const fs::path& s) {
                   const fs::path elsewhere = t.scratch_dir() / "elsewhere";
                   fs::copy(s, elsewhere, fs::copy_options::recursive);
                   json p = parse_json(read_file_or_throw(pending_file()));
                   p["staged_dir"] = elsewhere.string();
                   write_file_atomic(pending_file(), dump_json(p));
                 },
                 false, "which is not a staged build of this data folder"},
        NoLaunch{"InsideTradingHours",
                 [](E2EUpdateInstall& t, InstallContext&, const fs::path&) {
                   t.clock_.set(eastern(2026, 3, 9, 19, 59));
                 },
                 true, "NOT applied now (inside trading hours (19:59 ET on a trading day))"},
        NoLaunch{"NotAnInstallation",
                 [](E2EUpdateInstall& t, InstallContext& c, const fs::path&) {
                   c.install_dir = t.scratch_dir() / "home";
                   write_text(c.install_dir / "notes.txt", "not programs");
                 },
                 true, "is not an Orvik Trader installation"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2EUpdateInstall, TheInstallerRefusesAStageOrFolderThatIsNotOurs) {
  const fs::path staged = stage(build_entries("0.2.11"));
  const fs::path copy = scratch() / "copy";
  fs::copy(staged, copy, fs::copy_options::recursive);
  const fs::path home = scratch() / "home";
  write_text(home / "notes.txt", "the investor's files");
  EXPECT_EQ(apply_update(install_, copy, "", 0, status(), context_), APPLY_REFUSED);
  EXPECT_EQ(apply_update(home, staged, "", 0, status(), context_), APPLY_REFUSED);
  EXPECT_EQ(read_text(home / "notes.txt"), "the investor's files");
  EXPECT_EQ(rollback(home, "", status(), context_, 0), APPLY_REFUSED);
}

TEST_F(E2EUpdateInstall, RollbackKeepsToTheSameHours) {
  const fs::path staged = stage(build_entries("0.2.11"));
  ASSERT_EQ(apply_update(install_, staged, "", 0, status(), context_), APPLY_OK);
  clock_.set(eastern(2026, 3, 9, 10, 0));
  const auto before = snapshot(install_);
  EXPECT_EQ(rollback(install_, "", status(), context_, 0), APPLY_REFUSED);
  EXPECT_EQ(snapshot(install_), before);
  EXPECT_THAT(lines, Contains("rollback: not now (inside trading hours (10:00 ET on a trading day))"));
}

// ---- deferral

InstallContext at(bool packaged, Clock* clock) {
  InstallContext c;
  c.packaged = packaged;
  c.clock = clock;
  return c;
}

CheckResult result(bool checked, const std::string& version, const std::string& staged = "",
                   const std::string& error = "") {
  CheckResult r;
  r.checked = checked;
  r.version = version;
  r.staged = staged;
  r.error = error;
  return r;
}

class UpdateDeferral : public orvik::test::DataFolderTest {};

TEST_F(UpdateDeferral, TradingHoursLoopAndTheDevelopmentOverride) {
  struct Case {
    SysTime now;
    const char* reason;
  };
  for (const Case& c : {Case{eastern(2026, 3, 9, 19, 59), "inside trading hours (19:59 ET on a trading day)"},
                        Case{eastern(2026, 3, 9, 4, 0), "inside trading hours (04:00 ET on a trading day)"},
                        Case{eastern(2026, 3, 9, 20, 0), ""},
                        Case{eastern(2026, 3, 9, 3, 59), ""},
                        Case{eastern(2026, 3, 7, 12, 0), ""},     // Saturday
                        Case{eastern(2026, 1, 1, 12, 0), ""}}) {  // New Year's Day
    SimulatedClock clock(c.now);
    EXPECT_EQ(apply_deferred_reason(at(true, &clock)), c.reason)
        << iso_eastern(c.now);
  }
  SimulatedClock saturday(eastern(2026, 3, 7, 12, 0));
  {
    // A loop holds the data folder's own lock.
    fs::create_directories(loop_lock_file().parent_path());
    platform::SingleInstance loop(platform::LockFile{loop_lock_file()});
    ASSERT_TRUE(loop.held());
    EXPECT_EQ(apply_deferred_reason(at(true, &saturday)), "the trading engine is still running");
  }
  // A loop of the build being replaced holds only the named lock.
  platform::SingleInstance loop(loop_mutex_name());
  ASSERT_TRUE(loop.held());
  EXPECT_EQ(apply_deferred_reason(at(true, &saturday)),
            "the trading engine is still running");
  env_set("ORVIK_UPDATE_APPLY_ANYTIME", "1");
  EXPECT_EQ(apply_deferred_reason(at(false, &saturday)), "");
  // A packaged build does not take the development override.
  EXPECT_EQ(apply_deferred_reason(at(true, &saturday)),
            "the trading engine is still running");
}

// ---- the window's words

class ManualCheckSummary : public orvik::test::DataFolderTest {};

TEST_F(ManualCheckSummary, WordsEachOutcome) {
  write_file_atomic(pending_file(), "{\"version\": \"0.2.11\"}");
  const CheckResult staged = result(true, "0.2.11", "x");
  struct Case {
    CheckResult result;
    std::optional<std::string> reason;
    const char* starts;
    bool can_install;
  };
  for (const Case& c :
       {Case{result(false, "", "", "UpdateError: boom"), "",
             "Could not check for updates: UpdateError: boom. Nothing was changed", false},
        Case{CheckResult{}, "", "Updates are not available in this build.", false},
        Case{result(true, "0.2.10"), "", "You have the latest version (v0.2.10).", false},
        Case{result(true, "0.2.9"), "",
             "You have the latest version (v0.2.10). The newest published version is v0.2.9.", false},
        Case{staged, "the trading engine is still running",
             "Version 0.2.11 is downloaded and verified. To install it, after 8 PM", false},
        Case{staged, "inside trading hours (10:00 ET on a trading day)",
             "Version 0.2.11 is downloaded and verified. It installs after 8 PM", false},
        Case{staged, "", "Version 0.2.11 is downloaded and verified. Install it now?", true}}) {
    const auto [text, can] = manual_check_summary(c.result, "0.2.10", c.reason);
    EXPECT_THAT(text, StartsWith(c.starts));
    EXPECT_EQ(can, c.can_install) << text;
  }
  EXPECT_EQ(manual_check_summary(result(true, "0.2.10"), "0.2.10", "").first,
            "You have the latest version (v0.2.10).");
}

}  // namespace
}  // namespace orvik::app::updates
