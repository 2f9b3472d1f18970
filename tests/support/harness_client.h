// Runs tarnwell-harness (or another program of the build) as a child process and talks JSON
// lines with it.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::testing {

// The path of a built program in the build folder.
std::string built_program(const std::string& name);

class HarnessProcess {
 public:
  // env: extra or replaced variables (XDG_DATA_HOME above all); args: harness arguments.
  explicit HarnessProcess(std::map<std::string, std::string> env,
                          std::vector<std::string> args = {},
                          std::string program = built_program("tarnwell-harness"));
  ~HarnessProcess();
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  // Sends one call; answers its id.
  int send(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // Sends one line as it is (a newline is added).
  void send_line(const std::string& line);
  // The answer line of that id (other lines are kept for later), or none on time-out or end.
  std::optional<nlohmann::json> answer(
      int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The same answer with its keys in the order the harness wrote them.
  std::optional<nlohmann::ordered_json> ordered_answer(
      int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // send + answer.
  nlohmann::json call(const std::string& command,
                      const nlohmann::json& args = nlohmann::json::object());
  // Closes standard input and waits for the exit status (-1 when it did not exit in time).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the exit status with standard input left open (-1 when it did not exit in time).
  int wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a signal (the process is then reaped by finish()).
  void signal(int sig);
  pid_t pid() const { return pid_; }
  // Everything the harness wrote to standard error so far (after finish: all of it).
  std::string error_output() const;
  // Reads on until a line of standard output that is no JSON (a log line of a program that logs
  // there) holds `text`; false when the time is up.
  bool wait_for_text(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Lines that were not answers (events, shell records).
  const std::vector<nlohmann::json>& records() const { return records_; }
  // The records whose `key` is `value`, reading on until there are `count` of them or the time
  // is up: a record reaches the output through the application's loop, so it can trail the
  // answer of a later call.
  std::vector<nlohmann::json> wait_for_records(
      const std::string& key, const std::string& value, std::size_t count,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);
  // Files one line as an answer or a record.
  void keep(const std::string& line);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string stderr_path_;
  std::string buffer_;
  int next_id_ = 1;
  std::map<int, nlohmann::json> answers_;
  std::map<int, nlohmann::ordered_json> ordered_answers_;
  std::vector<nlohmann::json> records_;
  std::vector<std::string> text_lines_;
  std::optional<int> status_;
};

}  // namespace tarnwell::testing
