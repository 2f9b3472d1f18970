/*
 * Runs one mariadbd as a child process on a fresh copy of the seed data. The constructor copies
 * the data, tries up to five ports through start_on(), then logs in over the socket to create the
 * test's TCP account. pid_ carries the state: it is positive from a successful start until stop(),
 * and stop(), freeze() and resume() do nothing otherwise.
 */
#include "private_mariadb.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwell::testing {

namespace {

namespace fs = std::filesystem;

// A port the kernel just had free; the start retries when another process took it meanwhile.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, which makes bind choose a free port; getsockname then reads the choice back
  // into the same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string os_user() {
  const char* name = std::getenv("USER");
  // The uid decides before USER does, so a root process gets root whatever USER says.
  if (::getuid() == 0) return "root";
  return name ? name : "";
}

// A file that cannot be opened reads as empty text.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PrivateMariadb::PrivateMariadb(std::string user, std::vector<std::string> server_options,
                               std::vector<std::string> launcher)
    : user_(std::move(user)),
      server_options_(std::move(server_options)),
      launcher_(std::move(launcher)) {
  const std::string services = service("TEST_SERVICES_DIR");
  // With an empty services this is the relative path mariadb-seed, which could exist in the
  // working directory, so emptiness is tested on its own.
  const fs::path seed = fs::path(services) / "mariadb-seed";
  if (services.empty() || !fs::is_directory(seed)) {
    failure_ = "no seed data folder from scripts/test-services";
    return;
  }
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    std::error_code ignored;
    // Each attempt starts from a new copy, since a server that exited may have left changed files
    // behind.
    fs::remove_all(fs::path(dir_.path()) / "data", ignored);
    fs::copy(seed, fs::path(dir_.path()) / "data", fs::copy_options::recursive);
    fs::create_directories(fs::path(dir_.path()) / "tmp", ignored);
    // A message kept from an earlier attempt would make running() false after a later success.
    failure_.clear();
    if (start_on(free_port())) break;
  }
  if (pid_ <= 0) return;
  MysqlTarget root;
  root.user = os_user();
  root.socket = dir_.file("mysqld.sock");
  root.connect_timeout = std::chrono::seconds(5);
  auto session = connect_mysql(root);
  if (!session) {
    // The server is up at this point, but a set failure_ makes running() false; the destructor
    // still stops it.
    failure_ = "root login: " + session.error().message;
    return;
  }
  // The host is an address because the server runs with --skip-name-resolve and target() connects
  // to 127.0.0.1.
  for (const auto& sql :
       {fmt::format("CREATE USER '{}'@'127.0.0.1'", user_),
        fmt::format("GRANT ALL ON *.* TO '{}'@'127.0.0.1' WITH GRANT OPTION", user_)}) {
    if (auto done = session->execute(sql); !done) {
      failure_ = done.error().message;
      return;
    }
  }
}

bool PrivateMariadb::start_on(std::uint16_t port) {
  const std::string data = dir_.file("data");
  std::vector<std::string> args = {"mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + data,
                                   "--bind-address=127.0.0.1",
                                   fmt::format("--port={}", port),
                                   "--socket=" + dir_.file("mysqld.sock"),
                                   "--pid-file=" + dir_.file("mysqld.pid"),
                                   "--log-error=" + dir_.file("error.log"),
                                   // A starting server deletes every #sql file in its tmpdir,
                                   // which in a shared one are other servers' live temporary
                                   // tables.
                                   "--tmpdir=" + dir_.file("tmp"),
                                   "--skip-name-resolve",
                                   "--innodb-buffer-pool-size=64M"};
  // These come last, where a repeated option overrides the earlier one.
  args.insert(args.end(), server_options_.begin(), server_options_.end());
  // --no-defaults must stay the first option, so --user=root goes in at index 2, right after it.
  // The launcher is put in front afterwards, as it would shift that index.
  if (::getuid() == 0) args.insert(args.begin() + 2, "--user=root");
  args.insert(args.begin(), launcher_.begin(), launcher_.end());
  // The pointers refer to the strings in args, so args must not change between here and the spawn.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    failure_ = "could not start mariadbd";
    return false;
  }
  // Up when the root account logs in by socket; a server that exits has lost the port.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  MysqlTarget probe;
  probe.user = os_user();
  probe.socket = dir_.file("mysqld.sock");
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // An early exit is noticed here without waiting for the deadline, and the child is reaped.
    // pid_ stays unset, so the constructor goes on to another port.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      failure_ = "mariadbd exited: " + read_all(dir_.file("error.log"));
      return false;
    }
    if (fs::exists(*probe.socket) && connect_mysql(probe).ok()) {
      pid_ = pid;
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  failure_ = "mariadbd did not come up in 60 s";
  return false;
}

PrivateMariadb::~PrivateMariadb() {
  stop();
}

// SIGCONT is sent as well because a frozen server cannot act on SIGTERM until it is continued. A
// server still running after 30 s is killed, and the child is reaped before pid_ is reset.
void PrivateMariadb::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_ = -1;
}

// Neither the seed copy nor the choice of a port is repeated, so what the test wrote is kept and a
// target() taken earlier still fits.
bool PrivateMariadb::restart() {
  const std::uint16_t port = port_;
  stop();
  return start_on(port);
}

MysqlTarget PrivateMariadb::target() const {
  MysqlTarget target;
  target.host = "127.0.0.1";
  target.port = port_;
  target.user = user_;
  target.tls_mode = TlsMode::disabled;
  target.connect_timeout = std::chrono::seconds(5);
  return target;
}

void PrivateMariadb::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivateMariadb::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace tarnwell::testing
