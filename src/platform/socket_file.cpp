/*
 * Opens a path once, checks through the resulting descriptor that it is a socket, and from then on
 * names the file by descriptor number under /proc/self/fd.
 */
#include "platform/socket_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

namespace tarnwell {

Result<SocketFile> SocketFile::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return io_error_errno(fmt::format("Could not open socket {}", path), errno);
  struct stat info {};
  // Asking the descriptor rather than the path keeps the type check and the recorded identity on
  // the file already pinned.
  if (::fstat(fd.get(), &info) != 0) {
    return io_error_errno(fmt::format("Could not open socket {}", path), errno);
  }
  if (!S_ISSOCK(info.st_mode)) {
    return app_error_from_string(ErrorKind::io, fmt::format("{} is not a socket", path));
  }
  return SocketFile(path, std::move(fd), FileIdentity{info.st_dev, info.st_ino});
}

std::string SocketFile::connect_path() const {
  return fmt::format("/proc/self/fd/{}", fd_.get());
}

std::string child_socket_path() {
  return fmt::format("/proc/self/fd/{}", kChildSocketFd);
}

}  // namespace tarnwell
