#include "platform/process_spawn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarnwell {

std::string ExitStatus::text() const {
  if (how == How::exited) return fmt::format("exit status: {}", code);
  std::string out = how == How::stopped ? "stopped (not terminated) by signal: " : "signal: ";
  out += std::to_string(code);
  if (const char* name = ::sigabbrev_np(code)) out += fmt::format(" (SIG{})", name);
  if (core_dumped) out += " (core dumped)";
  return out;
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err, bool group)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      group_(group) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      group_(other.group_),
      reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  kill();
  stdout_.reset();
  stderr_.reset();
  wait();
}

void ChildProcess::kill() {
  if (reaped_ || !pidfd_) return;
  // While the leader is unreaped its id cannot be reused, so neither can the group's.
  if (group_) ::killpg(pid_, SIGKILL);
  ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
}

namespace {

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  switch (info.si_code) {
    case CLD_EXITED:
      s.how = ExitStatus::How::exited;
      break;
    case CLD_STOPPED:
    case CLD_TRAPPED:
      s.how = ExitStatus::How::stopped;
      break;
    default:
      s.how = ExitStatus::How::signaled;
      s.core_dumped = info.si_code == CLD_DUMPED;
  }
  s.code = info.si_status;
  return s;
}

}  // namespace

WaitResult ChildProcess::wait(const CancellationToken* token,
                              std::optional<std::chrono::milliseconds> timeout) {
  WaitResult result;
  if (reaped_ || !pidfd_) {
    result.error = ECHILD;
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::hours(0));
  for (;;) {
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {token ? token->fd() : -1, POLLIN, 0}};
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      return result;
    }
    if (fds[0].revents != 0) break;
    if (token && token->is_cancelled()) {
      result.end = WaitResult::End::cancelled;
      return result;
    }
    if (n == 0) {
      result.end = WaitResult::End::timed_out;
      return result;
    }
  }
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                  WEXITED) != 0) {
    if (errno == EINTR) continue;
    result.error = errno;
    return result;
  }
  reaped_ = true;
  result.end = WaitResult::End::exited;
  result.status = status_from(info);
  return result;
}

namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

bool removed(const char* entry, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace

SpawnOutcome spawn_process(const SpawnRequest& request) {
  SpawnOutcome outcome;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    outcome.error = errno;
    return outcome;
  }
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    outcome.error = errno;
    return outcome;
  }
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.actions, err_write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  // The child starts with no blocked signals and default dispositions, whatever this process
  // ignores (SIGPIPE above all: a dump tool must die, not spin, when its reader goes away).
  SpawnAttr sa;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    if (!removed(*e, request.unset_env)) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, request.program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) {
    outcome.error = rc;
    return outcome;
  }
  // Our unreaped child keeps its id, so the pidfd is sure to name it.
  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    int err = errno;
    if (request.new_process_group) ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    outcome.error = err;
    return outcome;
  }
  outcome.child.emplace(pid, std::move(pidfd), std::move(out_read), std::move(err_read),
                        request.new_process_group);
  return outcome;
}

}  // namespace tarnwell
