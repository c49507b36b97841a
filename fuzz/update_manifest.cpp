// The update manifest's checks after its fetch: the signature text, the JSON object,
// schema and product, the replay guard against the newest publication time seen (kept
// in the runtime facts), the manifest record and its versions; and the two files the
// staging step reads back (the staged-update record and a stage's completion marker).
#include "orvik_trader/app/updates/manifest.h"
#include "orvik_trader/app/updates/staging.h"
#include "orvik_trader/json_io.h"
#include "orvik_trader/materials/bundle.h"
#include "orvik_trader/paths.h"
#include "support.h"

namespace fs = std::filesystem;
namespace updates = orvik::app::updates;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvik::fuzz::use_scratch_data_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = orvik::fuzz::as_text(data, size);
  using orvik::fuzz::answers;
  static const std::string public_key = orvik::materials::generate_keypair().second;
  answers([&] { orvik::materials::verify_bytes(public_key, "manifest", bytes); });

  // A stored time to order against, then the input as the manifest.
  static const std::string runtime =
      orvik::json{{std::string(updates::PUBLISHED_AT_KEY), "2026-03-01T12:00:00+00:00"}}.dump();
  orvik::fuzz::put(orvik::alert_runtime_file(), runtime);
  answers([&] {
    const orvik::json object = orvik::parse_json(bytes);
    if (!object.is_object()) return;
    updates::refuse_replayed(object);
  });
  answers([&] {
    const orvik::json object = orvik::parse_json(bytes);
    if (!object.is_object()) return;
    const updates::Manifest m = updates::Manifest::from_json(object);
    (void)updates::version_above(m.version, "0.2.10");
    (void)updates::version_above("0.2.10", m.min_version);
  });
  (void)updates::parse_version(bytes);

  orvik::fuzz::put(updates::pending_file(), bytes);
  (void)updates::read_pending();
  (void)updates::staged_version();
  const fs::path stage = updates::staged_root() / "9.9.9";
  orvik::fuzz::put(stage / std::string(updates::STAGE_MARKER), bytes);
  orvik::fuzz::put(stage / "OrvikTrader", "program");
  (void)updates::stage_is_complete(stage);
  (void)updates::stage_is_complete(stage, std::string(64, 'a'));
  return 0;
}
