#include "orvik_trader/app/support/support_file.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <fstream>
#include <map>

#include "orvik_trader/env.h"
#include "orvik_trader/files.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "support/data_folder.h"

namespace orvik::app {
namespace {

// Every member of a ZIP file by name, read back through libzip.
std::map<std::string, std::string> unzip(const fs::path& path, std::vector<std::string>* order = nullptr) {
  int err = 0;
  zip_t* za = zip_open(path.string().c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) throw std::runtime_error("cannot open " + path.string());
  std::map<std::string, std::string> out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
    if (order) order->push_back(st.name);
  }
  zip_close(za);
  return out;
}

std::string home() { return platform::home_dir().filename().string(); }

TEST(SupportRedaction, Cases) {
  const std::string h = home();
  ASSERT_GE(h.size(), 2u);
  struct Case {
    std::string in;
    bool json;
    std::string out;
  };
  const std::vector<Case> cases{
      {"acct DU1234567 ok", false, "acct DU***567 ok"},
      {"U12345678.", false, "U***678."},
      {"U1234 and XU1234567", false, "U1234 and XU1234567"},
      {"DUX12345;FA123456", false, "DUX***345;FA***456"},
      {"pinned du1234567 (typed)", false, "pinned du***567 (typed)"},
      {R"({"m": "line\nDU1234567"})", true, R"({"m": "line\nDU***567"})"},
      {R"({"m": "\u00e9U7654321"})", true, R"({"m": "\u00e9U***321"})"},
      {R"(C:\Users\Ann Smith\Desktop)", false, R"(C:\Users\<user>\Desktop)"},
      {R"({"p": "C:\\Users\\ann\\x"})", true, R"({"p": "C:\\Users\\<user>\\x"})"},
      {"mail 'ann.smith+x@example.co.uk' now", false, "mail '<e-mail>' now"},
      {R"({"m": "to:\nbob@mail.example.com"})", true, R"({"m": "to:\n<e-mail>"})"},
      {"no address here: a@b or x@y.1", false, "no address here: a@b or x@y.1"},
      {"/home/" + h + "/x and /home/" + h, false, "/home/<user>/x and /home/<user>"},
      {"/home/" + h + "x/y", false, "/home/" + h + "x/y"},
      {"GET https://fmp.example/api?symbol=AAPL&apikey=Zk39xQ&limit=5", false,
       "GET https://fmp.example/api?symbol=AAPL&apikey=<secret>&limit=5"},
      {"url ...?token=abc.def-ghi end", false, "url ...?token=<secret> end"},
      {"FMP_API_KEY=plainkey123", false, "FMP_API_KEY=<secret>"},
      {"SMTP_PASSWORD: 'hunter2'", false, "SMTP_PASSWORD: '<secret>'"},
      {"Authorization: Bearer eyJhbGciOi.payload.sig", false, "Authorization: <secret>"},
      {"sent with bearer eyJabc.def", false, "sent with bearer <secret>"},
      {R"({"session_token": "s3ss10n", "n": 1})", true, R"({"session_token": "<secret>", "n": 1})"},
      {R"({"m": "hdr {\"X-Api-Key\": \"k-123\"}"})", true, R"({"m": "hdr {\"X-Api-Key\": \"<secret>\"}"})"},
      {"the stop order for AAPL at 101.5", false, "the stop order for AAPL at 101.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in, c.json), c.out) << c.in;
}

TEST(SupportRedaction, KnownAccountsAreMaskedWhereverTheyStand) {
  const std::set<std::string> known{"U2222222"};
  EXPECT_EQ(redact("acctU2222222pos and Xu2222222 and U2222222", false, known),
            "acctU***222pos and Xu***222 and U***222");
  EXPECT_EQ(redact("XU1234567", false, known), "XU1234567");
}

TEST(SupportFileNames, DefaultNameAndFolder) {
  using namespace std::chrono;
  // 2026-03-02 20:41 UTC is 15:41 in New York.
  const SysTime t = date::sys_days{date::year{2026} / 3 / 2} + hours(20) + minutes(41);
  EXPECT_EQ(default_bundle_name(t), "OrvikTrader-support-2026-03-02-1541.zip");
  EXPECT_TRUE(fs::is_directory(default_bundle_dir()));
}

class E2ESupportFile : public orvik::test::DataFolderTest {
 protected:
  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path week(const char* name) { return weeks_dir() / name; }
};

TEST_F(E2ESupportFile, EveryRedactionHoldsInTheFinishedZip) {
  const std::string h = home();
  const std::vector<std::string> secrets{"Zk39xQ", "abcTOKEN987", "s3ss10nvalue", "hunter2pw", "eyJhbGciOiJIUzI1NiJ9",
                                         "DU1234567", "du7654321", "U2222222", "ann.smith@example.com",
                                         "Ann Smith", h + "/"};
  put(logs_dir() / "OrvikTraderRun-2026-03-02.log",
      "[09:30:01 ET 0001] GET https://fmp.example/api/v3/profile/AAPL?apikey=Zk39xQ\n"
      "[09:30:02 ET 0002] relay token=abcTOKEN987 ok\n"
      "[09:30:03 ET 0003] Set-Cookie: sessionid=s3ss10nvalue; Path=/\n"
      "[09:30:04 ET 0004] smtp login user=ann password=hunter2pw failed\n"
      "[09:30:05 ET 0005] Authorization: Bearer eyJhbGciOiJIUzI1NiJ9\n"
      "[09:30:06 ET 0006] connected to DU1234567; typed pin du7654321\n"
      "[09:30:07 ET 0007] report saved as acctU2222222_positions.csv\n"
      "[09:30:08 ET 0008] mail to ann.smith@example.com from C:\\Users\\Ann Smith\\AppData\n"
      "[09:30:09 ET 0009] data folder /home/" + h + "/.local/share/OrvikTrader\n");
  put(alert_runtime_file(), R"({"last_account": "U2222222", "to": "ann.smith@example.com", "api_token": "abcTOKEN987"})");
  put(env_file(), "IBKR_ACCOUNT=U2222222\nSMTP_PASSWORD=hunter2pw\n");
  put(trade_ledger_file(), "{\"exec_id\": \"e1\"}\n");
  put(week("March 2, 2026 week V1.3") / "05_state" / "live" / "gui_events.jsonl",
      R"({"message": "stop for DU1234567\nat C:\\Users\\Ann Smith\\x", "token": "abcTOKEN987"})" "\n");
  put(week("March 2, 2026 week V1.3") / "05_state" / "prices.bin", "not taken");
  put(week("March 2, 2026 week V1.3") / "Tickers.txt", "AAPL\n");
  put(week("February 23, 2026 week V1.3") / "weekly_build_meta.json", "{}");
  put(week("February 16, 2026 week V1.3") / "weekly_build_meta.json", "{}");

  const json diag{{"version", "1.0"}, {"account", "U2222222"}, {"home", "/home/" + h + "/x"}};
  BundleResult r = build_bundle(scratch() / "out" / "support", diag);
  EXPECT_EQ(r.path, scratch() / "out" / "support.zip");
  EXPECT_TRUE(r.problems.empty());
  EXPECT_FALSE(fs::exists(scratch() / "out" / "support.zip.part"));
  EXPECT_EQ(r.bytes, fs::file_size(r.path));

  std::vector<std::string> order;
  auto files = unzip(r.path, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"diag.json", "logs/OrvikTraderRun-2026-03-02.log",
                                             "state/alert_runtime.json",
                                             "weeks/March 2, 2026 week V1.3/Tickers.txt",
                                             "weeks/March 2, 2026 week V1.3/05_state/live/gui_events.jsonl",
                                             "weeks/February 23, 2026 week V1.3/weekly_build_meta.json",
                                             "README.txt"}));
  // Every entry written is counted, the README too.
  EXPECT_EQ(r.files, static_cast<int>(order.size()));
  EXPECT_FALSE(r.positions);
  for (const auto& [name, text] : files) {
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << name << " keeps " << s << ":\n" << text;
  }
  const std::string& log = files["logs/OrvikTraderRun-2026-03-02.log"];
  EXPECT_NE(log.find("connected to DU***567; typed pin du***321"), std::string::npos) << log;
  EXPECT_NE(log.find("acctU***222_positions.csv"), std::string::npos) << log;
  EXPECT_NE(log.find("C:\\Users\\<user>\\AppData"), std::string::npos) << log;
  const std::string& readme = files["README.txt"];
  EXPECT_NE(readme.find("Files (6):\n  diag.json\n"), std::string::npos) << readme;
  // No position-state file inside, and the README does not promise one.
  EXPECT_EQ(readme.find("These show your positions"), std::string::npos) << readme;
  EXPECT_NE(readme.find("The bot has recorded no positions yet, so none are in it."), std::string::npos) << readme;
  EXPECT_NE(readme.find("NOT inside: settings file (orvik.env), alert settings, billing records, trade ledger, "
                        "price caches.\n"),
            std::string::npos);
  EXPECT_TRUE(readme.ends_with("README.txt") == false && readme.ends_with("\n\n"));
}

class E2ESupportFileSize : public E2ESupportFile {
 protected:
  void SetUp() override {
    E2ESupportFile::SetUp();
    line_.assign(1023, 'x');
    line_ += '\n';
    fs::create_directories(logs_dir());
  }
  void log_of(const std::string& name, std::size_t kib) {
    std::ofstream out(logs_dir() / name, std::ios::binary);
    for (std::size_t i = 0; i < kib; ++i) out << line_;
  }
  std::string line_;
};

TEST_F(E2ESupportFileSize, ALogOverTheFileLimitKeepsItsLastPartFromAWholeLine) {
  {
    // Two bytes in front put the cut in the middle of a line.
    std::ofstream out(logs_dir() / "big.log", std::ios::binary);
    out << "ab";
    for (std::size_t i = 0; i < 12 * 1024; ++i) out << line_;
  }
  BundleResult r = build_bundle(scratch() / "support.txt");
  EXPECT_EQ(r.path, scratch() / "support.txt.zip");
  auto files = unzip(r.path);
  const std::string& cut = files["logs/big.log"];
  EXPECT_TRUE(cut.starts_with("[only the last 8 MB of 12 MB]\n" + line_)) << cut.substr(0, 80);
  EXPECT_LE(cut.size(), MAX_FILE_BYTES + 64);
  EXPECT_NE(files["README.txt"].find("Files (1):\n  logs/big.log  (only the last 8 MB of 12 MB)\n"), std::string::npos)
      << files["README.txt"];
}

TEST_F(E2ESupportFileSize, MembersStopAtTheTotalLimitAndTheReadmeIsStillWritten) {
  // Five logs of 1 MiB under a 3 MiB cap: three are written whole, two are left out.
  for (int i = 1; i <= 5; ++i) log_of("run-" + std::to_string(i) + ".log", 1024);
  BundleResult r = build_bundle(scratch() / "support.zip", std::nullopt, BUNDLE_DAYS, 3 * 1024 * 1024);
  auto files = unzip(r.path);
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(files["logs/run-3.log"].size(), 1024u * 1024u);
  EXPECT_EQ(r.files, 4);
  EXPECT_EQ(r.problems, (std::vector<std::string>{
                            "logs/run-4.log: left out (the support file reached its size limit)",
                            "logs/run-5.log: left out (the support file reached its size limit)"}));
  EXPECT_NE(files["README.txt"].find("Problems:\n  logs/run-4.log: left out"), std::string::npos);
}

TEST_F(E2ESupportFile, OldEmptyOrUnreadableSourcesAndNoWeeks) {
  put(logs_dir() / "new.log", "x\n");
  put(logs_dir() / "empty.log", "");
  put(logs_dir() / "old.log", "x\n");
  put(logs_dir() / "notes.txt", "x\n");
  fs::last_write_time(logs_dir() / "old.log", fs::file_time_type::clock::now() - std::chrono::hours(24 * 15));
  put(bot_control_file(), "{}");
  put(data_root() / "updates" / "pending.json", "{}");
  auto members = bundle_members();
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.first);
  EXPECT_EQ(names, (std::vector<std::string>{"logs/new.log", "state/bot_control.json", "updates/pending.json"}));
  BundleResult r = build_bundle(scratch() / "s.ZIP");
  EXPECT_EQ(r.path, scratch() / "s.ZIP");
  EXPECT_EQ(unzip(r.path).size(), 4u);
}

TEST_F(E2ESupportFile, AFailedWriteLeavesNoTarget) {
  put(scratch() / "blocker", "a file where the folder should be");
  EXPECT_ANY_THROW(build_bundle(scratch() / "blocker" / "support.zip"));
  EXPECT_FALSE(fs::exists(scratch() / "blocker" / "support.zip.part"));
}

TEST_F(E2ESupportFile, TheReadmeSaysWhoMadeItAndASecondSaveKeepsTheFirst) {
  const fs::path wanted = scratch() / "OrvikTrader-support-2026-03-02-1405.zip";
  const BundleResult first = build_bundle(unused_bundle_path(wanted), std::nullopt, BUNDLE_DAYS, MAX_TOTAL_BYTES,
                                          BundleMaker::Runner);
  EXPECT_EQ(first.path, wanted);
  EXPECT_NE(unzip(first.path)["README.txt"].find("It was made on this PC by 'OrvikTraderRun --support-bundle'."),
            std::string::npos);
  const BundleResult second = build_bundle(unused_bundle_path(wanted));
  EXPECT_EQ(second.path, scratch() / "OrvikTrader-support-2026-03-02-1405-2.zip");
  EXPECT_TRUE(fs::exists(first.path));
  EXPECT_NE(unzip(second.path)["README.txt"].find("when 'Save logs for support' was pressed"), std::string::npos);
  EXPECT_EQ(unused_bundle_path(wanted), scratch() / "OrvikTrader-support-2026-03-02-1405-3.zip");
}

}  // namespace
}  // namespace orvik::app
