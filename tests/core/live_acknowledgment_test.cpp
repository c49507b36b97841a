/*
 * Drives the interactive risk acknowledgment with scripted input and a simulated clock, then
 * checks the record it leaves in a per-test data folder. A full run asks for nine "yes" answers
 * and then the last four characters of the account; anything else must abort without touching the
 * file. The later tests write records directly, to see which message each kind of damage gives and
 * that an unusable file counts as no record.
 */
#include "orvik_trader/live_acknowledgment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orvik_trader/files.h"
#include "orvik_trader/paths.h"
#include "support/data_folder.h"

namespace orvik {
namespace {

class Acknowledgment : public test::DataFolderTest {
 protected:
  // Starts at 14:00 UTC on 2 March 2026, the time the full flow expects to find in
  // acknowledged_at.
  SimulatedClock clock{date::sys_days(date::year{2026} / 3 / 2) + std::chrono::hours(14)};
  std::vector<std::string> lines;
  std::ostringstream out;

  // Status lines are collected in lines and prompts go to out, so a test can tell the two apart.
  // The result is 0 when a record was written and 1 after an abort.
  int run(const std::optional<std::string>& account, const std::string& input) {
    std::istringstream in(input);
    return run_interactive_acknowledgment(
        account, clock, [this](std::string_view l) { lines.emplace_back(l); }, in, out);
  }
  static std::string yes9(const char* answer = "yes") {
    std::string s;
    for (int i = 0; i < 9; ++i) s += std::string(answer) + "\n";
    return s;
  }
  // Bypasses the prompts, so a test can store a record that the flow itself would not produce.
  void write_record(const json& r) {
    fs::create_directories(config_dir());
    std::ofstream(ack_path()) << r.dump();
  }
};

TEST(AckHashes, MatchTheRecordForm) {
  // Computed independently over the statement set.
  EXPECT_EQ(ack_text_hash(), "08da97ee0d6ca24b");
  EXPECT_EQ(ack_account_hash("00112233445566778899aabbccddeeff", " u1234567 "),
            "7c9cb0094d485af5d6723e0c0c931128");
  EXPECT_EQ(mask_account("u1234567"), "****4567");
  EXPECT_EQ(account_last4("u12"), "U12");
}

TEST_F(Acknowledgment, CompleteFlowWritesABoundRecord) {
  // Padding and upper case in an answer are accepted, so " YES " counts as yes.
  ASSERT_EQ(run("u1234567", yes9(" YES ") + "4567\n"), 0);
  auto record = load_record();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["account_last4"], "4567");
  EXPECT_EQ((*record)["version"], std::string(ACK_VERSION));
  EXPECT_EQ((*record)["acknowledged_at"], "2026-03-02T14:00:00.000000+00:00");
  EXPECT_EQ((*record)["account_salt"].get<std::string>().size(), 32u);
  // The full number must not be readable in the file; the record holds its last four characters
  // and a salted hash instead.
  EXPECT_EQ(read_file(ack_path()).text.find("1234567"), std::string::npos);
  // The flow was given a lower-case account, so this also shows that case does not matter when a
  // record is matched.
  EXPECT_EQ(record_valid_for_account("U1234567"), std::make_pair(true, std::string()));
  EXPECT_EQ(record_valid_for_account("U7654321"),
            std::make_pair(false, std::string("acknowledgment on file is for a different account "
                                              "(...4567), but the connected account ends ...4321")));
  EXPECT_EQ(lines.back(), "Live trading can now be enabled for THIS account (Go Live in the app).");
  EXPECT_NE(out.str().find("[9/9] I understand and accept (type 'yes'): "), std::string::npos);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Account on file: ****4567"), lines.end());
  // The record file is one object with an indent of 1.
  EXPECT_EQ(read_file(ack_path()).text.substr(0, 13), "{\n \"version\":");
}

TEST_F(Acknowledgment, AbortsWriteNothingAndKeepAnEarlierRecord) {
  // In turn: "y" instead of "yes", input that ends early, wrong last digits, no digits at all, a
  // paper account and an empty account.
  const std::pair<std::string, std::string> cases[] = {
      {"U1234567", "yes\ny\n"},
      {"U1234567", "yes\nyes\n"},  // input ends
      {"U1234567", yes9() + "4568\n"},
      {"U1234567", yes9()},
      {"DF123456", yes9() + "3456\n"},
      {"", yes9()},
  };
  for (const auto& [account, input] : cases) {
    lines.clear();
    EXPECT_EQ(run(account, input), 1) << account << " / " << input;
    EXPECT_EQ(lines.back().substr(0, 8), "ABORTED:");
    // The file is checked after each case, so a record written too early is caught at the case
    // that caused it.
    EXPECT_FALSE(fs::exists(ack_path()));
  }
  ASSERT_EQ(run("U1234567", yes9() + "4567\n"), 0);
  std::string before = read_file(ack_path()).text;
  EXPECT_EQ(run("U1234567", "no\n"), 1);
  // Aborting a renewal must leave the earlier acknowledgment in force, byte for byte.
  EXPECT_EQ(read_file(ack_path()).text, before);
}

TEST_F(Acknowledgment, PaperAccountAbortsAtOnce) {
  EXPECT_EQ(run("DU123", ""), 1);
  // A single line and no prompt show that the account is checked before any question is asked.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "ABORTED: the configured account is a PAPER account (DU/DF). The acknowledgment "
            "applies only to a live account. Nothing was recorded.");
  EXPECT_EQ(out.str(), "");
}

TEST_F(Acknowledgment, ChecksInOrder) {
  EXPECT_EQ(record_valid_for_account("U1").second, "no live risk acknowledgment on this machine");
  // Each broken record below is a copy of this one with its own kind of damage, so the message
  // points to a single check.
  json good = build_ack_record("U1234567", "00112233445566778899aabbccddeeff", clock.utc_now());

  json changed = good;
  changed["text_hash"] = "0000000000000000";
  write_record(changed);
  EXPECT_EQ(record_valid_for_account("U1234567").second,
            "the risk acknowledgment text changed - re-acknowledgment required");

  json partial = good;
  // The string "true" is not the boolean true and counts as missing, just like the item erased on
  // the next line; the message names both.
  partial["items"]["hypothetical"] = "true";
  partial["items"].erase("release");
  write_record(partial);
  EXPECT_EQ(record_valid_for_account("U1234567").second,
            "acknowledgment incomplete (missing: hypothetical, release...)");

  json unbound = good;
  // Without a salt the account hash cannot be tied to an account, so an empty salt is refused.
  unbound["account_salt"] = "";
  write_record(unbound);
  EXPECT_EQ(record_valid_for_account("U1234567").second,
            "acknowledgment record lacks the account binding - re-acknowledgment required");

  write_record(good);
  EXPECT_TRUE(record_valid_for_account(" u1234567").first);
}

TEST_F(Acknowledgment, UnusableFilesCountAsNoRecord) {
  // In turn: valid JSON that is not an object, text that does not parse, and an empty file.
  for (const char* text : {"[1, 2]", "{broken", ""}) {
    fs::create_directories(config_dir());
    std::ofstream(ack_path()) << text;
    EXPECT_FALSE(load_record()) << text;
    EXPECT_NE(read_ack_record().outcome, AckReadOutcome::Ok);
    EXPECT_FALSE(record_valid_for_account("U1").first);
  }
}

}  // namespace
}  // namespace orvik
