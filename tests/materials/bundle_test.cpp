#include "orvik_trader/materials/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zip.h>

#include "materials/bundle_fixtures.h"

namespace orvik::materials {
namespace {

using namespace ::testing;
using namespace fixtures;

std::string refusal(const std::string& archive, const std::string& sig,
                    std::optional<date::year_month_day> expected = MONDAY,
                    const std::string& key = maker_keys().public_key) {
  try {
    verify_bundle(archive, sig, key, expected);
  } catch (const BundleError& e) {
    return e.what();
  }
  return "accepted";
}

std::string refusal_of(const std::vector<ZipEntry>& entries, const json& manifest) {
  auto [archive, sig] = signed_archive(entries, manifest);
  return refusal(archive, sig);
}

// Names of an archive's members in order, read back through libzip.
std::vector<std::string> member_names(const std::string& archive) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    names.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << names.back();
  }
  zip_discard(za);
  return names;
}

TEST(BundleName, IsTheMondaysDate) {
  EXPECT_EQ(bundle_name(MONDAY), "bundle_2026-03-02.zip");
}

TEST(Sha256, MatchesKnownDigestsForBytesFilesAndPieces) {
  const std::string abc_hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex("abc"), abc_hex);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 pieces;
  pieces.update("a");
  pieces.update("bc");
  EXPECT_EQ(pieces.hex_digest(), abc_hex);
  TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, 'x');  // more than one 1 MiB piece
  write_text(dir.path() / "f.bin", big);
  EXPECT_EQ(sha256_file(dir.path() / "f.bin"), sha256_hex(big));
}

TEST(WriterSide, BuildsTheWhitelistedFilesInOrderWithTheManifestLast) {
  TempDir dir;
  make_week_folder(dir.path());
  const auto archive = build_bundle(dir.path(), MONDAY, FRIDAY, "maker", true, "0.1.0");
  EXPECT_THAT(member_names(archive),
              ElementsAre("Tickers.txt", "splits_window.json",
                          "01_active_watchlist/paper_trade_symbols_active_STRICT.txt",
                          "06_earnings_blackout/earnings_calendar.json",
                          "07_regime_data/qqq_5y_1d_regular_hours.csv",
                          "07_regime_data/spy_5y_1d_regular_hours.csv",
                          "04_source_price_data/AAPL_5y_1d_yahoo.csv", "manifest.json"));
  const auto without_prices = build_bundle(dir.path(), MONDAY, FRIDAY, "maker", false);
  EXPECT_THAT(member_names(without_prices),
              Not(Contains("04_source_price_data/AAPL_5y_1d_yahoo.csv")));
}

TEST(WriterSide, SignedBundleVerifiesAndExtracts) {
  TempDir dir;
  make_week_folder(dir.path() / "src");
  const auto archive = build_bundle(dir.path() / "src", MONDAY, FRIDAY, "maker");
  const auto sig = sign_bytes(maker_keys().private_key, archive);

  const auto v = verify_bundle(archive, sig, maker_keys().public_key, MONDAY);
  EXPECT_EQ(v.week_monday, MONDAY);
  EXPECT_EQ(v.source_friday, FRIDAY);
  EXPECT_EQ(v.publisher, "maker");
  EXPECT_EQ(v.files, 7);
  EXPECT_EQ(v.sha256, sha256_hex(archive));
  EXPECT_EQ(v.min_client_version, "0.1.0");
  EXPECT_THAT(v.built_at, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}\\+00:00"));

  const fs::path out = dir.path() / "out";
  EXPECT_EQ(extract_bundle(archive, out), 7);
  EXPECT_EQ(read_text(out / "Tickers.txt"), "AAPL\nMSFT\n");
  EXPECT_EQ(read_text(out / "07_regime_data/spy_5y_1d_regular_hours.csv"),
            "date,close\n2026-02-27,600\n");
  EXPECT_FALSE(fs::exists(out / "manifest.json"));
  EXPECT_FALSE(fs::exists(out / "02_balanced_1d_zones"));
  EXPECT_FALSE(fs::exists(out / "05_live_paper_trader_v1_3"));
  EXPECT_FALSE(fs::exists(out / "notes.txt"));
}

TEST(WriterSide, ManifestIsIndentedByOneBlankInTheDocumentedOrder) {
  TempDir dir;
  write_text(dir.path() / "Tickers.txt", "AAPL\n");
  const auto archive = build_bundle(dir.path(), MONDAY, FRIDAY, "maker");
  zip_error_t err;
  zip_error_init(&err);
  zip_t* za = zip_open_from_source(
      zip_source_buffer_create(archive.data(), archive.size(), 0, &err), ZIP_RDONLY, &err);
  zip_file_t* f = zip_fopen(za, "manifest.json", 0);
  std::string text(4096, '\0');
  text.resize(static_cast<std::size_t>(zip_fread(f, text.data(), text.size())));
  zip_fclose(f);
  zip_discard(za);
  EXPECT_THAT(text, StartsWith("{\n \"schema\": 1,\n \"week_monday\": \"2026-03-02\",\n"
                               " \"source_friday\": \"2026-02-27\",\n \"built_at\": \""));
  EXPECT_THAT(text, HasSubstr("\"publisher\": \"maker\",\n \"min_client_version\": \"0.1.0\",\n"
                              " \"files\": [\n  {\n   \"path\": \"Tickers.txt\",\n"
                              "   \"sha256\": \"" + sha256_hex("AAPL\n") +
                              "\",\n   \"size\": 5\n  }\n ]\n}"));
}

TEST(WriterSide, EmptyWeekFolderHasNothingToBundle) {
  TempDir dir;
  write_text(dir.path() / "02_balanced_1d_zones/AAPL/z.csv", "x");
  try {
    build_bundle(dir.path(), MONDAY, FRIDAY, "maker");
    FAIL() << "built";
  } catch (const BundleError& e) {
    EXPECT_EQ(std::string(e.what()), "nothing to bundle under " + dir.path().string());
  }
}

TEST(VerifyBytes, SignatureWithSurroundingBlanksAndLineEndVerifies) {
  const auto sig = sign_bytes(maker_keys().private_key, "data");
  EXPECT_NO_THROW(verify_bytes(maker_keys().public_key, "data", sig + "\r\n"));
  EXPECT_NO_THROW(verify_bytes(maker_keys().public_key, "data", "  " + sig + "\n"));
}

TEST(VerifyBytes, RefusalsNameTheReason) {
  const auto sig = sign_bytes(maker_keys().private_key, "data");
  const std::string zero_key(32, '\0');
  std::string identity_key(32, '\0');
  identity_key[0] = 1;
  struct Case {
    std::string key, data, sig, reason;
  } cases[] = {
      {maker_keys().public_key, "datA", sig, "InvalidSignature"},
      {stranger_keys().public_key, "data", sig, "InvalidSignature"},
      {maker_keys().public_key, "data", "", "InvalidSignature"},
      {maker_keys().public_key, "data", "not base64!", "InvalidBase64"},
      {maker_keys().public_key, "data", sig.substr(0, 40), "InvalidSignature"},
      {maker_keys().public_key.substr(0, 31), "data", sig, "InvalidKey"},
      {zero_key, "data", sig, "InvalidKey"},
      {identity_key, "data", sig, "InvalidKey"},
  };
  for (const auto& c : cases) {
    try {
      verify_bytes(c.key, c.data, c.sig);
      ADD_FAILURE() << "verified: " << c.reason;
    } catch (const BundleError& e) {
      EXPECT_EQ(std::string(e.what()), "bundle signature INVALID (" + c.reason + ")");
    }
  }
}

TEST(PublicKeyUse, SmallOrderPointsAreRefusedWhateverTheSignBit) {
  EXPECT_TRUE(is_usable_public_key(maker_keys().public_key));
  std::string order2(32, '\xff');
  order2[0] = '\xec';
  order2[31] = '\x7f';
  EXPECT_FALSE(is_usable_public_key(order2));
  order2[31] = '\xff';
  EXPECT_FALSE(is_usable_public_key(order2));
  EXPECT_FALSE(is_usable_public_key(std::string(32, '\0')));
  EXPECT_FALSE(is_usable_public_key(""));
}

TEST(VerifyBundle, FlippedByteAnywhereFailsAtTheSignature) {
  auto [archive, sig] = good_signed_bundle();
  EXPECT_EQ(refusal(archive, sig), "accepted");
  for (std::size_t pos : {std::size_t{0}, archive.size() / 2, archive.size() - 1}) {
    std::string bad = archive;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    EXPECT_EQ(refusal(bad, sig), "bundle signature INVALID (InvalidSignature)") << pos;
  }
}

TEST(VerifyBundle, AnotherWeeksBundleIsAReplay) {
  auto [archive, sig] = good_signed_bundle(PREVIOUS_MONDAY);
  EXPECT_EQ(refusal(archive, sig),
            "bundle is for week 2026-02-23, expected 2026-03-02 (replay/rollback refused)");
  EXPECT_EQ(refusal(archive, sig, std::nullopt), "accepted");
}

TEST(VerifyBundle, ArchiveThatIsNoZipOrHasNoManifestIsUnreadable) {
  const std::string garbage = "this is not a zip archive";
  EXPECT_THAT(refusal(garbage, sign_bytes(maker_keys().private_key, garbage)),
              StartsWith("bundle unreadable / no manifest (BadZipFile: "));
  const auto no_manifest = raw_zip(sample_entries());
  EXPECT_EQ(refusal(no_manifest, sign_bytes(maker_keys().private_key, no_manifest)),
            "bundle unreadable / no manifest (KeyError: There is no item named "
            "'manifest.json' in the archive)");
  auto bad_json = raw_zip({{"manifest.json", "{not json"}});
  EXPECT_THAT(refusal(bad_json, sign_bytes(maker_keys().private_key, bad_json)),
              StartsWith("bundle unreadable / no manifest (JSONDecodeError: "));
  auto list_json = raw_zip({{"manifest.json", "[1]"}});
  EXPECT_EQ(refusal(list_json, sign_bytes(maker_keys().private_key, list_json)),
            "bundle unreadable / no manifest (TypeError: manifest is not a JSON object)");
}

TEST(VerifyBundle, ManifestFieldRefusals) {
  const auto entries = sample_entries();
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string text;
  } cases[] = {
      {"schema 2", [](json& m) { m["schema"] = 2; }, "bundle schema 2 != 1"},
      {"schema absent", [](json& m) { m.erase("schema"); }, "bundle schema -1 != 1"},
      {"schema text", [](json& m) { m["schema"] = "1"; }, "bundle schema \"1\" != 1"},
      {"schema fraction", [](json& m) { m["schema"] = 1.5; }, "bundle schema 1.5 != 1"},
      {"schema past any count", [](json& m) { m["schema"] = 1e300; }, "bundle schema 1e+300 != 1"},
      {"no monday", [](json& m) { m.erase("week_monday"); },
       "manifest dates missing/invalid: week_monday missing"},
      {"bad friday", [](json& m) { m["source_friday"] = "2026-02-30"; },
       "manifest dates missing/invalid: source_friday '2026-02-30' is not a YYYY-MM-DD date"},
      {"files not objects", [](json& m) { m["files"] = json::array({"Tickers.txt"}); },
       "bundle unreadable / no manifest (TypeError: files entry 0 is not an object with a path)"},
  };
  for (const auto& c : cases) {
    json m = manifest_for(entries);
    c.change(m);
    EXPECT_EQ(refusal_of(entries, m), c.text) << c.what;
  }
}

TEST(VerifyBundle, ListedButMissingOrPresentButUnlistedIsAMismatch) {
  auto entries = sample_entries();
  json m = manifest_for(entries);
  m["files"].push_back(json{{"path", "07_regime_data/qqq.csv"}, {"sha256", "00"}, {"size", 1}});
  auto extra = entries;
  extra.push_back({"01_active_watchlist/unlisted.txt", "x"});
  EXPECT_EQ(refusal_of(extra, m),
            "manifest/member mismatch: ['01_active_watchlist/unlisted.txt', "
            "'07_regime_data/qqq.csv']");

  std::vector<ZipEntry> many;
  for (int i = 0; i < 7; ++i) many.push_back({"01_active_watchlist/f" + std::to_string(i), "x"});
  EXPECT_EQ(refusal_of(many, manifest_for({})),
            "manifest/member mismatch: ['01_active_watchlist/f0', '01_active_watchlist/f1', "
            "'01_active_watchlist/f2', '01_active_watchlist/f3', '01_active_watchlist/f4']");
}

TEST(VerifyBundle, MemberRefusalsBeforeAnythingIsWritten) {
  struct Case {
    ZipEntry entry;
    std::string text;
  } cases[] = {
      {{"02_balanced_1d_zones/AAPL/zones.csv", "z"},
       "unexpected member outside the whitelist: 02_balanced_1d_zones/AAPL/zones.csv"},
      {{"05_live_paper_trader_v1_3/state/managed_positions.json", "[]"},
       "unexpected member outside the whitelist: 05_live_paper_trader_v1_3/state/managed_positions.json"},
      {{"notes.txt", "n"}, "unexpected member outside the whitelist: notes.txt"},
      {{"/etc/passwd", "p"}, "unexpected member outside the whitelist: /etc/passwd"},
      {{"01_active_watchlist/../x", "x"}, "unsafe member path: 01_active_watchlist/../x"},
      {{"01_active_watchlist/..\\x", "x"}, "unsafe member path: 01_active_watchlist/..\\x"},
      {{"01_active_watchlist/C:x", "x"}, "unsafe member path: 01_active_watchlist/C:x"},
      {{"07_regime_data/a/../../../x", "x"}, "unsafe member path: 07_regime_data/a/../../../x"},
      {{"01_active_watchlist/link", "/etc/passwd", 0120777},
       "unsafe member (not a regular file): 01_active_watchlist/link"},
      // A name that is also the folder of another member: one of the two cannot be written.
      {{"07_regime_data/spy_5y_1d_regular_hours.csv/x", "x"},
       "member is both a file and a folder: 07_regime_data/spy_5y_1d_regular_hours.csv"},
      {{"07_regime_data/./SPY_5y_1d_regular_hours.csv/x", "x"},
       "member is both a file and a folder: 07_regime_data/spy_5y_1d_regular_hours.csv"},
      {{"07_regime_data/spy_5y_1d_regular_hours.csv\\x", "x"},
       "member is both a file and a folder: 07_regime_data/spy_5y_1d_regular_hours.csv"},
  };
  for (const auto& c : cases) {
    auto entries = sample_entries();
    entries.push_back(c.entry);
    EXPECT_EQ(refusal_of(entries, manifest_for(entries)), c.text) << c.entry.name;

    TempDir dir;
    auto archive = archive_with(entries, manifest_for(entries));
    EXPECT_THROW(extract_bundle(archive, dir.path() / "out"), BundleError) << c.entry.name;
    EXPECT_TRUE(!fs::exists(dir.path() / "out") || fs::is_empty(dir.path() / "out"));
  }
}

TEST(MemberSizeCap, MemberUnpackingPastTheCapIsRefusedAndNothingIsWritten) {
  constexpr std::uint64_t cap = 4096;  // above the manifest's own size
  const std::string too_large = "member too large: 07_regime_data/big.csv (more than 4096 bytes)";
  struct Case {
    std::string data;
    std::optional<std::uint32_t> stated_size;
    std::string text;
  } cases[] = {
      {std::string(cap, 'x'), std::nullopt, "accepted"},
      {std::string(cap + 1, 'x'), std::nullopt, too_large},
      // The headers may understate what a member unpacks to; the bytes read are what count.
      {std::string(2 * cap, 'x'), 10, too_large},
  };
  for (const auto& c : cases) {
    auto entries = sample_entries();
    entries.push_back({"07_regime_data/big.csv", c.data});
    auto archive = archive_with(entries, manifest_for(entries));
    if (c.stated_size) {
      archive = with_stated_size(archive, "07_regime_data/big.csv", *c.stated_size);
    }
    const auto sig = sign_bytes(maker_keys().private_key, archive);
    std::string verified = "accepted";
    try {
      verify_bundle(archive, sig, maker_keys().public_key, MONDAY, cap);
    } catch (const BundleError& e) {
      verified = e.what();
    }
    EXPECT_EQ(verified, c.text);

    TempDir dir;
    const fs::path out = dir.path() / "out";
    std::string extracted = "accepted";
    try {
      extract_bundle(archive, out, cap);
    } catch (const BundleError& e) {
      extracted = e.what();
    }
    EXPECT_EQ(extracted, c.text);
    if (c.text != "accepted") {
      // No part of it stays behind, under its own name or a temporary one.
      fs::create_directories(out);
      for (const auto& e : fs::recursive_directory_iterator(out)) {
        EXPECT_FALSE(e.is_regular_file() && e.path().filename().string().starts_with("big.csv"))
            << e.path();
      }
    } else {
      EXPECT_EQ(read_text(out / "07_regime_data/big.csv"), c.data);
    }
  }
  auto [archive, sig] = good_signed_bundle();
  try {
    verify_bundle(archive, sig, maker_keys().public_key, MONDAY, 64);
    ADD_FAILURE() << "accepted";
  } catch (const BundleError& e) {
    EXPECT_EQ(std::string(e.what()), "member too large: manifest.json (more than 64 bytes)");
  }
}

TEST(VerifyBundle, DuplicateMembersAreRefused) {
  auto entries = sample_entries();
  auto listed = manifest_for(entries);
  entries.push_back({"Tickers.txt", "EVIL\n"});
  EXPECT_EQ(refusal_of(entries, listed), "duplicate member in archive: Tickers.txt");
  auto cased = sample_entries();
  cased.push_back({"01_active_watchlist/PAPER_TRADE_SYMBOLS_ACTIVE_STRICT.TXT", "EVIL\n"});
  EXPECT_EQ(refusal_of(cased, manifest_for(cased)),
            "duplicate member in archive: 01_active_watchlist/PAPER_TRADE_SYMBOLS_ACTIVE_STRICT.TXT");
}

TEST(VerifyBundle, ChangedMemberBytesAreAHashMismatch) {
  auto entries = sample_entries();
  auto m = manifest_for(entries);
  entries[1].data = "EVIL\n";
  EXPECT_EQ(refusal_of(entries, m),
            "member hash mismatch: 01_active_watchlist/paper_trade_symbols_active_STRICT.txt");
}

TEST(VerifyBundle, MinimumClientVersionIsRecordedNotEnforced) {
  auto entries = sample_entries();
  json absent = manifest_for(entries);
  absent.erase("min_client_version");
  absent.erase("publisher");
  auto [a1, s1] = signed_archive(entries, absent);
  const auto v1 = verify_bundle(a1, s1, maker_keys().public_key, MONDAY);
  EXPECT_EQ(v1.min_client_version, "0.0.0");
  EXPECT_EQ(v1.publisher, "");
  json high = manifest_for(entries);
  high["min_client_version"] = "9.9.9";
  auto [a2, s2] = signed_archive(entries, high);
  EXPECT_EQ(verify_bundle(a2, s2, maker_keys().public_key, MONDAY).min_client_version, "9.9.9");
}

TEST(ExtractBundle, NeverMakesAFolderOrFileThroughALinkedFolderAtTheDestination) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
  } cases[] = {
      {"a file in the linked folder", sample_entries()},
      {"a file in a folder below it",
       {{"Tickers.txt", "AAPL\n"}, {"01_active_watchlist/deeper/list.txt", "AAPL\n"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path outside = dir.path() / "outside";
    const fs::path dest = dir.path() / "dest";
    fs::create_directories(outside);
    fs::create_directories(dest);
    fs::create_directory_symlink(outside, dest / "01_active_watchlist");
    try {
      extract_bundle(archive_with(c.entries, manifest_for(c.entries)), dest);
      ADD_FAILURE() << "extracted: " << c.what;
    } catch (const BundleError& e) {
      EXPECT_THAT(e.what(), HasSubstr("unsafe member path: 01_active_watchlist/")) << c.what;
    }
    EXPECT_TRUE(fs::is_empty(outside)) << c.what;
    EXPECT_FALSE(fs::exists(dest / "Tickers.txt")) << c.what;
  }
}

TEST(ExtractBundle, LinkedFolderLeadingInsideTheDestinationIsFollowed) {
  TempDir dir;
  const fs::path dest = dir.path() / "dest";
  fs::create_directories(dest / "elsewhere");
  fs::create_directory_symlink(dest / "elsewhere", dest / "07_regime_data");
  auto entries = sample_entries();
  entries.push_back({"07_regime_data/sub/x.csv", "x\n"});
  EXPECT_EQ(extract_bundle(archive_with(entries, manifest_for(entries)), dest), 4);
  EXPECT_EQ(read_text(dest / "elsewhere/sub/x.csv"), "x\n");
  EXPECT_EQ(read_text(dest / "elsewhere/spy_5y_1d_regular_hours.csv"), "date,close\n");
}

TEST(ExtractBundle, ReplacesExistingFilesAndLinksInPlace) {
  TempDir dir;
  const fs::path dest = dir.path() / "dest";
  write_text(dir.path() / "victim.txt", "keep");
  fs::create_directories(dest);
  fs::create_symlink(dir.path() / "victim.txt", dest / "Tickers.txt");
  auto entries = sample_entries();
  EXPECT_EQ(extract_bundle(archive_with(entries, manifest_for(entries)), dest), 3);
  EXPECT_EQ(read_text(dir.path() / "victim.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(dest / "Tickers.txt"));
  EXPECT_EQ(read_text(dest / "Tickers.txt"), "AAPL\nMSFT\n");
}

}  // namespace
}  // namespace orvik::materials
