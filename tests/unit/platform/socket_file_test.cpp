#include "platform/socket_file.h"

#include "test_env.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwell {
namespace {

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

UniqueFd listening_at(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = unix_address(path);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

// 0 when the connect went through.
int connect_to(const std::string& path, UniqueFd& client) {
  client.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = unix_address(path);
  return ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
             ? 0
             : errno;
}

// Whichever listener has a connection waiting.
bool has_waiting(const UniqueFd& listener) {
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  return static_cast<bool>(accepted);
}

// The pinned file is what a connection reaches, through a link re-pointed and a path whose
// socket was replaced since; a descriptor of a socket itself names no file to connect to.
TEST(SocketFile, AConnectionReachesThePinnedFileWhateverThePathLeadsToNow) {
  testing::TempDir folder;
  const std::string first_path = folder.file("first.sock");
  const std::string link = folder.file("link.sock");
  UniqueFd first = listening_at(first_path);
  std::filesystem::create_symlink(first_path, link);
  auto pinned = SocketFile::open(link);
  ASSERT_TRUE(pinned.ok()) << pinned.error().message;
  EXPECT_EQ(pinned->identity(), identify_file(first_path));

  // The link now leads to another listener, and the first one's path to a third.
  UniqueFd second = listening_at(folder.file("second.sock"));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(folder.file("second.sock"), link);
  std::filesystem::rename(first_path, folder.file("moved.sock"));
  UniqueFd third = listening_at(first_path);
  ::fcntl(first.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(second.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(third.get(), F_SETFL, O_NONBLOCK);

  UniqueFd client;
  ASSERT_EQ(connect_to(pinned->connect_path(), client), 0);
  EXPECT_TRUE(has_waiting(first));
  EXPECT_FALSE(has_waiting(second));
  EXPECT_FALSE(has_waiting(third));

  UniqueFd through_socket;
  EXPECT_EQ(connect_to(fmt::format("/proc/self/fd/{}", client.get()), through_socket),
            ECONNREFUSED);
}

TEST(SocketFile, APathThatLeadsToNoSocketIsRefused) {
  testing::TempDir folder;
  std::ofstream(folder.file("plain")) << "x";
  auto plain = SocketFile::open(folder.file("plain"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message, folder.file("plain") + " is not a socket");
  auto missing = SocketFile::open(folder.file("missing.sock"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().message.rfind("Could not open socket " + folder.file("missing.sock"), 0), 0u)
      << missing.error().message;
}

}  // namespace
}  // namespace tarnwell
