#pragma once
// A stand-in update service on loopback HTTPS with a test update key, builds whose
// programs are small shell-script executables, and a fresh data folder per test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "materials/bundle_fixtures.h"
#include "materials/hub_service.h"
#include "orvik_trader/app/updates/manifest.h"
#include "orvik_trader/encoding.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/net.h"
#include "support/data_folder.h"

namespace orvik::app::updates::fixtures {

using materials::fixtures::TestKeys;
using materials::fixtures::ZipEntry;

inline const TestKeys& update_keys() {
  static const TestKeys keys = [] {
    auto [priv, pub] = materials::generate_keypair();
    return TestKeys{priv, pub};
  }();
  return keys;
}

// A build of `version`: the two programs print their name and version.
// `runner_body` replaces the runner's script body when given.
inline std::vector<ZipEntry> build_entries(const std::string& version, const std::string& top = "",
                                           const std::string& runner_body = "") {
  auto script = [&](const std::string& name) {
    return "#!/bin/sh\necho " + name + " " + version + "\n";
  };
  return {{top + "OrvikTrader", script("OrvikTrader"), 0100755},
          {top + "OrvikTraderRun",
           runner_body.empty() ? script("OrvikTraderRun") : "#!/bin/sh\n" + runner_body, 0100755},
          {top + "build_manifest.json", "{\"version\": \"" + version + "\"}"},
          {top + "lib/readme.txt", "build " + version + "\n"}};
}

inline json manifest_json(const std::string& version, const std::string& zip,
                          const std::string& published_at = "2026-03-02T12:00:00+00:00") {
  json m = json::object();
  m["schema"] = 1;
  m["product"] = "orvik-trader";
  m["version"] = version;
  m["url"] = "OrvikTrader-" + version + ".zip";
  m["sha256"] = sha256_hex(zip);
  m["size"] = zip.size();
  m["min_version"] = "0.0.0";
  m["kill_switch"] = "";
  m["notes"] = "notes of " + version;
  if (!published_at.empty()) m["published_at"] = published_at;
  return m;
}

// Every file below a folder with its content ("<dir>" for folders).
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).generic_string();
    out[rel] = e.is_regular_file() ? materials::fixtures::read_text(e.path()) : std::string("<dir>");
  }
  return out;
}

class UpdateServiceTest : public orvik::test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    env_set("ORVIK_UPDATE_PUBKEY", to_hex(update_keys().public_key));
    env_set("ORVIK_UPDATE_URL", service_.base_url());
    set_extra_ca_bundle(service_.ca_file());
  }
  void TearDown() override {
    set_extra_ca_bundle(std::nullopt);
    DataFolderTest::TearDown();
  }

  // Publishes the manifest text signed by `signer` and, when given, the zip at its url.
  void publish(const json& manifest, const std::string& zip = {},
               const TestKeys& signer = update_keys()) {
    const std::string text = dump_json(manifest, JsonStyle{.indent = 2});
    service_.set("/materials/manifest.json", {200, text});
    service_.set("/materials/manifest.json.sig",
                 {200, materials::sign_bytes(signer.private_key, text) + "\n"});
    if (!zip.empty()) service_.set("/materials/" + manifest.value("url", std::string()), {200, zip});
  }
  // A good build of `version` published with the manifest; returns the zip.
  std::string publish_build(const std::string& version,
                            const std::string& published_at = "2026-03-02T12:00:00+00:00") {
    const std::string zip = materials::fixtures::raw_zip(build_entries(version));
    publish(manifest_json(version, zip, published_at), zip);
    return zip;
  }
  std::vector<std::string> paths_seen() {
    std::vector<std::string> out;
    for (const auto& s : service_.seen()) out.push_back(s.path);
    return out;
  }

  materials::fixtures::MaterialsService service_;
};

}  // namespace orvik::app::updates::fixtures
