/*
 * Runs a session bus and a secrets daemon of its own, so tests can lock a keyring without touching
 * the user's. The constructor starts the bus, waits for its socket, starts the keyring daemon on
 * that bus and polls until the secrets service has an owner; only then is ready_ set. Locking and
 * lock queries go through dbus-send, with address_ tying every call to this bus. Folders, socket
 * and logs all lie under dir_.
 */
#include "keyring_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwell::testing {

namespace {

// The object path of the login collection, which lock() locks and locked() asks about.
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

// Starts a program with this process's environment plus overrides, without a display (the
// prompter the bus would start could not open a window); its output goes to log.
pid_t spawn(std::vector<std::string> args, const std::map<std::string, std::string>& overrides,
            const std::string& log, int stdin_fd = -1) {
  // Overridden variables are left out while copying and added afterwards, so no name appears twice
  // in the child's environment.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    const std::string key = text.substr(0, text.find('='));
    if (!overrides.contains(key) && key != "DISPLAY" && key != "WAYLAND_DISPLAY") {
      env.push_back(text);
    }
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    // Without a given input the child reads end of file at once instead of sharing the test's
    // standard input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the opening of descriptor 1: file actions run in order, and this copies whatever 1
  // refers to at that moment.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than -1, and does not search PATH, so args must
  // begin with a full path.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// What dbus-send prints for a call on the bus; empty when it fails.
std::string bus_reply(const std::string& address, const std::string& call) {
  // The address is quoted for the shell, while call is left bare so that it splits into separate
  // arguments.
  const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + address +
                              "' dbus-send --session --print-reply " + call + " 2>/dev/null";
  std::string reply;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) reply.append(buffer, n);
    ::pclose(pipe);
  }
  return reply;
}

void stop(pid_t pid) {
  // Covers a program that never started. Passed to kill, -1 would signal every process it may
  // reach and 0 the caller's own group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  namespace fs = std::filesystem;
  const std::string home = dir_.file("home");
  const std::string runtime = dir_.file("run");
  for (const std::string& folder :
       {home + "/.local/share", home + "/.config", home + "/.cache", runtime}) {
    fs::create_directories(folder);
  }
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const std::string socket = dir_.file("bus");
  address_ = "unix:path=" + socket;
  // With --nofork the daemon keeps the process id spawn returned, which the destructor needs to
  // stop it.
  bus_ = spawn(
      {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, {},
      dir_.file("bus.log"));
  using Clock = std::chrono::steady_clock;
  // One deadline covers both waits: if the socket takes 10 seconds to appear, 20 remain for the
  // keyring.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // The socket file shows that the bus has bound its address. A failed spawn ends the loop at
  // once.
  while (bus_ > 0 && !fs::exists(socket) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!fs::exists(socket)) return;

  // The password reaches the daemon through standard input. Close-on-exec keeps the write end out
  // of the child, which would otherwise hold its own input open and never see it end.
  int password[2];
  if (::pipe2(password, O_CLOEXEC) != 0) return;
  keyring_ =
      spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
            {{"HOME", home},
             {"XDG_DATA_HOME", home + "/.local/share"},
             {"XDG_CONFIG_HOME", home + "/.config"},
             {"XDG_CACHE_HOME", home + "/.cache"},
             {"XDG_RUNTIME_DIR", runtime},
             {"DBUS_SESSION_BUS_ADDRESS", address_}},
            dir_.file("keyring.log"), password[0]);
  ::close(password[0]);
  (void)!::write(password[1], "private-keyring-pw", 18);
  ::close(password[1]);

  // A started process is not enough: calls can be answered only once the daemon has claimed its
  // name on the bus, so that is what is polled.
  while (keyring_ > 0 && Clock::now() < deadline) {
    const std::string reply = bus_reply(address_,
                                        "--dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                        "org.freedesktop.DBus.NameHasOwner "
                                        "string:org.freedesktop.secrets");
    if (reply.find("boolean true") != std::string::npos) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The reply to Lock is ignored and the property read back, so the result tells the collection's
// actual state.
bool PrivateKeyring::lock() {
  bus_reply(address_, std::string("--dest=org.freedesktop.secrets /org/freedesktop/secrets "
                                  "org.freedesktop.Secret.Service.Lock array:objpath:") +
                          kLogin);
  return locked();
}

bool PrivateKeyring::locked() const {
  const std::string reply =
      bus_reply(address_, std::string("--dest=org.freedesktop.secrets ") + kLogin +
                              " org.freedesktop.DBus.Properties.Get "
                              "string:org.freedesktop.Secret.Collection string:Locked");
  // A failed call gives an empty reply and so counts as not locked.
  return reply.find("boolean true") != std::string::npos;
}

PrivateKeyring::~PrivateKeyring() {
  // The keyring goes first because it is a client of the bus.
  stop(keyring_);
  stop(bus_);
}

}  // namespace tarnwell::testing
