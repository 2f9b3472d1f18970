// The user's OpenSSH known_hosts file, read only: what it records for one host, port and key.
#pragma once

#include "error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// Standard Base64 with padding, and its decoding (nullopt for text that is not Base64).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// The key type named at the start of a public-key blob; empty when the blob is malformed.
std::string key_blob_type(std::string_view blob);

// The name known_hosts files use for a host: itself on port 22, "[host]:port" otherwise.
std::string known_hosts_name(std::string_view host, std::uint16_t port);

struct KnownHostsMatch {
  enum class Kind {
    none,     // nothing for this host and key type
    holds,    // an entry holds the presented key
    other,    // an entry of the same type holds another key (this wins over a holding entry)
    revoked,  // a @revoked line lists the presented key (this wins over everything)
  };
  Kind kind = Kind::none;
  // The number of the entry named (comment lines are not counted), for other and revoked.
  int line = 0;
  // Entries skipped because they could not be parsed: too few fields, or an undecodable key
  // on a line for this host.
  std::vector<int> unreadable_lines;
};

// A file that cannot be opened lists nothing; one that fails while being read is an error.
// Lines are read as bytes and a line that cannot be parsed is skipped, so every @revoked line
// that parses applies.
Result<KnownHostsMatch> check_known_hosts(const std::filesystem::path& path, std::string_view host,
                                          std::uint16_t port, std::string_view key_blob);

}  // namespace tarnwell
