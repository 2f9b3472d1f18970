// A minisign key pair made by the real minisign tool, for signing test packages.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::testing {

// Standard Base64 with padding, as the build configures the key and the manifest carries
// signatures.
std::string base64_encode(std::string_view bytes);

class MinisignKey {
 public:
  // Writes <folder>/<name>.pub and <folder>/<name>.key (no password).
  MinisignKey(const std::string& folder, const std::string& name);
  bool ok() const { return ok_; }
  // The public-key file's text.
  std::string public_key_file() const;
  // The .minisig text for a file; prehashed unless legacy.
  std::string sign(const std::string& path, const std::string& trusted_comment,
                   bool legacy = false) const;

 private:
  std::string base_;
  bool ok_ = false;
};

}  // namespace tarnwell::testing
