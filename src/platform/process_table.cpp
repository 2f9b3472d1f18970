#include "platform/process_table.h"

#include "util/errno_text.h"
#include "util/read_file.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnwell {

namespace {

constexpr std::string_view kListenState = "0A";

AppError lookup_error(std::string text) {
  return AppError{std::move(text), std::nullopt, std::nullopt, ErrorKind::internal};
}

// Adds the inodes of the sockets in one /proc/net/tcp* table that listen on the port.
bool collect_listening_inodes(const char* table, std::uint16_t port,
                              std::set<std::string>& inodes) {
  auto text = read_whole_file(table);
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != kListenState) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    unsigned long local_port = std::strtoul(local.c_str() + colon + 1, &end, 16);
    if (end == nullptr || *end != '\0' || local_port != port) continue;
    if (inode != "0") inodes.insert(inode);
  }
  return true;
}

// A pidfd turns readable once its process has ended.
bool has_ended(int pidfd) {
  pollfd fd{pidfd, POLLIN, 0};
  return ::poll(&fd, 1, 0) != 0;
}

std::string read_link(const std::string& path) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(path, error);
  return error ? std::string() : target.string();
}

std::string process_name(int pid, const std::string& executable) {
  if (!executable.empty() && executable.front() == '/') {
    return std::filesystem::path(executable).filename().string();
  }
  std::string name = read_whole_file(fmt::format("/proc/{}/comm", pid)).value_or("");
  return name.substr(0, name.find('\n'));
}

SocketOwner describe_process(int pid) {
  SocketOwner owner;
  owner.pid = pid;
  owner.executable = read_link(fmt::format("/proc/{}/exe", pid));
  constexpr std::string_view kDeleted = " (deleted)";
  if (owner.executable.ends_with(kDeleted)) {
    owner.executable.resize(owner.executable.size() - kDeleted.size());
  }
  // Shown to the user: a process may give itself any bytes as a name.
  owner.name = to_valid_utf8(process_name(pid, owner.executable));
  return owner;
}

}  // namespace

Result<SocketOwner> find_port_owner(std::uint16_t port) {
  if (port == 0) return lookup_error("port 0 is not a listening port");
  std::set<std::string> inodes;
  bool have_v4 = collect_listening_inodes("/proc/net/tcp", port, inodes);
  bool have_v6 = collect_listening_inodes("/proc/net/tcp6", port, inodes);
  if (!have_v4 && !have_v6) return lookup_error("the kernel's TCP tables cannot be read");
  if (inodes.empty()) return lookup_error(fmt::format("no socket listens on port {}", port));

  std::error_code error;
  std::filesystem::directory_iterator processes("/proc", error);
  if (error) return lookup_error("the process list cannot be read: " + error.message());
  bool hidden = false;
  for (const auto& entry : processes) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code fd_error;
    std::filesystem::directory_iterator fds(entry.path() / "fd", fd_error);
    if (fd_error) {
      // Another user's descriptors are hidden unless we may trace that process.
      if (fd_error.value() == EACCES || fd_error.value() == EPERM) hidden = true;
      continue;
    }
    for (const auto& fd : fds) {
      std::string link = read_link(fd.path().string());
      if (link.size() < 9 || link.compare(0, 8, "socket:[") != 0 || link.back() != ']') continue;
      if (!inodes.contains(link.substr(8, link.size() - 9))) continue;
      return describe_process(std::atoi(pid_text.c_str()));
    }
  }
  if (hidden) {
    return lookup_error(
        "the listening process belongs to another user and the kernel hides its details");
  }
  return lookup_error(
      fmt::format("no visible process holds the socket listening on port {}", port));
}

Result<SocketOwner> find_socket_peer(int fd) {
  int domain = 0;
  socklen_t domain_length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domain_length) != 0) {
    return lookup_error("the connection's socket cannot be read: " + errno_text(errno));
  }
  if (domain != AF_UNIX) return lookup_error("the connection does not go through a Unix socket");
  // The credentials of whoever called listen() on the end this connection reached, whatever
  // user it runs as and whichever path it was bound under; a relay in front of a server is
  // found, not the server. The path may lead elsewhere by now: this connection is what counts.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return lookup_error("the kernel does not report who serves it: " + errno_text(errno));
  }
  if (peer.pid <= 0) {
    return lookup_error(
        "the process that serves it is outside this machine's view of processes (another PID "
        "namespace)");
  }
  const auto ended = [&] {
    return lookup_error(fmt::format(
        "process {}, which set it up, has ended, so the process that serves it now is unknown",
        peer.pid));
  };
  UniqueFd pidfd(::pidfd_open(peer.pid, 0));
  if (!pidfd && errno == ESRCH) return ended();
  if (!pidfd) {
    return lookup_error(
        fmt::format("process {} cannot be looked at: {}", peer.pid, errno_text(errno)));
  }
  SocketOwner owner = describe_process(peer.pid);
  // Read before the check: while the pidfd's process has not ended, /proc/PID was that process.
  if (has_ended(pidfd.get())) return ended();
  if (owner.name.empty()) {
    return lookup_error(
        fmt::format("the kernel hides the name of process {}, which belongs to user id {}",
                    peer.pid, peer.uid));
  }
  return owner;
}

Status ProcessHandle::kill() const {
  if (::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0) != 0) {
    return io_error_errno(fmt::format("Could not stop process {}", pid_), errno);
  }
  return ok_status();
}

std::optional<ProcessHandle> find_process(int pid) {
  if (pid <= 0) return std::nullopt;
  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) return std::nullopt;
  ProcessHandle process(pid, std::move(pidfd));
  auto comm = read_whole_file(fmt::format("/proc/{}/comm", pid));
  auto cmdline = read_whole_file(fmt::format("/proc/{}/cmdline", pid));
  // Read before the check: while the pidfd's process has not ended, /proc/PID was that process.
  if (!comm || !cmdline || has_ended(process.pidfd_.get())) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  process.name_ = to_valid_utf8(*comm);
  std::vector<std::string> words;
  for (std::size_t start = 0; start < cmdline->size();) {
    std::size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    words.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  if (!words.empty()) process.arguments_.assign(words.begin() + 1, words.end());
  return process;
}

}  // namespace tarnwell
