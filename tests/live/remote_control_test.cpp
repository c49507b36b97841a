// The pieces of remote STOP and START that need no mailbox: the command grammar, reading a
// received mail's header fields and sender, the IMAP replies, and the freeze file.
#include <gmock/gmock.h>

#include "live/alerts_fixture.h"
#include "orvik_trader/live/alerts/imap.h"
#include "orvik_trader/live/alerts/mail_headers.h"
#include "orvik_trader/live/alerts/remote_control.h"

namespace orvik::test {
namespace {

using namespace orvik::live;
namespace mh = orvik::live::mail_headers;

TEST(RemoteCommandGrammar, WholeSubjectMustBeOneCommand) {
  struct Case {
    const char* subject;
    std::optional<std::pair<std::string, std::string>> command;
  };
  const Case cases[] = {
      {"stop U123", std::pair{"STOP", "U123"}},
      {"  START 'u123'  ", std::pair{"START", "u123"}},
      {"Stop \"U123\"", std::pair{"STOP", "U123"}},
      {"STOP DU-12.3_a", std::pair{"STOP", "DU-12.3_a"}},
      {"Re: STOP U123", std::nullopt},
      {"STOP U123 please", std::nullopt},
      {"STOPU123", std::nullopt},
      {"STOP", std::nullopt},
      {"PAUSE U123", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto got = parse_command(c.subject);
    ASSERT_EQ(got.has_value(), c.command.has_value());
    if (got) {
      EXPECT_EQ(got->keyword, c.command->first);
      EXPECT_EQ(got->account, c.command->second);
    }
  }
}

TEST(MailHeaders, AddressFieldsGiveTheirBareAddresses) {
  using List = std::vector<std::string>;
  struct Case {
    const char* value;
    std::optional<List> addresses;
  };
  const Case cases[] = {
      {"admin@example.org", List{"admin@example.org"}},
      {"Admin <admin@example.org>", List{"admin@example.org"}},
      {"\"Last, First\" <admin@example.org>", List{"admin@example.org"}},
      {"\"Quote \\\" inside\" <admin@example.org>", List{"admin@example.org"}},
      {"=?utf-8?q?J=C3=B6rg?= <admin@example.org>", List{"admin@example.org"}},
      {"admin@example.org (The Admin)", List{"admin@example.org"}},
      {"\"admin@example.org\" <mallory@example.net>", List{"mallory@example.net"}},
      {"A <a@x.org>, B <b@y.org>", List{"a@x.org", "b@y.org"}},
      {"team: a@x.org, b@y.org;", List{"a@x.org", "b@y.org"}},
      {"undisclosed-recipients:;", List{}},
      {"Name admin@example.org", std::nullopt},
      {"\"unterminated <admin@example.org>", std::nullopt},
      {"<admin@example.org> trailing", std::nullopt},
      {"<a@x.org> <b@y.org>", std::nullopt},
      {"no-at-sign", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mh::parse_address_list(c.value), c.addresses);
  }
}

TEST(MailHeaders, DatesOfBothFormsReadAsSecondsSince1970) {
  const std::int64_t t = 1791480928;  // 2026-10-08 17:35:28 UTC
  struct Case {
    const char* value;
    std::optional<std::int64_t> epoch;
  };
  const Case rfc[] = {
      {"Thu, 8 Oct 2026 13:35:28 -0400", t},
      {"8 Oct 2026 17:35:28 +0000", t},
      {"Thu, 08 Oct 2026 13:35:28 EDT", t},
      {"Thu, 8 Oct 26 17:35:28 GMT", t},
      {"Thu, 8 Oct 2026 19:05:28 +0130 (CET-ish)", t},
      {"Thu, 8 Oct 2026 17:35 +0000", t - 28},
      {"Thu, 31 Feb 2026 13:35:28 -0400", std::nullopt},
      {"Thu, 8 Oct 2026 25:35:28 -0400", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : rfc) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mh::parse_rfc5322_date(c.value), c.epoch);
  }
  const Case imap[] = {
      {"08-Oct-2026 13:35:28 -0400", t},
      {" 8-Oct-2026 17:35:28 +0000", t},
      {"08-Oct-2026 13:35 -0400", std::nullopt},
      {"Thu, 8 Oct 2026 13:35:28 -0400", std::nullopt},
  };
  for (const auto& c : imap) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mh::parse_imap_internaldate(c.value), c.epoch);
  }
}

TEST(MailHeaders, EncodedWordsAreDecodedOrLeftRaw) {
  const std::pair<const char*, const char*> cases[] = {
      {"=?utf-8?B?U1RPUCBVMTIz?=", "STOP U123"},
      {"=?UTF-8?Q?STOP_U123?=", "STOP U123"},
      {"=?utf-8?q?ST?= =?utf-8?q?OP?= U123", "STOP U123"},  // blanks between words go
      {"=?iso-8859-1?q?J=F6rg?=", "J\xC3\xB6rg"},
      {"=?x-unknown?q?STOP?= U123", "=?x-unknown?q?STOP?= U123"},
      {"=?utf-8?b?/w==?=", "=?utf-8?b?/w==?="},  // not UTF-8
      {"plain subject", "plain subject"},
  };
  for (const auto& [raw, decoded] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(mh::decode_encoded_words(raw), decoded);
  }
}

TEST(MailHeaders, FoldedFieldsAreUnfoldedInOrder) {
  auto fields = mh::parse_header_block(
      "Authentication-Results: mx.example.test;\r\n\tdmarc=pass header.from=example.org\r\n"
      "From: admin@example.org\r\nSubject: STOP\r\n U123\r\n\r\nFrom: body@x.org\r\n");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(mh::field_values(fields, "authentication-results"),
            std::vector<std::string>{"mx.example.test;\tdmarc=pass header.from=example.org"});
  EXPECT_EQ(mh::field_values(fields, "SUBJECT"), std::vector<std::string>{"STOP U123"});
  EXPECT_EQ(mh::field_values(fields, "From").size(), 1u);
}

std::string headers(const std::string& from, const std::vector<std::string>& verdicts) {
  std::string h;
  for (const auto& v : verdicts) h += "Authentication-Results: " + v + "\r\n";
  if (!from.empty()) h += "From: " + from + "\r\n";
  return h + "Subject: STOP U123\r\n";
}

TEST(RemoteCommandSender, OnlyTheAuthenticatedAdministratorIsObeyed) {
  const std::string admin = "Admin@Example.org";
  struct Case {
    const char* name;
    std::string block;
    const char* refusal;  // "" when obeyed
  };
  const std::vector<Case> cases = {
      {"dmarc pass", headers("<admin@example.org>", {"mx; dmarc=pass (p=reject) header.from=example.org"}), ""},
      {"aligned dkim", headers("admin@EXAMPLE.org", {"mx; spf=fail; dkim=pass header.d=example.org"}), ""},
      {"blanks around =", headers("admin@example.org", {"mx; dkim = pass header.d = \"example.org\""}), ""},
      {"dkim of another domain", headers("admin@example.org", {"mx; dkim=pass header.d=mailer.example.net"}),
       "neither DMARC nor a DKIM signature of example.org passing"},
      {"dmarc for another From domain", headers("admin@example.org", {"mx; dmarc=pass header.from=example.net"}),
       "neither DMARC"},
      {"spf alone", headers("admin@example.org", {"mx; spf=pass smtp.mailfrom=example.org"}), "neither DMARC"},
      {"dmarc fail", headers("admin@example.org", {"mx; dmarc=fail header.from=example.org"}), "neither DMARC"},
      {"pass only below the server's verdict",
       headers("admin@example.org", {"mx; dmarc=fail header.from=example.org", "mx; dmarc=pass header.from=example.org"}),
       "neither DMARC"},
      {"no verdict", headers("admin@example.org", {}), "added no Authentication-Results"},
      {"only the mail's own verdict",
       headers("admin@example.org", {"attacker.invalid; dmarc=pass header.from=example.org"}),
       "the receiving server (mx) added no Authentication-Results"},
      {"the server's verdict under a relay's", headers("admin@example.org", {"relay.example.net; dmarc=fail",
                                                                           "MX; dmarc=pass header.from=example.org"}),
       ""},
      {"a passing verdict of another server below the receiving server's failing one",
       headers("admin@example.org", {"mx; dmarc=fail header.from=example.org",
                                     "attacker.invalid; dmarc=pass header.from=example.org"}),
       "neither DMARC"},
      {"unparsable verdict", headers("admin@example.org", {"mx; (unclosed"}), "does not parse"},
      {"longer address", headers("admin@example.org.evil.test", {"mx; dmarc=pass header.from=example.org.evil.test"}),
       "it is from admin@example.org.evil.test, not from the administrator"},
      {"two addresses", headers("admin@example.org, x@example.org", {"mx; dmarc=pass"}), "exactly one address"},
      {"no From", headers("", {"mx; dmarc=pass"}), "no From field"},
      {"two From fields", headers("admin@example.org", {"mx; dmarc=pass"}) + "From: admin@example.org\r\n",
       "more than one From field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = sender_refusal(c.block, admin, "mx");
    if (std::string(c.refusal).empty()) {
      EXPECT_EQ(refusal, std::nullopt) << refusal.value_or("");
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_THAT(*refusal, testing::HasSubstr(c.refusal));
    }
  }
}

TEST(ImapReplies, FetchResponseIsReadAcrossItsLiteral) {
  // The literal holds a parenthesis and a line that looks like a response; an unsolicited
  // flag update for another message comes first.
  std::string block = "Subject: (x) * 3 FETCH (UID 9)\r\nFrom: a@b.org\r\n\r\n";
  std::string stream = "* 2 FETCH (FLAGS (\\Seen) UID 4)\r\n* 3 FETCH (UID 7 INTERNALDATE \"08-Oct-2026 13:35:28 -0400\" "
                       "BODY[HEADER.FIELDS (FROM SUBJECT)] {" +
                       std::to_string(block.size()) + "}\r\n" + block + ")\r\nA005 OK Fetch completed.\r\n";
  auto got = parse_fetch_response(stream, 7);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->uid, 7u);
  EXPECT_EQ(got->internaldate, "08-Oct-2026 13:35:28 -0400");
  EXPECT_EQ(got->header_block, block);
  EXPECT_FALSE(parse_fetch_response(stream, 4));  // no headers for that one
  EXPECT_FALSE(parse_fetch_response("A005 OK Fetch completed.\r\n", 7));
  EXPECT_THROW(parse_fetch_response("* 3 FETCH (UID 7 BODY[HEADER] {999}\r\nshort)\r\n", 7), Error);
}

TEST(ImapReplies, SearchResponsesAndQuoting) {
  EXPECT_EQ(parse_search_responses("* 4 EXISTS\r\n* SEARCH 3 5 11\r\n* SEARCH 12\r\nA1 OK\r\n"),
            (std::vector<std::uint64_t>{3, 5, 11, 12}));
  EXPECT_TRUE(parse_search_responses("* SEARCH\r\nA1 OK\r\n").empty());
  EXPECT_THROW(parse_search_responses("* SEARCH 3 x\r\n"), Error);
  EXPECT_EQ(imap_quoted("a\"b\\c@x.org"), "\"a\\\"b\\\\c@x.org\"");
  EXPECT_THROW(imap_quoted("a@x.org\r\nA2 LOGOUT"), ValueError);
}

class FreezeFile : public AlertsTest {
 protected:
  void SetUp() override {
    AlertsTest::SetUp();
    _reset_remote_control_for_tests();
  }
  void TearDown() override {
    _reset_remote_control_for_tests();
    AlertsTest::TearDown();
  }
};

TEST_F(FreezeFile, SetControlMergesAndKeepsTheCommandTime) {
  put(bot_control_file(), R"({"kill_switch": "update-policy"})");
  set_control(true, "U123", "STOP e-mail from admin@example.org", 1791480000.0);
  set_control(false, "U123", "update policy cleared");
  json c = read_json(bot_control_file());
  EXPECT_EQ(c["kill_switch"], "update-policy");
  EXPECT_EQ(c["frozen"], false);
  EXPECT_EQ(c["reason"], "update policy cleared");
  EXPECT_EQ(c["last_command_epoch"], 1791480000.0);
  EXPECT_EQ(c["updated_at"], "2026-10-08T13:35:28-04:00");
  EXPECT_EQ(last_command_epoch(), 1791480000.0);
  EXPECT_FALSE(live::is_frozen());
}

TEST_F(FreezeFile, ReadersTellNoFreezeFromBrokenFiles) {
  struct Case {
    const char* content;
    bool frozen;
    double epoch;
  };
  const Case cases[] = {
      {nullptr, false, 0.0},
      {"{\"frozen\": true, \"last_command_epoch\": 17.5}", true, 17.5},
      {"{\"frozen\": 1, \"last_command_epoch\": \"17\"}", true, 0.0},
      {"{\"frozen\": tr", false, 0.0},
      {"[true]", false, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "missing");
    std::filesystem::remove(bot_control_file());
    if (c.content) put(bot_control_file(), c.content);
    EXPECT_EQ(live::is_frozen(), c.frozen);
    EXPECT_EQ(last_command_epoch(), c.epoch);
  }
}

TEST_F(FreezeFile, AFolderInTheFilesPlaceFailsTheWrite) {
  std::filesystem::create_directories(bot_control_file());
  try {
    set_control(false, "U123", "START e-mail from admin@example.org", 9.0);
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("bot_control.json was NOT persisted (frozen=False, account=U123): "));
  }
  EXPECT_TRUE(std::filesystem::is_directory(bot_control_file()));
}

TEST_F(FreezeFile, AFailedWriteSaysSoAndChangesNothing) {
  put(bot_control_file(), R"({"frozen": false, "last_command_epoch": 5})");
  std::filesystem::permissions(bot_control_file(), std::filesystem::perms::none);
  if (::access(bot_control_file().c_str(), R_OK) == 0) GTEST_SKIP() << "this user reads every file";
  try {
    set_control(true, "U123", "STOP e-mail from admin@example.org", 9.0);
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("bot_control.json was NOT persisted (frozen=True, account=U123): "));
  }
  std::filesystem::permissions(bot_control_file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(read_json(bot_control_file())["last_command_epoch"], 5);
}

TEST_F(FreezeFile, EntriesOnlyLastsForItsSessionAndEndsWithAnyOtherChange) {
  set_control(true, "U123", "STOP e-mail from admin@example.org", 1.0, "2026-10-08");
  EXPECT_TRUE(stop_limited_to_entries("2026-10-08"));
  EXPECT_FALSE(stop_limited_to_entries("2026-10-09"));
  EXPECT_FALSE(stop_limited_to_entries(""));
  set_control(true, "U123", "update policy freeze");  // a full freeze replaces it
  EXPECT_FALSE(stop_limited_to_entries("2026-10-08"));
  set_control(true, "U123", "STOP e-mail from admin@example.org", 2.0, "2026-10-08");
  set_control(false, "U123", "START e-mail from admin@example.org", 3.0);
  EXPECT_FALSE(read_json(bot_control_file()).contains(ENTRIES_ONLY_SESSION_KEY));
}

TEST_F(FreezeFile, RuntimeFactsOfTheFreezeAlerts) {
  stamp_frozen_alert();
  EXPECT_EQ(last_frozen_alert_epoch(), 1791480928.0);
  stamp_frozen_alert(0.0);
  EXPECT_EQ(last_frozen_alert_epoch(), 0.0);
  stamp_entries_blocked("2026-10-08");
  EXPECT_TRUE(entries_blocked_today("2026-10-08"));
  EXPECT_FALSE(entries_blocked_today(""));
  stamp_entries_blocked("");
  EXPECT_FALSE(entries_blocked_today("2026-10-08"));
}

TEST_F(FreezeFile, TextsNameTheAccountAndTheCommandMailbox) {
  env_set("ORVIK_COMMAND_EMAIL", "commands@example.org");
  std::string text = unmanaged_alert_text(" ", true);
  EXPECT_THAT(text, testing::StartsWith("REMINDER — the trading bot is still FROZEN (account unknown). "));
  EXPECT_THAT(text, testing::HasSubstr("watching the book:\n  1. Stop verify/repair is OFF."));
  EXPECT_THAT(text, testing::EndsWith("e-mails the subject \"START unknown\" to commands@example.org."));
  EXPECT_THAT(entries_blocked_alert_text("U123"),
              testing::EndsWith("e-mails the subject \"START U123\" to commands@example.org."));
}

TEST_F(FreezeFile, InboxCheckIsSkippedWithoutWhatItNeeds) {
  std::vector<std::string> lines;
  auto status = [&](std::string_view l) { lines.emplace_back(l); };
  EXPECT_EQ(check_email_commands("Unknown", status), "remote-control: account unknown; skipped inbox check.");
  EXPECT_EQ(check_email_commands("U123", status), "remote-control: super-user e-mail not configured; skipped inbox check.");
  EXPECT_EQ(check_email_commands("U123", status), "remote-control: super-user e-mail not configured; skipped inbox check.");
  EXPECT_EQ(lines, std::vector<std::string>{"remote-control: ORVIK_SUPER_USER_EMAIL is not set; super-user STOP/START "
                                            "commands are disabled for this process."});
  _reset_remote_control_for_tests();
  env_set("ORVIK_SUPER_USER_EMAIL", "admin@example.org");
  EXPECT_EQ(check_email_commands("U123", status), "remote-control: SMTP/IMAP credentials missing; skipped.");
  env_set("SMTP_USER", "bot@example.test");
  env_set("SMTP_PASSWORD", "pw");
  EXPECT_EQ(check_email_commands("U123", status), "remote-control: IMAP_HOST is not set; skipped inbox check.");
}

}  // namespace
}  // namespace orvik::test
