// tarnwell-harness: the real start-up and command dispatcher behind a headless shell, driven by
// JSON lines. In: {"id":N,"cmd":"...","args":{...}}. Out: {"id":N,"ok":true,"value":...},
// {"id":N,"ok":false,"error":...}, {"event":"...","payload":...} and the shell's own records
// ({"shell":"notify",...}). The log goes to standard error. The data folder comes from
// XDG_DATA_HOME. SIGTERM, SIGHUP and SIGINT quit it as they quit the window. With --test-commands
// the table also holds harness_rendezvous, which answers once `parties` calls of it run at the same
// time, the close, quit, menu, message and file dialog seams below, harness_report
// (tests/support/seams/operation_script.h) and harness_script_run
// (tests/support/seams/scripted_run.h). --update-endpoint=,
// --update-pubkey=, --update-ca= and --update-executable= replace the update client's
// configuration; with --update-executable= the restart code execs that program as the
// application relaunches itself.
#include "app/app.h"
#include "app_context.h"
#include "commands/app_state.h"
#include "runtime/cancellation.h"
#include "services/clone/clone_engine.h"
#include "shell/headless_shell.h"
#include "shell/library_log.h"
#include "util/json.h"
#include "util/log.h"

#include "../seams/operation_script.h"
#include "../seams/scripted_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using namespace tarnwell;

class Output {
 public:
  explicit Output(FILE* out) : out_(out) {}
  void write(const nlohmann::ordered_json& record) {
    std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    std::fputs(line.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  std::mutex mutex_;
  FILE* out_;
};

// Answers every caller once `parties` of them are inside at the same moment.
Reply rendezvous(CommandContext& context) {
  static std::mutex mutex;
  static std::condition_variable arrived;
  static int inside = 0;
  static int generation = 0;
  CommandArgs args(context);
  std::uint32_t parties = args.required<std::uint32_t>("parties", decode_u32);
  if (!args.ok()) return args.rejection();
  std::unique_lock lock(mutex);
  int mine = generation;
  if (++inside >= static_cast<int>(parties)) {
    inside = 0;
    ++generation;
    arrived.notify_all();
    return Reply::success({{"met", true}});
  }
  if (!arrived.wait_for(lock, std::chrono::seconds(60), [&] { return generation != mine; })) {
    --inside;
    return Reply::failure(app_error_from_str(ErrorKind::internal, "the other calls never came"));
  }
  return Reply::success({{"met", true}});
}

// Test seam: puts a running operation into the engine's map. Once its token is cancelled it
// waits `leaveAfterMs`, emits "harness://left" and leaves the map.
Reply fake_running(CommandContext& context) {
  CommandArgs args(context);
  std::string id = args.required<std::string>("id", decode_string);
  std::uint32_t leave_after = args.optional<std::uint32_t>("leaveAfterMs", decode_u32).value_or(0);
  if (!args.ok()) return args.rejection();
  if (!context.state) return state_missing(context);
  std::shared_ptr<CloneEngine> engine = context.state->engine;
  CancellationToken token;
  {
    std::lock_guard lock(engine->running.mutex);
    engine->running.operations[id] = RunningOperation{"claim:" + id, token};
  }
  shell::Shell& shell = context.shell;
  std::thread([engine, token, id, leave_after, &shell] {
    while (!token.wait_for(std::chrono::seconds(60))) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(leave_after));
    // Told before it leaves: a quit waiting for the map to empty may exit the moment it does.
    shell.emit("harness://left", id);
    {
      std::lock_guard lock(engine->running.mutex);
      engine->running.operations.erase(id);
    }
  }).detach();
  return Reply::success(nullptr);
}

// Test seam: a close request for window "main", or an exit request with `code`, as the desktop
// would send them.
Reply close_main(CommandContext& context) {
  context.shell.close_window("main");
  return Reply::success(nullptr);
}

// Test seam: the menu item `id` chosen as if by the user.
Reply choose_menu_item(CommandContext& context, shell::HeadlessShell& headless) {
  CommandArgs args(context);
  std::string id = args.required<std::string>("id", decode_string);
  if (!args.ok()) return args.rejection();
  headless.choose_menu_item(id);
  return Reply::success(nullptr);
}

// Test seam: the buttons the next message dialogs are answered with, in order.
Reply answer_dialogs(CommandContext& context, shell::HeadlessShell& headless) {
  const json& buttons =
      context.call.args.contains("buttons") ? context.call.args["buttons"] : json();
  if (!buttons.is_array()) return Reply::rejection("buttons must be an array of texts");
  for (const auto& button : buttons) {
    if (!button.is_string()) return Reply::rejection("buttons must be an array of texts");
    headless.dialogs().push(button.get<std::string>());
  }
  return Reply::success(nullptr);
}

// Test seam: the answers the page's next file dialogs get, in order: a path or null each.
Reply answer_file_dialogs(CommandContext& context, shell::HeadlessShell& headless) {
  const json& answers =
      context.call.args.contains("answers") ? context.call.args["answers"] : json();
  if (!answers.is_array()) return Reply::rejection("answers must be an array of paths or nulls");
  for (const auto& answer : answers) {
    if (!answer.is_string() && !answer.is_null()) {
      return Reply::rejection("answers must be an array of paths or nulls");
    }
  }
  headless.answer_file_dialogs(answers.get<std::vector<json>>());
  return Reply::success(nullptr);
}

Reply request_exit(CommandContext& context) {
  CommandArgs args(context);
  auto code = args.required<std::uint32_t>("code", decode_u32);
  if (!args.ok()) return args.rejection();
  context.shell.request_exit(static_cast<int>(code));
  return Reply::success(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool test_commands = false;
  static const AppContext context = build_app_context(embedded_assets());
  updater::UpdaterConfig updates = updater::updater_config(context, resolve_executable());
  bool relaunch = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    auto value = [&](std::string_view flag, std::string& into) {
      if (!arg.starts_with(flag)) return false;
      into = std::string(arg.substr(flag.size()));
      return true;
    };
    if (arg == "--test-commands") test_commands = true;
    value("--update-endpoint=", updates.endpoint);
    value("--update-pubkey=", updates.pubkey);
    value("--update-ca=", updates.fetch.ca_file);
    if (value("--update-executable=", updates.executable)) relaunch = true;
  }
  const std::string executable = updates.executable;
  // Standard output carries only the JSON lines; the log's writes go to standard error.
  int json_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  Output output(fdopen(json_fd, "w"));

  log::init_from_env();
  shell::route_library_logs();
  shell::HeadlessShell headless(
      context, [&output](const nlohmann::ordered_json& record) { output.write(record); });
  CommandTable table = default_command_table();
  if (test_commands) {
    table.add("harness_rendezvous", rendezvous);
    table.add("harness_fake_running", fake_running);
    table.add("harness_close_main", close_main);
    table.add("harness_request_exit", request_exit);
    table.add("harness_report", testing::run_operation_script);
    table.add("harness_script_run", testing::script_clone_run);
    table.add("harness_choose_menu_item",
              [&headless](CommandContext& c) { return choose_menu_item(c, headless); });
    table.add("harness_answer_dialogs",
              [&headless](CommandContext& c) { return answer_dialogs(c, headless); });
    table.add("harness_answer_file_dialogs",
              [&headless](CommandContext& c) { return answer_file_dialogs(c, headless); });
  }

  std::thread([&] {
    std::mutex mutex;
    std::condition_variable idle;
    int outstanding = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto request = parse_json_strict(line);
      if (!request || !request->is_object() || !request->contains("id") ||
          !(*request)["cmd"].is_string()) {
        output.write(
            {{"harness_error", request ? "a request needs id and cmd" : request.error().message}});
        continue;
      }
      json id = (*request)["id"];
      {
        std::lock_guard lock(mutex);
        ++outstanding;
      }
      // Through the main thread's queue, as the window sends answers: an answer never overtakes
      // the events emitted before it.
      shell::Responder responder([&, id](bool ok, nlohmann::ordered_json value) {
        nlohmann::ordered_json answer = {
            {"id", id}, {"ok", ok}, {ok ? "value" : "error", std::move(value)}};
        headless.invoke_on_main([&, answer = std::move(answer)] {
          output.write(answer);
          std::lock_guard lock(mutex);
          if (--outstanding == 0) idle.notify_all();
        });
      });
      json args = request->contains("args") ? (*request)["args"] : json::object();
      headless.submit(shell::Call{(*request)["cmd"].get<std::string>(), std::move(args), false,
                                  "main", std::move(responder)});
    }
    // End of input: answer what is running, then leave.
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return outstanding == 0; });
    headless.request_exit(0);
  }).detach();

  int code = run_app(headless, std::move(table), std::move(updates));
  if (relaunch) end_process(code, executable, argv);
  // Not fflush(nullptr): that takes standard input's lock, which the reader holds while it
  // waits for a line, so a quit with the input still open would never end the process.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
