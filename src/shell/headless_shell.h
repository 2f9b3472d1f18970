// A shell without a display for the test harness: the event loop is a queue on the thread that
// calls run(), woken by an eventfd and, for kExitSignals, by a self-pipe; everything the
// application asks of the desktop (events, dialogs, notifications, the opener, the menu, the page's
// file dialogs and window actions) is written as a JSON record to the output. Message dialogs are
// answered by a DialogScript, the page's file dialogs from a queue of answers.
#pragma once

#include "shell/dialog_script.h"
#include "shell/shell.h"
#include "util/fd.h"

#include <deque>
#include <mutex>
#include <set>
#include <vector>

namespace tarnwell::shell {

class HeadlessShell final : public Shell {
 public:
  using Output = std::function<void(const nlohmann::ordered_json& record)>;
  HeadlessShell(const AppContext& context, Output output);

  // Any thread: a call as if the page in window "main" had sent it.
  void submit(Call call);
  // Any thread: the menu item chosen as if by the user.
  void choose_menu_item(const std::string& id);
  // The answers its message dialogs get.
  DialogScript& dialogs() { return dialogs_; }
  // Any thread: the answers the page's next file dialogs get, in order (a path or null); a
  // dialog with none left is cancelled (null).
  void answer_file_dialogs(const std::vector<nlohmann::json>& answers);

  int run(RunEventHandler on_run_event) override;
  void invoke_on_main(std::function<void()> fn) override;
  void emit(const std::string& event, nlohmann::ordered_json payload) override;
  DialogAnswer show_message(const MessageDialog& dialog) override;
  void pick_files(const FileDialog& dialog, FilesPicked done) override;
  Status notify(const Notification& notification) override;
  Status open_path(const std::string& path) override;
  Status reveal_path(const std::string& path) override;
  Status install_menu(const Menu& menu) override;
  bool has_window(const std::string& label) const override;
  void focus_window(const std::string& label) override;
  void close_window(const std::string& label) override;
  void request_exit(int code) override;

 private:
  void shell_operation(Call call) override;
  void record(nlohmann::ordered_json record);
  void exit_requested(std::optional<int> code);

  Output output_;
  DialogScript dialogs_;
  RunEventHandler on_run_event_;
  mutable std::mutex mutex_;
  UniqueFd wake_;  // an eventfd: readable while work may wait in the queue
  std::deque<std::function<void()>> queue_;
  std::deque<nlohmann::json> file_answers_;
  std::set<std::string> windows_;
  std::optional<int> exit_code_;
};

}  // namespace tarnwell::shell
