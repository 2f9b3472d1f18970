// A Unix socket file pinned by an O_PATH descriptor: the path is followed once, and every later
// connection through connect_path() reaches that very file, whatever the path leads to by then.
// connect(2) on /proc/self/fd/N of such a descriptor follows it to the file itself (a descriptor
// of a socket, whose link names no file, is refused instead).
#pragma once

#include "error.h"
#include "util/fd.h"

#include <string>

namespace tarnwell {

class SocketFile {
 public:
  // Fails (io) when the path leads to nothing or to something that is not a socket.
  static Result<SocketFile> open(const std::string& path);

  const std::string& path() const { return path_; }
  const FileIdentity& identity() const { return identity_; }
  int fd() const { return fd_.get(); }
  // "/proc/self/fd/{fd}": in this process, the pinned file.
  std::string connect_path() const;

 private:
  SocketFile(std::string path, UniqueFd fd, FileIdentity identity)
      : path_(std::move(path)), fd_(std::move(fd)), identity_(identity) {}
  std::string path_;
  UniqueFd fd_;
  FileIdentity identity_;
};

// The descriptor number a child is given its pinned socket under, and the path it reaches the
// socket by there.
inline constexpr int kChildSocketFd = 3;
std::string child_socket_path();

}  // namespace tarnwell
