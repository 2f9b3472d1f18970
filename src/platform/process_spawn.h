// Child processes: stdin from /dev/null, piped stdout and stderr, every other descriptor
// closed but one it may be given, default signal dispositions, and a pidfd for waiting and killing,
// so a reused process id is never signalled or waited for by mistake. A child never outlives this
// process: it gets SIGKILL when the process ends, however it ends.
#pragma once

#include "runtime/cancellation.h"
#include "util/fd.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell {

struct SpawnRequest {
  std::string program;                 // an absolute path; PATH is not searched
  std::vector<std::string> args;       // without the program name
  std::vector<std::string> unset_env;  // names removed from the inherited environment
  bool new_process_group = false;      // the child leads a group of its own (its pgid is its pid)
  // Given to the child as descriptor 3, the one it keeps besides 0 to 2; -1: none.
  int pass_fd = -1;
};

struct ExitStatus {
  enum class How { exited, signaled, stopped };
  How how = How::exited;
  int code = 0;  // the exit code or the signal number
  bool core_dumped = false;

  bool success() const { return how == How::exited && code == 0; }
  // "exit status: 2", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)", ...
  std::string text() const;
};

struct WaitResult {
  enum class End { exited, cancelled, timed_out, failed };
  End end = End::failed;
  ExitStatus status;  // when exited
  int error = 0;      // errno when failed
};

class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err, bool group);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  // Kills the child unless it has been reaped, then reaps it.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // SIGKILL to the child (through its pidfd) and, when it leads a group, to the whole group;
  // nothing once it has been reaped. Failures are ignored.
  void kill();
  // Waits for the exit and reaps it. With a token, returns cancelled as soon as the token is
  // cancelled (the child is left as it is); with a timeout, timed_out when it expires.
  WaitResult wait(const CancellationToken* token = nullptr,
                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  bool group_;
  bool reaped_ = false;
};

// Starts the child; on failure the errno of the system call that failed.
struct SpawnOutcome {
  std::optional<ChildProcess> child;
  int error = 0;
};
SpawnOutcome spawn_process(const SpawnRequest& request);

}  // namespace tarnwell
