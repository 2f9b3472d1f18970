/*
 * Builds signed packages for a test and puts them on the local HTTPS server together with a
 * manifest. package() only signs and returns the result; nothing is served until publish(), which
 * puts the package up before the manifest that points to it.
 */
#include "update_release.h"

#include "updater/manifest.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace tarnwell::testing {

// keys_ is declared before both keys, so its folder exists when they are made in it.
UpdateRelease::UpdateRelease() : key_(keys_.path(), "release"), other_key_(keys_.path(), "other") {}

ReleasePackage UpdateRelease::package(const std::string& version, const std::string& bytes,
                                      std::optional<std::string> notes, bool other_key,
                                      std::optional<std::string> trusted_comment) const {
  std::string file = keys_.file("package-" + version);
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the file is signed.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  const MinisignKey& signer = other_key ? other_key_ : key_;
  return ReleasePackage{version, std::move(notes), bytes,
                        signer.sign(file, trusted_comment.value_or("version:" + version))};
}

std::string UpdateRelease::package_url(const std::string& version) const {
  return server_.url("releases/tarnwell-" + version);
}

std::string UpdateRelease::package_path(const std::string& version) const {
  return server_.path("releases/tarnwell-" + version);
}

void UpdateRelease::publish(const ReleasePackage& package) const {
  server_.put("releases/tarnwell-" + package.version, package.bytes);
  nlohmann::json manifest = {
      {"version", package.version},
      {"platforms",
       {{std::string(updater::kPlatformKey),
         {{"url", package_url(package.version)}, {"signature", base64_encode(package.minisig)}}}}}};
  // Without notes the manifest has no such key at all, rather than a null.
  if (package.notes) manifest["notes"] = *package.notes;
  server_.put("releases/update.json", manifest.dump());
}

}  // namespace tarnwell::testing
