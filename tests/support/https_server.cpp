/*
 * Makes a throwaway CA and server certificate with the openssl program, then runs openssl s_server
 * as a child on a loopback port. Files written by put land in root_, the child's working
 * directory, and are served under the address url builds. If the certificates cannot be made, the
 * constructor returns early and running() stays false.
 */
#include "https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tarnwell::testing {
namespace {

// Binding to port 0 lets the kernel choose an unused port, and getsockname reads back which one.
// The result is in host byte order.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Tells whether something listens on the port by opening a plain TCP connection and dropping it,
// without a TLS handshake.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

HttpsServer::HttpsServer() {
  const std::string d = certs_.path();
  std::string script = "cd '" + d +
                       "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                       "-nodes -keyout ca.key -out ca.pem -subj /CN=TestCA -days 1 "
                       "&& openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                       "-keyout srv.key -out srv.csr -subj /CN=localhost "
                       "&& printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext "
                       "&& openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key "
                       "-CAcreateserial -out srv.pem -days 1 -extfile ext";
  script = "(" + script + ") >/dev/null 2>&1";
  if (std::system(script.c_str()) != 0) return;
  port_ = free_port();
  pid_t pid = fork();
  if (pid == 0) {
    // With -WWW, s_server resolves requested names against its working directory.
    if (chdir(root_.path().c_str()) != 0) _exit(127);
    std::string accept = "127.0.0.1:" + std::to_string(port_);
    std::string cert = d + "/srv.pem";
    std::string key = d + "/srv.key";
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert",
           cert.c_str(), "-key", key.c_str(), "-WWW", static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  // Holds the constructor back until the server listens, for at most 200 tries 25 ms apart, about
  // 5 seconds of sleep.
  for (int i = 0; i < 200 && !accepts(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void HttpsServer::put(std::string_view name, std::string_view content) const {
  std::filesystem::path file = root_.file(name);
  // A name such as a/b.json needs folder a to exist before the stream can create the file.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::string HttpsServer::url(std::string_view name) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(name);
}

}  // namespace tarnwell::testing
