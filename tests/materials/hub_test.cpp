#include "orvik_trader/materials/hub_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "materials/bundle_fixtures.h"
#include "materials/hub_service.h"
#include "support/data_folder.h"
#include "orvik_trader/env.h"
#include "orvik_trader/materials/hub_keys.h"
#include "orvik_trader/net.h"
#include "orvik_trader/paths.h"

namespace orvik::materials {
namespace {

using namespace ::testing;
using namespace fixtures;

const std::string ARCHIVE_PATH = "/materials/bundle_2026-03-02.zip";
const std::string SIG_PATH = "/materials/bundle_2026-03-02.zip.sig";
const std::string FOLDER = "March 2, 2026 week V1.3";

// Every file below a folder with its content, to tell "exactly as it was".
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).generic_string();
    out[rel] = e.is_regular_file() ? read_text(e.path()) : std::string("<dir>");
  }
  return out;
}

class HubService : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    env_set("ORVIK_MATERIALS_PUBKEY", to_hex(maker_keys().public_key));
    env_unset("ORVIK_MATERIALS_URL");
    env_unset("ORVIK_MATERIALS_SOURCE");
    set_extra_ca_bundle(service_.ca_file());
  }
  void TearDown() override {
    set_extra_ca_bundle(std::nullopt);
    DataFolderTest::TearDown();
  }

  void publish(const std::pair<std::string, std::string>& bundle) {
    service_.set(ARCHIVE_PATH, {200, bundle.first});
    service_.set(SIG_PATH, {200, bundle.second + "\n"});
  }

  FetchOptions options() {
    FetchOptions o;
    o.base_url = service_.base_url();
    o.install.weeks_dir = weeks();
    o.install.state_dir = state();
    o.install.clock = &clock_;
    o.install.status = [this](std::string_view line) { lines_.emplace_back(line); };
    return o;
  }

  std::string failure(const FetchOptions& o) {
    try {
      fetch_and_install(MONDAY, o);
    } catch (const HubMaterialsError& e) {
      return e.what();
    }
    return "installed";
  }

  // An installed earlier copy of the week and the pointer to it.
  void install_first_copy() {
    publish(good_signed_bundle());
    fetch_and_install(MONDAY, options());
    write_text(weeks() / FOLDER / "05_live_paper_trader_v1_3/state/managed_positions.json",
               "[{\"symbol\": \"AAPL\"}]");
    lines_.clear();
  }

  // No staging folder and no partial download is left behind.
  void expect_no_leftovers() {
    const fs::path incoming = weeks() / "_incoming";
    if (fs::exists(incoming)) {
      EXPECT_TRUE(fs::is_empty(incoming)) << "leftovers in _incoming";
    }
    EXPECT_FALSE(fs::exists(state() / "active_week.json.tmp"));
  }

  fs::path weeks() const { return data() / "weeks"; }
  fs::path state() const { return data() / "state"; }

  MaterialsService service_;
  SimulatedClock clock_{date::sys_days(2026_y / date::February / 28) + std::chrono::hours(14) +
                        std::chrono::minutes(30)};
  std::vector<std::string> lines_;
};

using E2EHub = HubService;
using HubInstall = HubService;

TEST_F(E2EHub, FetchVerifyInstallAgainstTheLoopbackService) {
  publish(good_signed_bundle());
  const auto installed = fetch_and_install(MONDAY, options());

  const fs::path week = weeks() / FOLDER;
  EXPECT_EQ(installed.week_dir, week);
  EXPECT_EQ(installed.files, 3);
  EXPECT_EQ(installed.verified.week_monday, MONDAY);
  EXPECT_EQ(read_text(week / "Tickers.txt"), "AAPL\nMSFT\n");
  EXPECT_TRUE(fs::exists(week / "01_active_watchlist/paper_trade_symbols_active_STRICT.txt"));

  const auto meta = parse_json(read_text(week / "weekly_build_meta.json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("built_at_et", "as_of", "source", "bundle_sha256", "publisher",
                                "bundle_built_at"));
  EXPECT_EQ(meta["as_of"], "2026-02-27");
  EXPECT_EQ(meta["source"], "hub");
  EXPECT_EQ(meta["bundle_sha256"], installed.verified.sha256);
  EXPECT_EQ(meta["publisher"], "test-publisher");
  EXPECT_EQ(meta["bundle_built_at"], "2026-02-28T12:00:00.000000+00:00");
  EXPECT_EQ(read_text(week / "weekly_build_meta.json").find('\n'), std::string::npos);

  const auto pointer_text = read_text(state() / "active_week.json");
  const auto pointer = parse_json(pointer_text);
  keys.clear();
  for (const auto& [k, v] : pointer.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("version", "week_dir", "updated_at", "source"));
  EXPECT_EQ(pointer["version"], "Sivra V1.3");
  EXPECT_EQ(pointer["week_dir"], week.string());
  EXPECT_EQ(pointer["source"], "hub");
  EXPECT_THAT(pointer_text, StartsWith("{\n  \"version\""));

  EXPECT_THAT(lines_, Contains(StartsWith("materials: installed week 2026-03-02 (3 files, bundle " +
                                          installed.verified.sha256.substr(0, 12) +
                                          ", published 2026-02-28T12:00:00.000000+00:00) -> " +
                                          week.string())));
  for (const auto& seen : service_.seen()) {
    EXPECT_EQ(seen.user_agent, "OrvikTrader-client/0.1");
    EXPECT_EQ(seen.cache_control, "no-cache");
  }
  EXPECT_THAT(service_.seen(), ElementsAre(Field(&MaterialsService::Seen::path, ARCHIVE_PATH),
                                           Field(&MaterialsService::Seen::path, SIG_PATH)));
  expect_no_leftovers();
}

TEST_F(E2EHub, DefaultsUseTheDataFolderAndTheConfiguredEndpoint) {
  env_set("ORVIK_MATERIALS_URL", service_.base_url() + "/");
  publish(good_signed_bundle());
  FetchOptions o;
  o.install.clock = &clock_;
  const auto installed = fetch_and_install(MONDAY, o);
  EXPECT_EQ(installed.week_dir, orvik::week_dir(MONDAY));
  EXPECT_EQ(parse_json(read_text(active_week_state_file()))["week_dir"],
            orvik::week_dir(MONDAY).string());
}

TEST_F(E2EHub, BeforePublicationTheWeekIsNotPublishedYet) {
  EXPECT_EQ(failure(options()),
            "bundle for week 2026-03-02 not published yet (404 bundle_2026-03-02.zip)");
  EXPECT_EQ(service_.seen().size(), 1u);  // no wait: one attempt
  EXPECT_FALSE(fs::exists(weeks() / FOLDER));
  EXPECT_FALSE(fs::exists(state() / "active_week.json"));
  expect_no_leftovers();
}

TEST_F(E2EHub, ArchiveWithoutItsSignatureCountsAsNotPublished) {
  service_.set(ARCHIVE_PATH, {200, good_signed_bundle().first});
  EXPECT_EQ(failure(options()),
            "bundle for week 2026-03-02 not published yet (404 bundle_2026-03-02.zip)");
  expect_no_leftovers();
}

TEST_F(E2EHub, WaitingRetriesEveryTenMinutesUntilTheWaitIsUsedUp) {
  auto o = options();
  o.wait_minutes = 60;
  const double start = clock_.monotonic();
  EXPECT_THAT(failure(o), HasSubstr("not published yet"));
  EXPECT_EQ(service_.seen().size(), 7u);  // at 0, 10, ..., 60 minutes
  EXPECT_DOUBLE_EQ(clock_.monotonic() - start, 3600.0);
  ASSERT_EQ(lines_.size(), 6u);
  EXPECT_EQ(lines_[0],
            "materials: bundle for week 2026-03-02 not published yet (404 bundle_2026-03-02.zip)"
            " \u2014 retrying in 10 min");
}

TEST_F(E2EHub, ServiceErrorEndsAtOnceNamingTheStatus) {
  service_.set(ARCHIVE_PATH, {503, "maintenance"});
  auto o = options();
  o.wait_minutes = 60;
  EXPECT_EQ(failure(o), "materials host returned HTTP 503 for bundle_2026-03-02.zip");
  EXPECT_EQ(service_.seen().size(), 1u);
  expect_no_leftovers();
}

TEST_F(E2EHub, SlowReplyCountsAsUnreachable) {
  service_.set(ARCHIVE_PATH, {200, "late", std::chrono::milliseconds(1500)});
  auto o = options();
  o.timeout_s = 0.3;
  EXPECT_THAT(failure(o), StartsWith("materials host unreachable ("));
  expect_no_leftovers();
}

TEST_F(E2EHub, SignatureThatIsNotAsciiCountsAsUnreachable) {
  service_.set(ARCHIVE_PATH, {200, good_signed_bundle().first});
  service_.set(SIG_PATH, {200, "sig\xc3\xa9"});
  EXPECT_THAT(failure(options()), StartsWith("materials host unreachable (UnicodeDecodeError: "));
  expect_no_leftovers();
}

TEST_F(E2EHub, FailedInstallLeavesNoStagingFolderAndTheOldEntryInPlace) {
  write_text(weeks() / FOLDER, "a file where the week folder should be");
  publish(good_signed_bundle());
  EXPECT_THAT(failure(options()), StartsWith("install failed for 2026-03-02: "));
  EXPECT_EQ(read_text(weeks() / FOLDER), "a file where the week folder should be");
  EXPECT_FALSE(fs::exists(state() / "active_week.json"));
  expect_no_leftovers();
}

TEST_F(E2EHub, OversizedDownloadIsCutOffAndLeavesNoPartialFile) {
  service_.set(ARCHIVE_PATH, {200, std::string(64 * 1024, 'z')});
  service_.set(SIG_PATH, {200, "sig"});
  try {
    fetch_bundle(service_.base_url(), MONDAY, 10.0, weeks() / "_incoming", 1024);
    FAIL() << "fetched";
  } catch (const HubMaterialsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "materials host sent more than 1024 bytes for bundle_2026-03-02.zip");
  }
  expect_no_leftovers();
}

TEST_F(E2EHub, FetchHashesAsItArrives) {
  auto bundle = good_signed_bundle();
  publish(bundle);
  const auto fetched = fetch_bundle(service_.base_url(), MONDAY, 10.0, weeks() / "_incoming");
  EXPECT_EQ(fetched.archive, bundle.first);
  EXPECT_EQ(fetched.signature, bundle.second);  // line end trimmed
  EXPECT_EQ(fetched.sha256, sha256_hex(bundle.first));
  expect_no_leftovers();
}

TEST_F(E2EHub, BadInputIsRefusedAndLeavesTheWeekAndPointerAsTheyWere) {
  install_first_copy();
  const auto before_weeks = snapshot(weeks());
  const auto before_state = snapshot(state());

  auto entries = sample_entries();
  auto [archive, sig] = good_signed_bundle();
  std::string flipped = archive;
  flipped[flipped.size() / 2] ^= 0x20;
  auto unsafe = sample_entries();
  unsafe.push_back({"01_active_watchlist/../../escape.txt", "x"});
  struct Case {
    const char* what;
    std::pair<std::string, std::string> bundle;
    std::string text;
  } cases[] = {
      {"flipped byte", {flipped, sig},
       "REFUSED bundle for 2026-03-02: bundle signature INVALID (InvalidSignature)"},
      {"other key", signed_archive(entries, manifest_for(entries), stranger_keys()),
       "REFUSED bundle for 2026-03-02: bundle signature INVALID (InvalidSignature)"},
      {"other week", good_signed_bundle(PREVIOUS_MONDAY),
       "REFUSED bundle for 2026-03-02: bundle is for week 2026-02-23, expected 2026-03-02 "
       "(replay/rollback refused)"},
      {"empty signature", {archive, ""},
       "REFUSED bundle for 2026-03-02: bundle signature INVALID (InvalidSignature)"},
      {"unsafe member", signed_archive(unsafe, manifest_for(unsafe)),
       "REFUSED bundle for 2026-03-02: unsafe member path: 01_active_watchlist/../../escape.txt"},
  };
  for (const auto& c : cases) {
    publish(c.bundle);
    auto o = options();
    o.wait_minutes = 60;  // refusals are never retried
    const auto before_requests = service_.seen().size();
    EXPECT_EQ(failure(o), c.text) << c.what;
    EXPECT_EQ(service_.seen().size(), before_requests + 2) << c.what;
    EXPECT_EQ(snapshot(weeks()), before_weeks) << c.what;
    EXPECT_EQ(snapshot(state()), before_state) << c.what;
    expect_no_leftovers();
  }
  EXPECT_FALSE(fs::exists(data() / "escape.txt"));
  EXPECT_FALSE(fs::exists(weeks() / "escape.txt"));
}

TEST_F(E2EHub, ReinstallSetsTheOldFolderAsideAndCarriesEveryStateFolder) {
  install_first_copy();
  const fs::path week = weeks() / FOLDER;
  write_text(week / "05_live_paper_trader_acct2/state/managed_positions.json", "[\"acct2\"]");
  write_text(week / "05_live_paper_trader_v1_2/state/managed_positions.json", "[\"v12\"]");
  write_text(week / "02_balanced_1d_zones/AAPL/zones.csv", "old zones");
  write_text(week / "01_active_watchlist/_reconcile_TSLA.txt", "TSLA\n");
  write_text(week / "user_watchlist_applied.json", "{\"user\": [\"TSLA\"]}");

  clock_.advance(std::chrono::hours(1));
  const auto installed = fetch_and_install(MONDAY, options());

  EXPECT_EQ(read_text(week / "05_live_paper_trader_v1_3/state/managed_positions.json"),
            "[{\"symbol\": \"AAPL\"}]");
  EXPECT_EQ(read_text(week / "05_live_paper_trader_acct2/state/managed_positions.json"), "[\"acct2\"]");
  EXPECT_EQ(read_text(week / "05_live_paper_trader_v1_2/state/managed_positions.json"), "[\"v12\"]");
  EXPECT_FALSE(fs::exists(week / "02_balanced_1d_zones"));       // rebuilt by the zone builder
  EXPECT_FALSE(fs::exists(week / "01_active_watchlist/_reconcile_TSLA.txt"));  // the bundle's folder
  EXPECT_FALSE(fs::exists(week / "user_watchlist_applied.json"));

  const fs::path aside = weeks() / (FOLDER + ".replaced-20260228T153000Z");
  EXPECT_EQ(read_text(aside / "02_balanced_1d_zones/AAPL/zones.csv"), "old zones");
  EXPECT_EQ(read_text(aside / "05_live_paper_trader_v1_3/state/managed_positions.json"),
            "[{\"symbol\": \"AAPL\"}]");
  EXPECT_THAT(lines_, Contains("materials: previous '" + FOLDER + "' moved aside to " + FOLDER +
                               ".replaced-20260228T153000Z"));
  EXPECT_EQ(parse_json(read_text(state() / "active_week.json"))["week_dir"], week.string());
  EXPECT_EQ(installed.week_dir, week);

  // A second reinstall within the same second keeps both earlier folders.
  fetch_and_install(MONDAY, options());
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_TRUE(fs::exists(weeks() / (FOLDER + ".replaced-20260228T153000Z-2")));
  expect_no_leftovers();
}

TEST_F(E2EHub, LeftoverStagingFolderIsRemovedBeforeTheNextInstall) {
  write_text(weeks() / "_incoming" / (FOLDER + ".tmp") / "stale.txt", "interrupted");
  publish(good_signed_bundle());
  fetch_and_install(MONDAY, options());
  EXPECT_FALSE(fs::exists(weeks() / FOLDER / "stale.txt"));
  expect_no_leftovers();
}

TEST_F(HubInstall, WithoutAKeyNothingIsInstalled) {
  auto [archive, sig] = good_signed_bundle();
  InstallOptions o;
  o.weeks_dir = weeks();
  o.state_dir = state();
  o.clock = &clock_;
  env_unset("ORVIK_MATERIALS_PUBKEY");
  for (const char* key : {"", "0000000000000000000000000000000000000000000000000000000000000000"}) {
    if (*key) env_set("ORVIK_MATERIALS_PUBKEY", key);
    try {
      install_bundle(archive, sig, MONDAY, o);
      ADD_FAILURE() << "installed with key '" << key << "'";
    } catch (const HubMaterialsError& e) {
      EXPECT_THAT(e.what(), StartsWith("REFUSED bundle for 2026-03-02: materials public key "));
    }
  }
  EXPECT_FALSE(fs::exists(weeks()));
  EXPECT_FALSE(fs::exists(state()));
}

TEST(HubKeys, DevelopmentKeyWinsAndAPackagedBuildIgnoresIt) {
  const std::string maker_hex = to_hex(maker_keys().public_key);
  const std::string other_hex = to_hex(stranger_keys().public_key);
  EXPECT_EQ(public_key_bytes(KeySources{false, maker_hex, other_hex}), maker_keys().public_key);
  EXPECT_EQ(public_key_bytes(KeySources{false, "", other_hex}), stranger_keys().public_key);
  EXPECT_EQ(public_key_bytes(KeySources{true, maker_hex, other_hex}), stranger_keys().public_key);
  EXPECT_FALSE(is_dev_placeholder(KeySources{false, maker_hex, ""}));
}

TEST(HubKeys, PlaceholderAndBadKeysAreRefused) {
  const std::string zeros(ORVIK_MATERIALS_PUBKEY_HEX);
  EXPECT_TRUE(is_dev_placeholder(KeySources{false, "", ""}));
  EXPECT_TRUE(is_dev_placeholder(KeySources{true, "ignored", zeros}));
  try {
    public_key_bytes(KeySources{true, "", ""});
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "materials public key not configured in this build (rebuild with "
              "-DORVIK_MATERIALS_PUBKEY_HEX=<64 hex digits>)");
  }
  EXPECT_THROW(public_key_bytes(KeySources{false, "", zeros}), ConfigError);
  EXPECT_THROW(public_key_bytes(KeySources{false, zeros, ""}), ValueError);  // explicit zero key
  EXPECT_THROW(public_key_bytes(KeySources{false, "zz" + zeros.substr(2), ""}), ValueError);
  try {
    public_key_bytes(KeySources{false, to_hex(maker_keys().public_key).substr(2), ""});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "materials public key must be 32 bytes");
  }
}

TEST(HubSettings, SourceAndUrlInADevelopmentRun) {
  env_reset_overlay();
  env_unset("ORVIK_MATERIALS_SOURCE");
  EXPECT_EQ(materials_source(), "hub");
  env_set("ORVIK_MATERIALS_SOURCE", "  Local ");
  EXPECT_EQ(materials_source(), "local");
  env_set("ORVIK_MATERIALS_SOURCE", "   ");
  EXPECT_EQ(materials_source(), "hub");
  env_set("ORVIK_MATERIALS_URL", " https://example.test/api/materials// ");
  EXPECT_EQ(materials_url(), "https://example.test/api/materials");
  env_reset_overlay();
}

TEST(HubFetch, EmptyBaseUrlFailsAtOnce) {
  try {
    fetch_bundle("  ", MONDAY);
    FAIL();
  } catch (const HubMaterialsError& e) {
    EXPECT_EQ(std::string(e.what()), "materials URL not configured (ORVIK_MATERIALS_URL)");
  }
}

}  // namespace
}  // namespace orvik::materials
