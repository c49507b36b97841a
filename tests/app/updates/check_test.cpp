#include "orvik_trader/app/updates/check.h"

#include <sys/stat.h>

#include "app/updates/update_fixtures.h"
#include "orvik_trader/files.h"
#include "orvik_trader/paths.h"

namespace orvik::app::updates {
namespace {

using namespace ::testing;
using namespace fixtures;
using materials::fixtures::raw_zip;
using materials::fixtures::write_text;

CheckOptions forced(const std::string& current = "0.2.10") {
  CheckOptions o;
  o.force = true;
  o.current_version = current;
  return o;
}

class E2EUpdateCheck : public UpdateServiceTest {
 protected:
  std::vector<std::string> lines;
  Status status() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  // Nothing staged, recorded or left behind by a refused update.
  void expect_nothing_staged() {
    EXPECT_FALSE(fs::exists(pending_file()));
    EXPECT_THAT(snapshot(updates_dir() / "staged"), IsEmpty());
    EXPECT_THAT(snapshot(updates_dir() / "download"), IsEmpty());
    EXPECT_FALSE(fs::exists(updates_dir() / "escaped.txt"));
  }
};

TEST_F(E2EUpdateCheck, AGoodBuildIsStagedVerifiedAndRecordedOnce) {
  publish_build("0.2.11");
  const CheckResult r = on_wake(status(), forced());
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.checked);
  EXPECT_EQ(r.version, "0.2.11");
  const fs::path staged = updates_dir() / "staged" / "0.2.11";
  EXPECT_EQ(r.staged, staged.string());

  // The build's content, programs still executable, and the marker beside it.
  EXPECT_EQ(materials::fixtures::read_text(staged / "lib/readme.txt"), "build 0.2.11\n");
  struct stat st {};
  ASSERT_EQ(::stat((staged / "OrvikTraderRun").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(stage_is_complete(staged, ""), std::optional<bool>(true));

  const json pending = parse_json(read_file_or_throw(pending_file()));
  EXPECT_EQ(pending["version"], "0.2.11");
  EXPECT_EQ(pending["staged_dir"], staged.string());
  EXPECT_EQ(pending["notes"], "notes of 0.2.11");
  EXPECT_EQ(staged_version(), "0.2.11");

  const json facts = live::read_runtime();
  EXPECT_EQ(facts["last_update_manifest_version"], "0.2.11");
  EXPECT_EQ(facts["last_update_manifest_published_at"], "2026-03-02T12:00:00+00:00");
  EXPECT_THAT(lines, Contains(HasSubstr("UPDATE: 0.2.11 staged")));
  EXPECT_THAT(snapshot(updates_dir() / "download"), IsEmpty());

  // A second check of the same payload downloads nothing.
  const auto before = paths_seen().size();
  const CheckResult again = on_wake(status(), forced());
  EXPECT_EQ(again.staged, staged.string());
  const auto seen = paths_seen();
  EXPECT_THAT(std::vector<std::string>(seen.begin() + static_cast<long>(before), seen.end()),
              ElementsAre("/materials/manifest.json", "/materials/manifest.json.sig"));
}

TEST_F(E2EUpdateCheck, ABuildInOneTopFolderStagesThatFolder) {
  const std::string zip = raw_zip(build_entries("0.2.11", "OrvikTrader-0.2.11/"));
  publish(manifest_json("0.2.11", zip), zip);
  const CheckResult r = on_wake(status(), forced());
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(fs::is_regular_file(updates_dir() / "staged/0.2.11/OrvikTrader"));
}

TEST_F(E2EUpdateCheck, TheCurrentVersionStagesNothingButItsPolicyHolds) {
  json m = manifest_json("0.2.10", raw_zip(build_entries("0.2.10")));
  m["kill_switch"] = "entries_off";
  publish(m);
  const CheckResult r = on_wake(status(), forced());
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.staged, "");
  ASSERT_TRUE(r.policy);
  EXPECT_TRUE(r.policy->entries_off);
  EXPECT_EQ(entries_off_reason("0.2.10"),
            "the Orvik service has switched new entries off (kill switch)");
  expect_nothing_staged();
}

TEST_F(E2EUpdateCheck, AnUnforcedCheckWithinTheHourAsksNothing) {
  publish_build("0.2.11");
  CheckOptions o = forced();
  o.force = false;
  EXPECT_TRUE(on_wake(status(), o).checked);
  const auto before = paths_seen().size();
  EXPECT_FALSE(on_wake(status(), o).checked);
  EXPECT_EQ(paths_seen().size(), before);
}

// What each refused update does to the service's files, and what the check reports.
struct Refusal {
  const char* name;
  std::function<void(UpdateServiceTest&, json& manifest, std::string& zip, TestKeys& signer)> tamper;
  const char* error;
};

class E2EUpdateRefusal : public E2EUpdateCheck, public WithParamInterface<Refusal> {};

TEST_P(E2EUpdateRefusal, NothingIsStagedOrRecorded) {
  // An earlier, newer manifest has been seen.
  live::_write_runtime(json{{"last_update_manifest_published_at", "2026-03-01T00:00:00+00:00"}});
  std::string zip = raw_zip(build_entries("0.2.11"));
  json manifest = manifest_json("0.2.11", zip);
  TestKeys signer = update_keys();
  GetParam().tamper(*this, manifest, zip, signer);
  publish(manifest, zip, signer);

  const CheckResult r = on_wake(status(), forced());
  EXPECT_THAT(r.error, HasSubstr(GetParam().error));
  EXPECT_THAT(lines, Contains(StartsWith("UPDATE CHECK skipped: UpdateError: ")));
  expect_nothing_staged();
}

INSTANTIATE_TEST_SUITE_P(
    Refused, E2EUpdateRefusal,
    Values(
        Refusal{"TamperedZip",
                [](auto&, json&, std::string& zip, TestKeys&) { zip[zip.size() / 2] ^= 0x20; },
                "sha256 mismatch"},
        Refusal{"WrongSignature",
                [](auto&, json&, std::string&, TestKeys& signer) {
                  signer = materials::fixtures::stranger_keys();
                },
                "REFUSED manifest: bundle signature INVALID (InvalidSignature)"},
        Refusal{"ReplayedOlderManifest",
                [](auto&, json& m, std::string&, TestKeys&) {
                  m["published_at"] = "2026-02-28T23:59:00+00:00";
                },
                "is OLDER than the last one seen (2026-03-01T00:00:00+00:00)"},
        Refusal{"NoPublishedAt", [](auto&, json& m, std::string&, TestKeys&) { m.erase("published_at"); },
                "REFUSED manifest: published_at missing"},
        Refusal{"UnparsablePublishedAt",
                [](auto&, json& m, std::string&, TestKeys&) { m["published_at"] = "yesterday"; },
                "published_at 'yesterday' is not an ISO time"},
        Refusal{"OffsetAgainstNoOffset",
                [](auto&, json& m, std::string&, TestKeys&) { m["published_at"] = "2026-03-02T12:00:00"; },
                "cannot be ordered against the last one seen"},
        Refusal{"TraversalMember",
                [](auto&, json& m, std::string& zip, TestKeys&) {
                  auto entries = build_entries("0.2.11");
                  entries.push_back({"lib/../../../escaped.txt", "x"});
                  zip = raw_zip(entries);
                  m = manifest_json("0.2.11", zip);
                },
                "stage failed: BundleError: unsafe member path: lib/../../../escaped.txt"},
        Refusal{"LinkMember",
                [](auto&, json& m, std::string& zip, TestKeys&) {
                  auto entries = build_entries("0.2.11");
                  entries.push_back({"lib/link", "/etc/passwd", 0120777});
                  zip = raw_zip(entries);
                  m = manifest_json("0.2.11", zip);
                },
                "unsafe member (not a regular file): lib/link"},
        Refusal{"OversizedZip",
                [](auto&, json& m, std::string&, TestKeys&) { m["size"] = 100; },
                "the build zip is larger than the 100 bytes the manifest states"},
        Refusal{"NoProgram",
                [](auto&, json& m, std::string& zip, TestKeys&) {
                  zip = raw_zip({{"a/OrvikTrader", "x"}, {"b/readme.txt", "y"}});
                  m = manifest_json("0.2.11", zip);
                },
                "update zip does not contain OrvikTrader"},
        Refusal{"VersionThatIsAPath",
                [](auto&, json& m, std::string&, TestKeys&) { m["version"] = "9.9/../../x"; },
                "is not a plain name"},
        Refusal{"UnknownKillSwitch",
                [](auto&, json& m, std::string&, TestKeys&) { m["kill_switch"] = "pause"; },
                "manifest kill_switch value invalid: 'pause'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2EUpdateCheck, TheMaterialsKeyDoesNotVerifyUpdates) {
  // Signed with the materials key, and only the materials key is configured.
  env_unset("ORVIK_UPDATE_PUBKEY");
  env_set("ORVIK_MATERIALS_PUBKEY", to_hex(update_keys().public_key));
  publish_build("0.2.11");
  const CheckResult r = on_wake(status(), forced());
  EXPECT_EQ(r.error,
            "UpdateError: REFUSED manifest: update public key not configured (set "
            "ORVIK_UPDATE_PUBKEY or build with -DORVIK_UPDATE_PUBKEY_HEX)");
  expect_nothing_staged();
}

TEST_F(E2EUpdateCheck, SmallOrderUpdateKeysAreRefused) {
  publish_build("0.2.11");
  for (const std::string& key : {std::string(64, '0'), "01" + std::string(62, '0')}) {
    env_set("ORVIK_UPDATE_PUBKEY", key);
    const CheckResult r = on_wake(status(), forced());
    EXPECT_THAT(r.error, StartsWith("UpdateError: REFUSED manifest: update public key")) << key;
  }
  expect_nothing_staged();
}

TEST_F(E2EUpdateCheck, AFailedDownloadKeepsTheEarlierStage) {
  publish_build("0.2.11");
  ASSERT_EQ(on_wake(status(), forced()).error, "");
  const auto before = snapshot(updates_dir());
  // 0.2.12 is published but its zip is missing.
  const std::string zip = raw_zip(build_entries("0.2.12"));
  publish(manifest_json("0.2.12", zip, "2026-03-03T12:00:00+00:00"));
  const CheckResult r = on_wake(status(), forced());
  EXPECT_THAT(r.error, StartsWith("UpdateError: download failed: HTTPError"));
  auto after = snapshot(updates_dir());
  EXPECT_EQ(after, before);
}

// ---- stage completeness

class StageCompleteness : public UpdateServiceTest {};

TEST_F(StageCompleteness, EveryFileIsHashedAgainstTheMarker) {
  publish_build("0.2.11");
  ASSERT_EQ(on_wake({}, forced()).error, "");
  const fs::path staged = updates_dir() / "staged" / "0.2.11";
  const std::string sha = parse_json(read_file_or_throw(pending_file()))["sha256"];
  EXPECT_EQ(stage_is_complete(staged, sha), std::optional<bool>(true));
  EXPECT_EQ(stage_is_complete(staged, std::string(64, 'a')), std::optional<bool>(false));

  // Same size, same count: only the digest tells the change.
  const std::string original = materials::fixtures::read_text(staged / "OrvikTraderRun");
  std::string changed = original;
  changed[changed.size() - 2] = 'X';
  write_text(staged / "OrvikTraderRun", changed);
  EXPECT_EQ(stage_is_complete(staged, sha), std::optional<bool>(false));
  write_text(staged / "OrvikTraderRun", original);
  EXPECT_EQ(stage_is_complete(staged, sha), std::optional<bool>(true));

  write_text(staged / "lib/extra.so", "added");
  EXPECT_EQ(stage_is_complete(staged, sha), std::optional<bool>(false));
  fs::remove(staged / "lib/extra.so");

  fs::remove(staged / STAGE_MARKER);
  EXPECT_EQ(stage_is_complete(staged, sha), std::nullopt);
}

// ---- records

TEST(UpdateVersion, OrdersPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    bool above;
  };
  for (const Case& c : {Case{"0.2.10", "0.2.9", true}, Case{"1.2", "1.2.0", false},
                        Case{"1.2.0", "1.2", false}, Case{"1.2.3.4.5", "1.2.3.4", false},
                        Case{"1.2.3.5", "1.2.3.4.9", true}, Case{" v1.3rc2 ", "1.3.1", true},
                        Case{"", "0.0.0", false},
                        // Parts past the largest number stay at it, above any shorter one.
                        Case{"1.99999999999999999999999", "1.9223372036854775806", true},
                        Case{"1.99999999999999999999999", "1.88888888888888888888888", false}}) {
    EXPECT_EQ(version_above(c.a, c.b), c.above) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(parse_version("1.x.3"), (std::vector<long long>{1, 0, 3}));
}

TEST(UpdateManifest, KillSwitchValues) {
  struct Case {
    json value;
    const char* kill;
  };
  for (const Case& c : {Case{true, "freeze"}, Case{false, ""}, Case{" FREEZE ", "freeze"},
                        Case{"false", ""}, Case{"Entries_Off", "entries_off"}, Case{nullptr, ""}}) {
    json m{{"version", "1.0.0"}, {"kill_switch", c.value}};
    EXPECT_EQ(Manifest::from_json(m).kill_switch, c.kill) << c.value.dump();
  }
  try {
    Manifest::from_json(json{{"kill_switch", "halt"}});
    FAIL();
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "manifest kill_switch value invalid: 'halt'");
  }
  const Manifest m = Manifest::from_json(json{{"sha256", " ABCDEF "}, {"size", 12}});
  EXPECT_EQ(m.sha256, "abcdef");
  EXPECT_EQ(m.min_version, "0.0.0");
  EXPECT_EQ(m.size, 12);
  // A size that is no whole number, or none that fits the count, is no size.
  struct SizeCase {
    json value;
    long long size;
  };
  for (const SizeCase& c : {SizeCase{"1234", 1234}, SizeCase{12.0, 12}, SizeCase{12.5, 0},
                            SizeCase{1.2e20, 0}, SizeCase{"123333333333333333334", 0},
                            SizeCase{json(std::uint64_t{18446744073709551615u}), 0}}) {
    EXPECT_EQ(Manifest::from_json(json{{"size", c.value}}).size, c.size) << c.value.dump();
  }
}

}  // namespace
}  // namespace orvik::app::updates
