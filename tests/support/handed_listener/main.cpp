// tarnwell-handed-listener: sets up a listening socket, forks a child that relays every
// connection on it to another server, then execs the program after "--" (a real mariadbd).
// The kernel keeps naming the process that called listen() as the socket's server, and that
// process is now the exec'd program, so the socket looks served by it while the relay answers.
// With --hostname the program runs under a host name of its own (a new UTS namespace), as a
// server on another machine would.
//
//   tarnwell-handed-listener [--unix PATH | --tcp ADDR:PORT] [--to-unix PATH | --to-tcp ADDR:PORT]
//                            [--hostname NAME] -- PROGRAM ARGS...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

Address unix_address(const std::string& path) {
  Address out;
  auto* address = reinterpret_cast<sockaddr_un*>(&out.storage);
  address->sun_family = AF_UNIX;
  path.copy(address->sun_path, sizeof address->sun_path - 1);
  out.length = sizeof(sockaddr_un);
  out.family = AF_UNIX;
  return out;
}

Address tcp_address(const std::string& text) {
  Address out;
  const auto colon = text.rfind(':');
  auto* address = reinterpret_cast<sockaddr_in*>(&out.storage);
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address->sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", text.c_str());
    std::exit(2);
  }
  out.length = sizeof(sockaddr_in);
  out.family = AF_INET;
  return out;
}

void pump(int client, const Address& to) {
  int server = ::socket(to.family, SOCK_STREAM, 0);
  if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&to.storage), to.length)) {
    _exit(1);
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buffer[65536];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) _exit(0);
      for (ssize_t done = 0; done < n;) {
        const ssize_t wrote = ::write(fds[1 - i].fd, buffer + done, static_cast<size_t>(n - done));
        if (wrote <= 0) _exit(0);
        done += wrote;
      }
    }
  }
}

[[noreturn]] void relay(int listener, const Address& to) {
  ::signal(SIGCHLD, SIG_IGN);
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    if (::fork() == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      pump(client, to);
    }
    ::close(client);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Address listen_on, to;
  std::string hostname;
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; at += 2) {
    if (at + 1 >= argc) return 2;
    const std::string option = argv[at];
    const std::string value = argv[at + 1];
    if (option == "--unix") listen_on = unix_address(value);
    if (option == "--tcp") listen_on = tcp_address(value);
    if (option == "--to-unix") to = unix_address(value);
    if (option == "--to-tcp") to = tcp_address(value);
    if (option == "--hostname") hostname = value;
  }
  if (at + 1 >= argc) return 2;
  if (!hostname.empty() &&
      (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(hostname.c_str(), hostname.size()) != 0)) {
    std::perror("host name of its own");
    return 3;
  }
  if (listen_on.family != AF_UNSPEC) {
    // Inherited by the exec'd program, as a socket handed on is.
    const int listener = ::socket(listen_on.family, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&listen_on.storage), listen_on.length) != 0 ||
        ::listen(listener, 64) != 0) {
      std::perror("listen");
      return 4;
    }
    const pid_t parent = ::getpid();
    if (::fork() == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(0);
      relay(listener, to);
    }
  }
  ::execvp(argv[at + 1], argv + at + 1);
  std::perror("exec");
  return 5;
}
