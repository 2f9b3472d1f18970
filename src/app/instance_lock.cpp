/*
 * Keeps one process per data folder and lets a later start reach the first. The holder of the file
 * lock replaces the socket in the folder and serves it from a detached thread; a process refused
 * the lock connects there and sends one fixed message. Taking the lock must come before listening,
 * because listening removes whatever socket is already present.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwell {

namespace {

constexpr std::string_view kSocketName = "tarnwell.sock";
// Compared whole, newline included: 8 bytes.
constexpr std::string_view kPresent = "present\n";

// The socket's address through a descriptor of the data folder: a data folder path of any
// length fits the address's 108 bytes.
struct SocketAddress {
  // Must stay open while the address is in use, since the path names this descriptor's number.
  UniqueFd folder;
  sockaddr_un address{};
};

// With descriptor 7 the path is /proc/self/fd/7/tarnwell.sock, 29 bytes plus the terminator,
// however long the real folder path is.
std::optional<SocketAddress> socket_address(const std::filesystem::path& data_dir) {
  SocketAddress out;
  out.folder.reset(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.folder) return std::nullopt;
  std::string path =
      "/proc/self/fd/" + std::to_string(out.folder.get()) + "/" + std::string(kSocketName);
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path, path.c_str(), path.size() + 1);
  return out;
}

// The kernel supplies the peer's user id, so the caller cannot choose it. A failed query counts as
// another user.
bool from_this_user(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == ::geteuid();
}

// Handles one connection at a time and runs `present` on this thread, so a slow callback delays
// the next caller.
void serve(UniqueFd listening, std::function<void()> present) {
  while (true) {
    UniqueFd connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    timeval limit{1, 0};  // a caller that never writes must not hold up the next one
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Larger than the message, so that a longer request shows up as a mismatch. A timed-out read
    // gives -1 and is dropped.
    char request[16] = {};
    ssize_t n = ::read(connection.get(), request, sizeof request);
    if (n > 0 && std::string_view(request, static_cast<std::size_t>(n)) == kPresent &&
        from_this_user(connection.get())) {
      present();
    }
  }
}

}  // namespace

// A lock held elsewhere is an empty optional, not an error. The lock lasts as long as the
// descriptor, so the caller must keep it.
Result<std::optional<UniqueFd>> acquire_instance_lock(const std::filesystem::path& data_dir) {
  std::string path = (data_dir / "tarnwell.lock").string();
  // Close-on-exec also matters for a restart: the exec releases the lock, and the relaunched
  // program can take it again.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return io_error_errno("Could not open " + path, errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    return io_error_errno("Could not lock " + path, errno);
  }
  return std::optional<UniqueFd>(std::move(fd));
}

Status listen_for_later_starts(const std::filesystem::path& data_dir,
                               std::function<void()> present) {
  const std::string shown = (data_dir / kSocketName).string();
  auto address = socket_address(data_dir);
  if (!address) return io_error_errno("Could not open " + data_dir.string(), errno);
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening) return io_error_errno("Could not listen on " + shown, errno);
  // Whoever made a socket here before has ended: the lock is ours.
  ::unlinkat(address->folder.get(), std::string(kSocketName).c_str(), 0);
  // bind fails on a path that already exists, so the unlink has to come first.
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address->address),
             sizeof address->address) != 0 ||
      ::listen(listening.get(), 4) != 0) {
    return io_error_errno("Could not listen on " + shown, errno);
  }
  // The socket is already listening here, so set-up errors reach the caller and not the thread.
  std::thread(serve, std::move(listening), std::move(present)).detach();
  return ok_status();
}

// True means the message was sent, not that a window appeared.
bool ask_running_instance_to_present(const std::filesystem::path& data_dir) {
  auto address = socket_address(data_dir);
  if (!address) return false;
  UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) return false;
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address->address),
                sizeof address->address) != 0) {
    return false;
  }
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end this
  // process.
  return ::send(connection.get(), kPresent.data(), kPresent.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(kPresent.size());
}

}  // namespace tarnwell
