// Releases on a loopback HTTPS update server: the manifest at /releases/update.json and
// packages signed in the test with minisign keys made for it.
#pragma once

#include "https_server.h"
#include "minisign_key.h"
#include "test_env.h"

#include <optional>
#include <string>

namespace tarnwell::testing {

struct ReleasePackage {
  std::string version;
  std::optional<std::string> notes;
  std::string bytes;
  std::string minisig;  // the .minisig file's text
};

class UpdateRelease {
 public:
  UpdateRelease();

  // The server runs and both keys exist.
  bool ok() const { return server_.running() && key_.ok() && other_key_.ok(); }
  std::string endpoint() const { return server_.url("releases/update.json"); }
  std::string ca_file() const { return server_.ca_file(); }
  // The trusted key as the build configures it: Base64 of its public-key file.
  std::string pubkey() const { return base64_encode(key_.public_key_file()); }

  // `bytes` as `version`, signed with the trusted key (or another one) with the trusted comment
  // "version:<version>" unless one is given.
  ReleasePackage package(const std::string& version, const std::string& bytes,
                         std::optional<std::string> notes = std::nullopt, bool other_key = false,
                         std::optional<std::string> trusted_comment = std::nullopt) const;
  // Serves the package and a manifest that offers it for this platform.
  void publish(const ReleasePackage& package) const;
  // The address and file behind a published package, for tests that replace what is served.
  std::string package_url(const std::string& version) const;
  std::string package_path(const std::string& version) const;
  void put(const std::string& name, const std::string& content) const {
    server_.put(name, content);
  }
  std::string path(const std::string& name) const { return server_.path(name); }

 private:
  HttpsServer server_;
  TempDir keys_;
  MinisignKey key_;
  MinisignKey other_key_;
};

}  // namespace tarnwell::testing
