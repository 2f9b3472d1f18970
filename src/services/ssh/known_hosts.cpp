/*
 * Looks up a server's key in a known_hosts file and reports whether it is held, contradicted by
 * another key of the same type, revoked, or not listed. Each line is cut into fields, its host
 * list is compared with the name built from host and port, and only then is its key decoded and
 * compared byte for byte. The whole file is read before the result is chosen, so a revocation near
 * the end still counts. Lines that cannot be read are collected in the result and do not stop the
 * pass.
 */
#include "services/ssh/known_hosts.h"

#include "util/read_file.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <sstream>
#include <vector>

namespace tarnwell {

namespace {

// Fields are separated by any run of blanks and tabs, as OpenSSH reads them.
std::vector<std::string_view> fields_of(std::string_view line) {
  // The fields are views into the caller's line and are valid only while that buffer is unchanged.
  // A blank line gives no fields.
  std::vector<std::string_view> fields;
  std::size_t start = line.find_first_not_of(" \t");
  while (start != std::string_view::npos) {
    std::size_t end = line.find_first_of(" \t", start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = line.find_first_not_of(" \t", end);
  }
  return fields;
}

// Empty parts are kept: "a,,b" gives three parts, and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// "|1|salt|hash": the hash is HMAC-SHA1 of the name keyed with the salt.
bool hashed_entry_matches(std::string_view entry, std::string_view name) {
  constexpr std::string_view prefix = "|1|";
  if (entry.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = entry.substr(prefix.size());
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  // The salt is decoded first because the HMAC is keyed with its raw bytes, not with the base64
  // text. An entry that does not decode counts as no match.
  auto salt = base64_decode(rest.substr(0, bar));
  auto hash = base64_decode(rest.substr(bar + 1));
  if (!salt || !hash) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest,
           &length) == nullptr) {
    return false;
  }
  return std::string_view(reinterpret_cast<const char*>(digest), length) == *hash;
}

// OpenSSH patterns: '*' any run of characters, '?' one character.
bool glob_matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    // Tries each length for the star, from nothing up to the whole rest. For "a*c" against "abc",
    // skip 0 leaves "bc", which "c" does not match, and skip 1 leaves "c", which it does.
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (glob_matches(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pattern[0] != '?' && pattern[0] != text[0]) return false;
  return glob_matches(pattern.substr(1), text.substr(1));
}

// A literal or hashed entry can match on any line, while wildcards count only when allow_patterns
// is set, which check_known_hosts does for @revoked lines. An ordinary line with "web*" therefore
// never vouches for a key.
bool host_list_matches(std::string_view hosts, std::string_view name, bool allow_patterns) {
  for (std::string_view entry : split(hosts, ',')) {
    if (entry == name || hashed_entry_matches(entry, name)) return true;
    if (allow_patterns && !entry.empty() && entry[0] != '!' &&
        entry.find_first_of("*?") != std::string_view::npos && glob_matches(entry, name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Every started group of three bytes takes four characters, so 4 bytes give 8. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: "TQ=="
  // reports 3 bytes, has 2 padding signs and keeps 1.
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

// An SSH key blob opens with a big-endian 32-bit length and the type name: 0, 0, 0, 11 is followed
// by the 11 bytes of "ssh-ed25519". A length of zero or one that runs past the blob gives an empty
// string, which callers take as unreadable.
std::string key_blob_type(std::string_view blob) {
  if (blob.size() < 4) return {};
  std::uint32_t length = (std::uint32_t(std::uint8_t(blob[0])) << 24) |
                         (std::uint32_t(std::uint8_t(blob[1])) << 16) |
                         (std::uint32_t(std::uint8_t(blob[2])) << 8) | std::uint8_t(blob[3]);
  if (length == 0 || length > blob.size() - 4) return {};
  return std::string(blob.substr(4, length));
}

// Port 22 gives the bare host and any other port the bracketed form, such as [db1]:2222. Hashed
// entries are computed over this same string.
std::string known_hosts_name(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

Result<KnownHostsMatch> check_known_hosts(const std::filesystem::path& path, std::string_view host,
                                          std::uint16_t port, std::string_view key_blob) {
  // Bytes, not text: a comment in another encoding or one broken line must not hide the
  // @revoked lines around it.
  auto contents = read_whole_file(path);
  if (!contents) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return KnownHostsMatch{};
    return app_error_from_string(ErrorKind::io, fmt::format("could not read {}", path.string()));
  }
  std::istringstream file(*contents);

  const std::string name = known_hosts_name(host, port);
  const std::string presented_type = key_blob_type(key_blob);
  KnownHostsMatch match;
  bool holds = false;
  std::optional<int> other_line;
  std::optional<int> revoked_line;
  int entry = 0;
  std::string raw;
  while (std::getline(file, raw)) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '#') continue;
    ++entry;
    std::vector<std::string_view> fields = fields_of(line);
    if (fields.empty()) continue;
    const bool revoked = fields[0] == "@revoked";
    // With the marker gone, the hosts, type and key sit at indexes 0, 1 and 2 on both sorts of
    // line.
    if (revoked) fields.erase(fields.begin());
    if (fields.size() < 3) {
      match.unreadable_lines.push_back(entry);
      continue;
    }
    // Lines with another marker, such as @cert-authority, do not list a host's own key.
    if (!revoked && fields[0][0] == '@') continue;
    if (!host_list_matches(fields[0], name, revoked)) continue;

    auto listed = base64_decode(fields[2]);
    // The type is taken from the key itself, not from the line's second field. This is checked
    // after the host match, so a bad key is reported only for the host in question.
    if (!listed || key_blob_type(*listed).empty()) {
      match.unreadable_lines.push_back(entry);
      continue;
    }
    if (revoked) {
      if (*listed == key_blob && !revoked_line) revoked_line = entry;
      continue;
    }
    // A key of another type says nothing about the presented one. A presented blob without a
    // readable type matches no line, since listed keys with an empty type were set aside above.
    if (key_blob_type(*listed) != presented_type) continue;
    if (*listed == key_blob) {
      holds = true;
    } else if (!other_line) {
      other_line = entry;
    }
  }
  // Revocation outranks everything, and a differing key of the same type outranks a matching one,
  // whatever their order in the file. If none was found, the match keeps its default kind.
  if (revoked_line) {
    match.kind = KnownHostsMatch::Kind::revoked;
    match.line = *revoked_line;
  } else if (other_line) {
    match.kind = KnownHostsMatch::Kind::other;
    match.line = *other_line;
  } else if (holds) {
    match.kind = KnownHostsMatch::Kind::holds;
  }
  return match;
}

}  // namespace tarnwell
