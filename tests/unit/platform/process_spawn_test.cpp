#include "platform/process_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace tarnwell {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

struct Ran {
  std::string out;
  std::string err;
  WaitResult exit;
};

Ran run_program(const SpawnRequest& req) {
  auto spawned = spawn_process(req);
  EXPECT_TRUE(spawned.child.has_value()) << spawned.error;
  Ran ran;
  if (!spawned.child) return ran;
  auto out = spawned.child->take_stdout();
  auto err = spawned.child->take_stderr();
  std::thread t([&] { ran.err = read_all(err.get()); });
  ran.out = read_all(out.get());
  t.join();
  ran.exit = spawned.child->wait();
  return ran;
}

Ran run_sh(const std::string& script, std::vector<std::string> unset = {}, bool group = false) {
  return run_program({"/bin/sh", {"-c", script}, std::move(unset), group});
}

TEST(ProcessSpawn, ExitStatusTexts) {
  struct Case {
    std::string script;
    std::string text;
    bool success;
  };
  const std::vector<Case> cases = {
      {"exit 0", "exit status: 0", true},
      {"exit 2", "exit status: 2", false},
      {"kill -9 $$", "signal: 9 (SIGKILL)", false},
      {"kill -TERM $$", "signal: 15 (SIGTERM)", false},
  };
  for (const auto& c : cases) {
    auto ran = run_sh(c.script);
    ASSERT_EQ(ran.exit.end, WaitResult::End::exited) << c.script;
    EXPECT_EQ(ran.exit.status.text(), c.text);
    EXPECT_EQ(ran.exit.status.success(), c.success);
  }
  ExitStatus core{ExitStatus::How::signaled, 11, true};
  EXPECT_EQ(core.text(), "signal: 11 (SIGSEGV) (core dumped)");
  ExitStatus stopped{ExitStatus::How::stopped, 19, false};
  EXPECT_EQ(stopped.text(), "stopped (not terminated) by signal: 19 (SIGSTOP)");
}

TEST(ProcessSpawn, PipesNullStdinAndEnvironment) {
  ::setenv("MYSQL_PWD", "from-the-environment", 1);
  ::setenv("MYSQL_HOST", "h", 1);
  ::setenv("TARNWELL_KEPT", "yes", 1);
  auto ran = run_sh("cat; echo out; echo err >&2; env", {"MYSQL_PWD", "MYSQL_HOST"});
  ::unsetenv("MYSQL_PWD");
  ::unsetenv("MYSQL_HOST");
  EXPECT_TRUE(ran.exit.status.success());
  EXPECT_EQ(ran.out.rfind("out\n", 0), 0u);  // cat met the end of /dev/null at once
  EXPECT_EQ(ran.err, "err\n");
  EXPECT_EQ(ran.out.find("MYSQL_PWD"), std::string::npos);
  EXPECT_EQ(ran.out.find("MYSQL_HOST"), std::string::npos);
  EXPECT_NE(ran.out.find("TARNWELL_KEPT=yes"), std::string::npos);
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(ProcessSpawn, OnlyTheThreeStandardDescriptorsAreInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  auto ran = run_sh("ls /proc/self/fd");
  ::close(leaked);
  // ls itself opens one descriptor to read the folder.
  const auto fds = words_of(ran.out);
  ASSERT_EQ(fds.size(), 4u) << ran.out;
  EXPECT_EQ(fds[0], "0");
  EXPECT_EQ(fds[1], "1");
  EXPECT_EQ(fds[2], "2");
}

// A descriptor given to the child arrives as descriptor 3, and nothing else beside the three
// standard ones, wherever the descriptor sat here.
TEST(ProcessSpawn, APassedDescriptorIsTheChildsThird) {
  const std::string marker = "/proc/self/exe";
  for (int at : {3, 9, 200}) {
    SCOPED_TRACE(at);
    int opened = ::open(marker.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(opened, 3);
    int fd = opened;
    if (opened != at) {
      fd = ::fcntl(opened, F_DUPFD_CLOEXEC, at);
      ::close(opened);
    }
    ASSERT_GE(fd, at);
    SpawnRequest request{"/bin/sh", {"-c", "ls /proc/self/fd; readlink /proc/self/fd/3"}};
    request.pass_fd = fd;
    auto ran = run_program(request);
    ::close(fd);
    const auto words = words_of(ran.out);
    // ls opens one descriptor of its own to read the folder.
    ASSERT_EQ(words.size(), 6u) << ran.out;
    EXPECT_EQ(words[3], "3");
    EXPECT_EQ(words[5], std::filesystem::read_symlink(marker).string());
  }
}

// Whatever this process ignores or blocks, the child starts with default dispositions and
// nothing blocked: a dump tool that ignored SIGPIPE would spin once its reader went away.
TEST(ProcessSpawn, TheChildStartsWithDefaultSignals) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t term, mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &mask);
  // Not through a shell: it sets up signals of its own.
  auto ran = run_program({"/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {}, false});
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(ran.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// The kernel sends a child's parent-death signal when the thread that forked it ends. A child
// must live as long as the process, whichever thread asked for it.
TEST(ProcessSpawn, AChildOutlivesTheThreadThatAskedForIt) {
  std::optional<ChildProcess> child;
  pid_t thread_id = 0;
  std::thread([&] {
    thread_id = ::gettid();
    auto spawned = spawn_process({"/bin/sleep", {"300"}, {}, false});
    if (spawned.child) child.emplace(std::move(*spawned.child));
  }).join();
  ASSERT_TRUE(child);
  // The thread leaves /proc once the kernel has released it, after its end signalled its
  // children.
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(thread_id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline) {
    usleep(1000);
  }
  ASSERT_FALSE(std::filesystem::exists(task));
  // A signal sent after the child's death sentence is dropped: the status names the first.
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(child->wait().status.text(), "signal: 15 (SIGTERM)");
}

TEST(ProcessSpawn, NewProcessGroup) {
  auto ran = run_sh("ps -o pid=,pgid= -p $$", {}, true);
  std::istringstream in(ran.out);
  long pid = 0, pgid = 0;
  in >> pid >> pgid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, pgid);
  auto same = run_sh("ps -o pgid= -p $$");
  EXPECT_EQ(std::stol(same.out), static_cast<long>(::getpgrp()));
}

TEST(ProcessSpawn, MissingProgram) {
  auto spawned = spawn_process({"/nonexistent/tool", {}, {}, true});
  EXPECT_FALSE(spawned.child.has_value());
  EXPECT_EQ(spawned.error, ENOENT);
}

bool process_gone(pid_t pid) {
  // Orphans may linger as zombies when nothing reaps them; a zombie has stopped running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ProcessSpawn, CancelledWaitReturnsAtOnceAndKillReachesTheGroup) {
  auto spawned = spawn_process({"/bin/sh", {"-c", "sleep 300 & echo $!; wait"}, {}, true});
  ASSERT_TRUE(spawned.child);
  auto& child = *spawned.child;
  auto out = child.take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t grandchild = std::stoi(line);

  CancellationToken token;
  std::thread canceller([&] {
    usleep(50 * 1000);
    token.cancel();
  });
  auto waited = child.wait(&token);
  canceller.join();
  EXPECT_EQ(waited.end, WaitResult::End::cancelled);
  EXPECT_FALSE(child.reaped());

  child.kill();
  auto reaped = child.wait();
  ASSERT_EQ(reaped.end, WaitResult::End::exited);
  EXPECT_EQ(reaped.status.text(), "signal: 9 (SIGKILL)");
  for (int i = 0; i < 100 && !process_gone(grandchild); ++i) usleep(10 * 1000);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(ProcessSpawn, DroppingAChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto spawned = spawn_process({"/bin/sleep", {"300"}, {}, true});
    ASSERT_TRUE(spawned.child);
    pid = spawned.child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the id no longer names our child
}

TEST(ProcessSpawn, WaitTimesOut) {
  auto spawned = spawn_process({"/bin/sleep", {"300"}, {}, false});
  ASSERT_TRUE(spawned.child);
  auto waited = spawned.child->wait(nullptr, std::chrono::milliseconds(20));
  EXPECT_EQ(waited.end, WaitResult::End::timed_out);
}

}  // namespace
}  // namespace tarnwell
