// Verification of update packages signed with minisign (Ed25519, prehashed or legacy).
#pragma once

#include "error.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwell::updater {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The two lines of a minisign public-key file (or its key line alone).
Result<PublicKey> parse_public_key(std::string_view key_file);
// Base64 of a whole public-key file, as the build configures it.
Result<PublicKey> decode_public_key(std::string_view base64_key_file);

// Checks a package against a .minisig file's text; on success returns the trusted comment.
Result<std::string> verify_signature(const PublicKey& key, std::span<const unsigned char> package,
                                     std::string_view minisig);

// Base64 (standard alphabet, padded) to bytes; nullopt-like error on bad input.
Result<std::string> base64_decode(std::string_view text);

}  // namespace tarnwell::updater
