/*
 * Makes random version 4 identifiers: 16 bytes are filled from the kernel, the version and variant
 * bits are set, and the result is written as hexadecimal. When the random source fails, one path
 * aborts the process and the other returns an error.
 */
#include "util/uuid.h"
#include "util/errno_text.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tarnwell {

namespace {

using Bytes = std::array<std::uint8_t, 16>;

// errno of the failed read, or 0.
int read_random(Bytes& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop asks
    // for the rest until all 16 are there.
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    filled += static_cast<std::size_t>(n);
  }
  // Four bits of byte 6 become the version and two bits of byte 8 the variant: 0xff turns into
  // 0x4f and 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return 0;
}

Bytes random_v4_bytes() {
  Bytes bytes{};
  if (int error = read_random(bytes); error != 0) {
    // Without the kernel's random source no identifier can be trusted to be unique.
    errno = error;
    std::perror("getrandom");
    std::abort();
  }
  return bytes;
}

std::string hex(const Bytes& bytes, bool hyphens) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string new_uuid_v4() {
  return hex(random_v4_bytes(), true);
}

Result<std::string> try_new_uuid_v4() {
  Bytes bytes{};
  if (int error = read_random(bytes); error != 0) {
    return app_error_from_string(
        ErrorKind::internal,
        fmt::format("Could not read the system's random source: {}", errno_text(error)));
  }
  return hex(bytes, true);
}

std::string new_uuid_simple() {
  return hex(random_v4_bytes(), false);
}

}  // namespace tarnwell
