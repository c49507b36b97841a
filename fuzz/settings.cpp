// The settings file as the programs read it: the strict reader with its line rules and
// protected secrets (unprotected through a key of the target's own, so a value in the
// protected form is decoded and decrypted), the settings built from what it loaded, the
// alert settings, and the alert service's lenient reading of a file the strict one refuses.
#include "orvik_trader/config.h"
#include "orvik_trader/env.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/paths.h"
#include "orvik_trader/platform/platform.h"
#include "support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvik::fuzz::use_scratch_data_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = orvik::fuzz::as_text(data, size);
  static const auto store = orvik::platform::file_secret_store(orvik::fuzz::scratch() / "secret.key");
  static const bool key_made = !store->protect("made").empty();
  (void)key_made;
  using orvik::fuzz::answers;

  const fs::path file = orvik::env_file();
  orvik::fuzz::put(file, bytes);
  orvik::env_reset_overlay();
  answers([&] {
    orvik::load_env_file(file, store.get());
    (void)orvik::Settings::from_loaded_env();
  });
  answers([&] { (void)orvik::live::load_alert_config(); });
  orvik::env_reset_overlay();
  orvik::live::_load_env();  // never throws
  answers([&] { (void)orvik::live::load_alert_config(); });
  orvik::env_reset_overlay();
  return 0;
}
