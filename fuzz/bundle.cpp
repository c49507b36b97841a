// The weekly bundle's archive after its signature holds (the target signs each input with
// a key of its own, so the manifest, the member list, the whitelist, safe paths, sizes and
// hashes are what gets exercised), its extraction, and the update build's archive
// unpacking with the checks that protect the disk.
#include "orvik_trader/materials/bundle.h"
#include "support.h"

namespace fs = std::filesystem;
namespace materials = orvik::materials;

namespace {

// Small enough that an archive that inflates past it is refused quickly.
constexpr std::uint64_t MEMBER_CAP = 1u << 20;

const std::pair<std::string, std::string>& keys() {
  static const auto pair = materials::generate_keypair();
  return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive = orvik::fuzz::as_text(data, size);
  const fs::path out = orvik::fuzz::scratch() / "week";
  const fs::path zip = orvik::fuzz::scratch() / "build.zip";
  std::error_code ec;
  using orvik::fuzz::answers;

  const std::string signature = materials::sign_bytes(keys().first, archive);
  bool verified = false;
  answers([&] {
    (void)materials::verify_bundle(archive, signature, keys().second, std::nullopt, MEMBER_CAP);
    verified = true;
  });
  fs::remove_all(out, ec);
  fs::create_directories(out);
  // Extraction checks every member itself; it runs on refused archives too.
  answers([&] { (void)materials::extract_bundle(archive, out, MEMBER_CAP); });
  if (verified) answers([&] { (void)materials::extract_bundle(archive, out, MEMBER_CAP); });

  orvik::fuzz::put(zip, archive);
  fs::remove_all(out, ec);
  fs::create_directories(out);
  answers([&] { (void)materials::extract_archive_file(zip, out, MEMBER_CAP); });
  // Whatever was written stays below the destination.
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    const fs::path real = fs::weakly_canonical(entry.path());
    const auto rel = real.lexically_relative(fs::weakly_canonical(out));
    if (rel.empty() || *rel.begin() == "..") std::abort();
  }
  return 0;
}
