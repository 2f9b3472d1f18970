/*
 * Collects a file's bytes chunk by chunk until read() reports the end.
 */
#include "util/read_file.h"

#include "util/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwell {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) return text;
    if (n < 0) {
      // A signal cut the call short before any bytes arrived, so the read is simply repeated.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace tarnwell
