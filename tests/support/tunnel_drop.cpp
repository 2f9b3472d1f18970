/*
 * Finds this process's sockets by matching the inodes behind its open descriptors with the rows of
 * /proc/net/tcp, which lists IPv4 sockets only. A TunnelDrop records the SSH connections and
 * listeners at construction, so it must be made before the tunnel opens; drop() subtracts that
 * record to find the new tunnel. It then opens a database session through the tunnel's listener,
 * kills the holders of the server's end and expects the next query on that session to fail.
 */
#include "tunnel_drop.h"

#include "test_env.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarnwell::testing {

namespace {

struct TcpEntry {
  std::string local, remote, state, inode;
};

std::vector<TcpEntry> tcp_table() {
  std::vector<TcpEntry> entries;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column headings.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, skip;
    TcpEntry entry;
    fields >> slot >> entry.local >> entry.remote >> entry.state;
    // Five columns (queues, timer, retransmits, uid, timeout) lie between the state and the inode.
    for (int i = 0; i < 5; ++i) fields >> skip;
    fields >> entry.inode;
    entries.push_back(entry);
  }
  return entries;
}

std::string socket_link(const std::string& path) {
  char link[256];
  // readlink writes no terminating zero, so the length comes from its result; a failed call gives
  // an empty string.
  ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// The socket inodes held by the process whose /proc folder that is.
std::set<std::string> socket_inodes(const std::string& proc_dir) {
  std::set<std::string> inodes;
  const std::string fd_dir = proc_dir + "/fd";
  DIR* fds = ::opendir(fd_dir.c_str());
  // A process that has ended, or whose descriptors may not be read, counts as holding no sockets.
  if (fds == nullptr) return inodes;
  while (dirent* fd = ::readdir(fds)) {
    const std::string link = socket_link(fd_dir + "/" + fd->d_name);
    // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8: "12345".
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  ::closedir(fds);
  return inodes;
}

// The pids holding a socket inode.
std::vector<pid_t> socket_holders(const std::string& inode) {
  std::vector<pid_t> holders;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (socket_inodes("/proc/" + pid).count(inode)) holders.push_back(std::stoi(pid));
  }
  ::closedir(proc);
  return holders;
}

std::string ssh_server_address() {
  char server[32];
  std::snprintf(server, sizeof server, "%08X:%04X", htonl(INADDR_LOOPBACK),
                static_cast<unsigned>(std::stoi(service("SSH_PORT"))));
  return server;
}

// The local addresses of this process's listening sockets.
std::set<std::string> own_listeners() {
  constexpr std::string_view kListen = "0A";
  const auto mine = socket_inodes("/proc/self");
  std::set<std::string> listeners;
  for (const TcpEntry& entry : tcp_table()) {
    if (entry.state == kListen && mine.count(entry.inode)) listeners.insert(entry.local);
  }
  return listeners;
}

std::set<std::string> added(const std::set<std::string>& now, const std::set<std::string>& before) {
  std::set<std::string> out;
  for (const auto& item : now) {
    if (!before.count(item)) out.insert(item);
  }
  return out;
}

}  // namespace

std::set<std::string> own_ssh_connections() {
  const std::string server = ssh_server_address();
  const auto mine = socket_inodes("/proc/self");
  std::set<std::string> connections;
  for (const TcpEntry& entry : tcp_table()) {
    if (entry.remote == server && mine.count(entry.inode)) connections.insert(entry.local);
  }
  return connections;
}

void kill_server_side(const std::string& local) {
  const std::string server = ssh_server_address();
  for (const TcpEntry& entry : tcp_table()) {
    // Both ends are on this machine and have a row each; the server's row is the one with the
    // client's two addresses swapped.
    if (entry.local != server || entry.remote != local) continue;
    // Several processes can share the socket, and it stays open while one of them lives, so each
    // holder found is killed.
    for (pid_t holder : socket_holders(entry.inode)) ::kill(holder, SIGKILL);
  }
}

TunnelDrop::TunnelDrop() : connections_(own_ssh_connections()), listeners_(own_listeners()) {}

::testing::AssertionResult TunnelDrop::drop(MysqlTarget login) const {
  const auto connections = added(own_ssh_connections(), connections_);
  const auto listeners = added(own_listeners(), listeners_);
  // With none or several new entries there is no telling which connection belongs to which
  // listener, so nothing is killed.
  if (connections.size() != 1 || listeners.size() != 1) {
    return ::testing::AssertionFailure()
           << "expected one new tunnel, found " << connections.size() << " SSH connection(s) and "
           << listeners.size() << " listener(s)";
  }
  const std::string& listener = *listeners.begin();
  login.host = "127.0.0.1";
  // Eight address digits and a colon come before the port: "0100007F:0CEA" gives "0CEA", which is
  // 3306.
  login.port = static_cast<std::uint16_t>(std::stoul(listener.substr(9), nullptr, 16));
  login.socket.reset();
  login.tls_mode = TlsMode::disabled;
  // Bounds the probe's wait for the tunnel's end against a hang.
  login.wait_timeout = std::chrono::seconds(120);
  auto probe = connect_mysql(login);
  if (!probe) {
    return ::testing::AssertionFailure() << "probe through the tunnel: " << probe.error().message;
  }
  // The probe must be connected before this, since its session has to run over the connection that
  // is being killed.
  kill_server_side(*connections.begin());
  // An error is the wanted result here; an answer means that the tunnel outlived the kill.
  auto answer = probe->query_value("SELECT 1");
  disconnect_mysql(*probe);
  if (answer) return ::testing::AssertionFailure() << "the tunnel still answers";
  return ::testing::AssertionSuccess();
}

}  // namespace tarnwell::testing
