#include "platform/process_spawn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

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

bool removed(const char* entry, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

// The kernel's signals, glibc's own among them.
constexpr int kKernelSignals = 64;

// Everything the forked child needs, prepared before the fork: the child of a threaded process
// may only make system calls until it execs.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int out_write;
  int err_write;
  int report_write;  // close-on-exec: an errno arrives on it only when the child fails
  int pass_fd;       // becomes descriptor 3, or -1
  bool new_group;
  pid_t parent;
};

// dup2, except that a descriptor already in place only loses its close-on-exec flag.
bool place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void fail_child(const ChildPlan& plan, int error) {
  [[maybe_unused]] auto n = ::write(plan.report_write, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void exec_child(ChildPlan plan) {
  // Killed with this process, also when it is killed outright. A parent that died before the
  // request took effect has left an orphan already, which must not go on.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(plan, errno);
  if (::getppid() != plan.parent) ::_exit(127);
  if (plan.new_group && ::setpgid(0, 0) != 0) fail_child(plan, errno);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) fail_child(plan, errno);
  if (!place(null, 0) || !place(plan.out_write, 1) || !place(plan.err_write, 2)) {
    fail_child(plan, errno);
  }
  unsigned first_closed = 3;
  if (plan.pass_fd >= 0) {
    // The report must not sit where the passed descriptor goes.
    if (plan.report_write == 3) {
      const int moved = ::fcntl(plan.report_write, F_DUPFD_CLOEXEC, 4);
      if (moved < 0) fail_child(plan, errno);
      plan.report_write = moved;
    }
    if (!place(plan.pass_fd, 3)) fail_child(plan, errno);
    first_closed = 4;
  }
  // Closed now rather than at the exec: an exec from a forked copy of this process first tears
  // down the copied address space, and all that while the descriptors would still be open. The
  // report closes at the exec.
  const auto report = static_cast<unsigned>(plan.report_write);
  if (report > first_closed && ::close_range(first_closed, report - 1, 0) != 0) {
    fail_child(plan, errno);
  }
  if (::close_range(report < first_closed ? first_closed : report + 1, ~0U, 0) != 0) {
    fail_child(plan, errno);
  }
  // Default dispositions and no blocked signal, whatever this process ignores or blocks
  // (SIGPIPE above all: a dump tool must die, not spin, when its reader goes away). The
  // forking thread blocks every signal, so none of this process's handlers runs in between.
  // Through the system call, since glibc's sigaction refuses the two signals it keeps for
  // itself (32 and 33), which a parent such as make may have left ignored.
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  };
  const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof default_action.mask);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_child(plan, errno);
}

SpawnOutcome spawn_now(const SpawnRequest& request) {
  SpawnOutcome outcome;
  int out_pipe[2];
  int err_pipe[2];
  int report_pipe[2];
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
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
    outcome.error = errno;
    return outcome;
  }
  UniqueFd report_read(report_pipe[0]), report_write(report_pipe[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    if (!removed(*e, request.unset_env)) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  if (request.pass_fd >= 0 && request.pass_fd < 3) {
    outcome.error = EBADF;
    return outcome;
  }
  const ChildPlan plan{request.program.c_str(),
                       argv.data(),
                       envp.data(),
                       out_write.get(),
                       err_write.get(),
                       report_write.get(),
                       request.pass_fd,
                       request.new_process_group,
                       ::getpid()};

  // _Fork runs no fork handlers: the child touches nothing a handler could have prepared.
  const pid_t pid = ::_Fork();
  if (pid < 0) {
    outcome.error = errno;
    return outcome;
  }
  if (pid == 0) exec_child(plan);
  out_write.reset();
  err_write.reset();
  report_write.reset();
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 &&
         errno == EINTR) {
  }
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    outcome.error = got == sizeof child_error ? child_error : EIO;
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

// Every child is forked by one thread that lives as long as the process: the parent-death
// signal fires when the forking thread ends, not only when the process does, and the threads
// that ask for children come and go. The thread blocks every signal for the sake of the child.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: its thread serves until the process ends.
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  SpawnOutcome spawn(const SpawnRequest& request) {
    Job job{&request, std::nullopt};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    wake_.notify_one();
    finished_.wait(lock, [&] { return job.outcome.has_value(); });
    return std::move(*job.outcome);
  }

 private:
  struct Job {
    const SpawnRequest* request;
    std::optional<SpawnOutcome> outcome;  // set once the child has been started, or has failed
  };

  Spawner() {
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([this] { serve(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      SpawnOutcome outcome = spawn_now(*job->request);
      lock.lock();
      job->outcome.emplace(std::move(outcome));
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Job*> jobs_;
};

}  // namespace

SpawnOutcome spawn_process(const SpawnRequest& request) {
  return Spawner::instance().spawn(request);
}

}  // namespace tarnwell
