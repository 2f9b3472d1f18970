/*
 * Creates private files and writes and syncs them through plain system calls, retrying interrupted
 * writes and syncs. Both public creators go through open_private_file, which syncs the new
 * directory entry before handing over the descriptor. The low-level helpers return an errno, which
 * the creators turn into an error naming the path.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

namespace tarnwell {

int full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int sync_parent_folder(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  // A bare name such as "a.txt" has no parent part; its entry is in the working directory.
  if (parent.empty()) parent = ".";
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  return full_sync(dir.get());
}

int write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // If 4 of 10 bytes are taken, the next round starts at offset 4 with 6 left.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

// The new file, or the errno of the step that failed (nothing is left behind then).
UniqueFd open_private_file(const std::string& path, int& err) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    err = errno;
    return fd;
  }
  // The umask can only take bits away; fchmod makes 0600 exact whatever it is.
  err = ::fchmod(fd.get(), 0600) != 0 ? errno : sync_parent_folder(path);
  // O_EXCL guarantees that this call created the file, so removing it cannot destroy someone
  // else's.
  if (err != 0) {
    fd.reset();
    ::unlink(path.c_str());
  }
  return fd;
}

}  // namespace

Result<UniqueFd> create_private_file(const std::string& path) {
  int err = 0;
  UniqueFd fd = open_private_file(path, err);
  if (!fd) return io_error_errno(fmt::format("Could not create {}", path), err);
  return fd;
}

Result<CreatedFile> create_numbered_private_file(const std::string& stem,
                                                 const std::string& extension) {
  for (unsigned number = 1;; ++number) {
    std::string path =
        number == 1 ? stem + extension : fmt::format("{}-{}{}", stem, number, extension);
    int err = 0;
    UniqueFd fd = open_private_file(path, err);
    if (fd) return CreatedFile{std::move(fd), std::move(path)};
    // Only a taken name moves on to the next number; the limit check stops the counter from
    // wrapping to 0.
    if (err != EEXIST || number == std::numeric_limits<unsigned>::max()) {
      return io_error_errno(fmt::format("Could not create {}", path), err);
    }
  }
}

}  // namespace tarnwell
