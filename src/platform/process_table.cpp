#include "platform/process_table.h"

#include <fmt/format.h>

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  std::ifstream in(table);
  if (!in) return false;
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

std::string read_link(const std::string& path) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(path, error);
  return error ? std::string() : target.string();
}

std::string process_name(int pid, const std::string& executable) {
  if (!executable.empty() && executable.front() == '/') {
    return std::filesystem::path(executable).filename().string();
  }
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

Result<PortOwner> find_port_owner(std::uint16_t port) {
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
      int pid = std::atoi(pid_text.c_str());
      PortOwner owner;
      owner.pid = pid;
      owner.executable = read_link(entry.path().string() + "/exe");
      constexpr std::string_view kDeleted = " (deleted)";
      if (owner.executable.ends_with(kDeleted)) {
        owner.executable.resize(owner.executable.size() - kDeleted.size());
      }
      owner.name = process_name(pid, owner.executable);
      return owner;
    }
  }
  if (hidden) {
    return lookup_error(
        "the listening process belongs to another user and the kernel hides its details");
  }
  return lookup_error(
      fmt::format("no visible process holds the socket listening on port {}", port));
}

}  // namespace tarnwell
