// An owned file descriptor, closed when it goes out of scope.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

namespace tarnwell {

// Sets FD_CLOEXEC on every open descriptor from `first` up, so that an exec of the whole
// process (the relaunch) hands the new program none of them.
void mark_close_on_exec_from(int first);

// A folder in use is held with an exclusive flock on its descriptor; the lock goes with the last
// descriptor of that open, so a process that dies lets go of it. hold_exclusive waits for the
// holder; try_hold_exclusive answers false at once when someone else holds it.
bool hold_exclusive(int fd);
bool try_hold_exclusive(int fd);

// A file as the kernel tells files apart.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file a path leads to now, links followed; none when it cannot be looked at.
std::optional<FileIdentity> identify_file(const std::string& path);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tarnwell
