/*
 * Starts a program with its standard streams redirected and exchanges JSON lines with it over two
 * pipes. The constructor launches the child, send writes numbered requests, and the waiting
 * methods share one path: read_line cuts lines out of buffer_, and keep files them by kind. A line
 * read while waiting for something else is therefore stored, not lost, and a later wait finds it.
 * Reading happens only inside these waiting calls, on the caller's thread. Once status_ is set the
 * child has been reaped, and its process id must not be signalled again.
 */
#include "harness_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tarnwell::testing {

std::string built_program(const std::string& name) {
  return std::string(TARNWELL_BINARY_DIR) + "/" + name;
}

HarnessProcess::HarnessProcess(std::map<std::string, std::string> env,
                               std::vector<std::string> args, std::string program) {
  // mkostemp replaces the X characters in place, so pattern holds the real file name afterwards.
  // Standard error goes to a file, which needs no reader while the child runs.
  char pattern[] = "/tmp/tarnwell-harness-stderr-XXXXXX";
  int err_fd = mkostemp(pattern, O_CLOEXEC);
  stderr_path_ = pattern;
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps these ends out of other programs the test starts. A stray copy of the
  // write end of to_child would keep this child from seeing end of input.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();

  // The map leaves one entry per variable, so a value from env replaces the inherited one instead
  // of standing beside it. Splitting at the first equals sign turns A=b=c into key A and value
  // b=c.
  std::map<std::string, std::string> full;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) full[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [key, value] : env) full[key] = value;
  std::vector<std::string> env_text;
  for (auto& [key, value] : full) env_text.push_back(key + "=" + value);
  // Pointers are taken only after env_text is complete: growing the vector could move the strings
  // and leave them dangling. The same holds for argv_text below.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // The copies dup2 makes on 0, 1 and 2 do not carry the close-on-exec flag, so they survive
    // execve while the originals go.
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    dup2(err_fd, 2);
    // Only the three standard streams: whatever else the program holds, it opened itself.
    close_range(3, ~0U, 0);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops the child's ends. With from_child[1] still open here, read would never report
  // end of file after the child exits.
  close(to_child[0]);
  close(from_child[1]);
  close(err_fd);
  in_ = to_child[1];
  out_ = from_child[0];
}

HarnessProcess::~HarnessProcess() {
  // An empty status_ means nobody has reaped the child yet, so it is killed and collected here and
  // no zombie stays behind.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  unlink(stderr_path_.c_str());
}

int HarnessProcess::send(const std::string& command, const nlohmann::json& args) {
  int id = next_id_++;
  send_line(nlohmann::json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
  return id;
}

// A pipe may take only part of a long line, so the loop advances by what write accepted: 5000 of
// 8000 bytes leaves 3000 for the next round.
void HarnessProcess::send_line(const std::string& text) {
  const std::string line = text + "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(in_, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Buffered lines are handed out before the clock is looked at, so a line already received is
// returned even when the deadline has passed. On a time-out an unfinished line stays in buffer_
// and the next call completes it.
bool HarnessProcess::read_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void HarnessProcess::keep(const std::string& line) {
  // With exceptions turned off, text that is no JSON gives a discarded value. An object without an
  // integer id, or JSON that is no object, ends up in records_.
  auto record = nlohmann::json::parse(line, nullptr, false);
  if (record.is_object() && record.contains("id") && record["id"].is_number_integer()) {
    answers_[record["id"].get<int>()] = record;
    // Parsed a second time because nlohmann::json sorts object keys, while ordered_json keeps them
    // as written.
    ordered_answers_[record["id"].get<int>()] = nlohmann::ordered_json::parse(line);
  } else if (record.is_discarded()) {
    text_lines_.push_back(line);
  } else {
    records_.push_back(record);
  }
}

std::optional<nlohmann::json> HarnessProcess::answer(int id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The answer stays in the map, so asking again for the same id returns at once.
    if (auto it = answers_.find(id); it != answers_.end()) return it->second;
    std::string line;
    if (!read_line(line, deadline)) return std::nullopt;
    keep(line);
  }
}

bool HarnessProcess::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Starts with the lines kept by earlier calls, then looks at each new line once.
  std::size_t seen = 0;
  while (true) {
    for (; seen < text_lines_.size(); ++seen) {
      if (text_lines_[seen].find(text) != std::string::npos) return true;
    }
    std::string line;
    if (!read_line(line, deadline)) return false;
    keep(line);
  }
}

std::optional<nlohmann::ordered_json> HarnessProcess::ordered_answer(
    int id, std::chrono::milliseconds timeout) {
  if (!answer(id, timeout)) return std::nullopt;
  // keep fills both maps together, so at() finds the id once answer has succeeded.
  return ordered_answers_.at(id);
}

std::vector<nlohmann::json> HarnessProcess::wait_for_records(const std::string& key,
                                                             const std::string& value,
                                                             std::size_t count,
                                                             std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t seen = 0;
  std::vector<nlohmann::json> found;
  while (true) {
    for (; seen < records_.size(); ++seen) {
      const auto& record = records_[seen];
      // A missing key counts as an empty text. The is_object test comes first because value()
      // throws on other JSON types.
      if (record.is_object() && record.value(key, "") == value) found.push_back(record);
    }
    if (found.size() >= count) return found;
    std::string line;
    if (!read_line(line, deadline)) return found;
    keep(line);
  }
}

// Gives a null JSON value when no answer came.
nlohmann::json HarnessProcess::call(const std::string& command, const nlohmann::json& args) {
  return answer(send(command, args)).value_or(nlohmann::json());
}

int HarnessProcess::finish(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  if (in_ >= 0) {
    // End of input is what makes the harness answer its outstanding calls and leave.
    close(in_);
    in_ = -1;
  }
  return wait_for_exit(timeout);
}

int HarnessProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  // Readable once the process has ended; the id stays ours until it is reaped.
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (exited < 0) return -1;
  pollfd p{exited, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  close(exited);
  int status = 0;
  // On a time-out status_ stays empty, so the caller can wait again and the destructor still kills
  // the child.
  if (ready <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::string line;
  // Collects output still in the pipe after the exit. Each line gets its own 50 ms, and end of
  // file ends the loop sooner.
  while (read_line(line, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
    keep(line);
  }
  return *status_;
}

void HarnessProcess::signal(int sig) {
  if (!status_ && pid_ > 0) kill(pid_, sig);
}

std::string HarnessProcess::error_output() const {
  std::ifstream in(stderr_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarnwell::testing
