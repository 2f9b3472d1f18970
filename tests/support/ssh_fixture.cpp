/*
 * Gives each test a new store and an SshManager on it, both in the fixture's own temporary folder,
 * and finds a free loopback port by binding to port 0.
 */
#include "ssh_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace tarnwell::testing {

void HostKeyStoreTest::SetUp() {
  auto db = open_store(dir_.file("tarnwell.db"));
  // On failure this returns from SetUp() with db_ and manager_ still null.
  ASSERT_TRUE(db) << db.error().message;
  db_ = *db;
  manager_ = std::make_shared<SshManager>(db_, dir_.file("known_hosts"));
}

void HostKeyStoreTest::write_known_hosts(const std::string& text) const {
  // Opening the stream this way replaces the whole file.
  std::ofstream(dir_.file("known_hosts")) << text;
}

std::uint16_t unused_loopback_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

}  // namespace tarnwell::testing
