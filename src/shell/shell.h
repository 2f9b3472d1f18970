// The desktop shell as the application sees it: one window "main" hosting the page, the IPC
// calls coming from it, events going to it, native dialogs, notifications, the opener, the menu
// bar, and the event loop with its hooks. GtkShell is the real one, HeadlessShell the one the
// test harness drives.
#pragma once

#include "app_context.h"
#include "error.h"

#include <nlohmann/json.hpp>

#include <array>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::shell {

// The exit code that asks for a relaunch of the application.
inline constexpr int kRestartCode = 2147483647;

// The signals by which the system asks the program to end: SIGTERM (log-out, shut-down), SIGHUP
// (the terminal went away) and SIGINT (Ctrl+C).
inline constexpr std::array<int, 3> kExitSignals = {SIGTERM, SIGHUP, SIGINT};

// Answers one IPC call exactly once. Copies share the call; a call whose last copy goes away
// unanswered is rejected, so the page never waits forever. Answers keep their keys in the order
// the writer put them (a plain json value converts, its keys sorted).
class Responder {
 public:
  using Answer = std::function<void(bool ok, nlohmann::ordered_json value)>;
  explicit Responder(Answer answer);

  void resolve(nlohmann::ordered_json value) const;
  void reject(nlohmann::ordered_json error) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call from the page to the application: a command name and its arguments.
struct Call {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  bool bytes_payload = false;  // the page sent raw bytes instead of a JSON object
  std::string window_label = "main";
  Responder responder;
};

enum class WindowEventKind { close_requested, destroyed, focused, blurred };
struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

enum class RunEventKind { ready, exit_requested, exit };
struct RunEvent {
  RunEventKind kind;
  std::optional<int> code;  // of an exit request; none when the last window closed
};

enum class MessageLevel { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no };
enum class DialogAnswer { ok, cancel, yes, no };

// Texts reach the widget as plain text, never as markup.
struct MessageDialog {
  std::string title;
  std::string message;
  MessageLevel level = MessageLevel::info;
  MessageButtons buttons = MessageButtons::ok;
  // Own texts for the two buttons of ok_cancel; empty keeps the toolkit's.
  std::string ok_label;
  std::string cancel_label;
};

// The buttons' texts in order, the confirming one first.
std::vector<std::string> button_labels(const MessageDialog& dialog);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialog {
  std::string title;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
};

struct Notification {
  std::string title;
  std::string body;
};

enum class PredefinedItem {
  about,
  quit,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  fullscreen,
  minimize,
  maximize,
  close_window,
  separator,
};

// An own item (id, text, accelerator in "CmdOrCtrl+Shift+N" form) or a predefined one.
struct MenuItem {
  std::string id;
  std::string text;
  std::string accelerator;
  std::optional<PredefinedItem> predefined;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

struct AboutInfo {
  std::string name;
  std::string version;
  std::string comments;
};

struct Menu {
  std::vector<Submenu> submenus;
  AboutInfo about;
};

enum class SetupOutcome { ready, exit_quietly };

class Shell {
 public:
  // Runs once on the main thread when the loop is ready. An error ends the process with
  // "Failed to setup app: {}"; exit_quietly ends it with status 0 and no window.
  using SetupHook = std::function<Result<SetupOutcome>(Shell&)>;
  // true: handled. false: the shell rejects the call with "Command {} not found".
  using CommandHandler = std::function<bool(Call)>;
  // true: the close (or exit) is held back.
  using WindowEventHandler = std::function<bool(const WindowEvent&)>;
  using RunEventHandler = std::function<bool(const RunEvent&)>;
  using MenuHandler = std::function<void(const std::string& id)>;
  // Runs on the main thread once for each of kExitSignals that arrives while the loop runs; the
  // signal handler itself only wakes the loop.
  using SignalHandler = std::function<void(int signal)>;
  using FilesPicked = std::function<void(std::optional<std::vector<std::string>>)>;

  explicit Shell(const AppContext& context) : context_(context) {}
  virtual ~Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const AppContext& context() const { return context_; }

  void set_setup_hook(SetupHook hook) { setup_ = std::move(hook); }
  void set_window_event_handler(WindowEventHandler handler) { window_events_ = std::move(handler); }
  void set_command_handler(CommandHandler handler) { commands_ = std::move(handler); }
  void set_menu_handler(MenuHandler handler) { menu_ = std::move(handler); }
  void set_signal_handler(SignalHandler handler) { signals_ = std::move(handler); }

  // Runs the event loop on the calling (main) thread until the application exits; returns the
  // exit code.
  virtual int run(RunEventHandler on_run_event) = 0;

  // Any thread. Work for the main thread, run in the order given.
  virtual void invoke_on_main(std::function<void()> fn) = 0;
  // Any thread. Events reach the page in the order they were emitted, as data, with the
  // payload's keys in their order.
  virtual void emit(const std::string& event, nlohmann::ordered_json payload) = 0;

  // From a thread other than the main thread: blocks until the user answers.
  virtual DialogAnswer show_message(const MessageDialog& dialog) = 0;
  // Any thread; `done` runs on the main thread with the chosen paths, or none when cancelled.
  virtual void pick_files(const FileDialog& dialog, FilesPicked done) = 0;
  virtual Status notify(const Notification& notification) = 0;
  // Opens a folder (or file) with the file manager or the default handler.
  virtual Status open_path(const std::string& path) = 0;
  // Shows a file selected in its folder.
  virtual Status reveal_path(const std::string& path) = 0;

  // Main thread.
  virtual Status install_menu(const Menu& menu) = 0;

  // Any thread.
  virtual bool has_window(const std::string& label) const = 0;
  virtual void focus_window(const std::string& label) = 0;  // un-minimize, raise, focus
  // A close request that passes the window-event handler like one from the user.
  virtual void close_window(const std::string& label) = 0;
  // An exit request that passes the run-event handler.
  virtual void request_exit(int code) = 0;

 protected:
  // Every call from the page goes through here: a name with a colon is a shell operation,
  // checked against the grants and then handed to shell_operation(); any other name goes to
  // the command handler, and one it does not claim is refused.
  void dispatch(Call call);
  virtual void shell_operation(Call call) = 0;
  // The path operations, alike in every shell; false when the call is none of them.
  static bool path_operation(Call& call);
  bool window_event(const WindowEvent& event) const {
    return window_events_ ? window_events_(event) : false;
  }
  void menu_event(const std::string& id) const {
    if (menu_) menu_(id);
  }
  void exit_signal(int signal) const {
    if (signals_) signals_(signal);
  }

  const AppContext& context_;
  SetupHook setup_;
  WindowEventHandler window_events_;
  CommandHandler commands_;
  MenuHandler menu_;
  SignalHandler signals_;
};

}  // namespace tarnwell::shell
