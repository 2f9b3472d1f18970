/*
 * Runs the application on a single loop thread: run() takes work from a mutex-guarded queue one
 * item at a time, and invoke_on_main is the way in from other threads. Requests to the desktop
 * become JSON records that are mostly queued as well, so they reach output_ in the order they were
 * posted and on the loop thread. Exits pass through exit_requested, which stores a code that run()
 * finds at the top of its next turn.
 */
#include "shell/headless_shell.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace tarnwell::shell {

namespace {

// Global because a signal handler receives only the number. run() calls signal_pipe() before it
// builds a SignalRoute, so this is set before report_signal can be installed.
int signal_pipe_write = -1;

// Limited to write(), which is async-signal-safe. errno is put back because the handler may
// interrupt code that has yet to read it.
void report_signal(int signal) {
  const int saved = errno;
  const auto number = static_cast<unsigned char>(signal);
  [[maybe_unused]] auto n = ::write(signal_pipe_write, &number, 1);
  errno = saved;
}

// The read end of the self-pipe the signal handler writes each signal's number to, as one byte;
// -1 when the pipe could not be made. Made once per process.
int signal_pipe() {
  static const int read_end = [] {
    int fds[2];
    // Non-blocking on both ends: the handler can't hang on a full pipe, and the read loop in run()
    // stops once the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    signal_pipe_write = fds[1];
    return fds[0];
  }();
  return read_end;
}

// Routes kExitSignals to the self-pipe while it lives, then gives back what was there before.
class SignalRoute {
 public:
  SignalRoute() {
    struct sigaction action {};
    action.sa_handler = report_signal;
    sigemptyset(&action.sa_mask);
    // Restarts many interrupted system calls, but not poll(), which fails with EINTR. run() then
    // simply goes round again and finds the byte in the pipe.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kExitSignals.size(); ++i) {
      ::sigaction(kExitSignals[i], &action, &previous_[i]);
    }
  }
  ~SignalRoute() {
    for (std::size_t i = 0; i < kExitSignals.size(); ++i) {
      ::sigaction(kExitSignals[i], &previous_[i], nullptr);
    }
  }
  SignalRoute(const SignalRoute&) = delete;
  SignalRoute& operator=(const SignalRoute&) = delete;

 private:
  std::array<struct sigaction, kExitSignals.size()> previous_{};
};

}  // namespace

HeadlessShell::HeadlessShell(const AppContext& context, Output output)
    : Shell(context), output_(std::move(output)), wake_(::eventfd(0, EFD_CLOEXEC)) {}

void HeadlessShell::submit(Call call) {
  // std::function needs a copyable callable with a const call operator; through the shared pointer
  // the Call can still be moved out when the item runs.
  auto shared = std::make_shared<Call>(std::move(call));
  invoke_on_main([this, shared] { dispatch(std::move(*shared)); });
}

void HeadlessShell::choose_menu_item(const std::string& id) {
  invoke_on_main([this, id] { menu_event(id); });
}

int HeadlessShell::run(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
  // From the start, as in the window: a signal during setup is handled once the loop runs.
  const int signals = signal_pipe();
  // Local to run(), so every return, including those after setup, restores the earlier handlers.
  std::optional<SignalRoute> route;
  if (signals >= 0) route.emplace();
  if (setup_) {
    auto outcome = setup_(*this);
    if (!outcome) {
      std::fprintf(stderr, "Failed to setup app: %s\n", outcome.error().message.c_str());
      return 1;
    }
    if (*outcome == SetupOutcome::exit_quietly) return 0;
  }
  {
    // The window exists only from here on: has_window is false during setup and true by the time
    // the ready event is delivered.
    std::lock_guard lock(mutex_);
    windows_.insert(context_.main_window.label);
  }
  if (on_run_event_) on_run_event_(RunEvent{RunEventKind::ready, std::nullopt});
  int code = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      // Checked before the queue, so items still waiting when an exit code is set are never run.
      if (exit_code_) {
        code = *exit_code_;
        break;
      }
      if (!queue_.empty()) {
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    // Looked at between any two items, so a busy queue never holds a signal back.
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {signals, POLLIN, 0}};
    // With an item in hand poll only peeks; otherwise it sleeps until woken. A post that lands
    // after the queue check has already raised the eventfd, so the wake-up isn't lost. One read
    // clears the whole count: three posts read as 3, and the later turns find the rest in the
    // queue itself. When the pipe is missing, its descriptor of -1 is ignored by poll.
    if (::poll(fds, 2, fn ? 0 : -1) > 0) {
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
      }
      unsigned char signal = 0;
      while ((fds[1].revents & POLLIN) && ::read(signals, &signal, 1) == 1) exit_signal(signal);
    }
    // Called without the mutex, which isn't recursive, so the item may itself post work or query
    // windows.
    if (fn) fn();
  }
  if (on_run_event_) on_run_event_(RunEvent{RunEventKind::exit, code});
  return code;
}

// Never runs fn inline, even on the loop thread. The push comes before the write, so a woken loop
// finds the item.
void HeadlessShell::invoke_on_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void HeadlessShell::record(nlohmann::ordered_json record) {
  invoke_on_main([this, record = std::move(record)] { output_(record); });
}

void HeadlessShell::emit(const std::string& event, nlohmann::ordered_json payload) {
  record({{"event", event}, {"payload", std::move(payload)}});
}

// The answer is returned at once on the caller's thread; its record is written later, when the
// loop reaches it.
DialogAnswer HeadlessShell::show_message(const MessageDialog& dialog) {
  auto [answer, button] = dialogs_.answer(dialog);
  const char* level = dialog.level == MessageLevel::error     ? "error"
                      : dialog.level == MessageLevel::warning ? "warning"
                                                              : "info";
  record({{"shell", "message"},
          {"title", dialog.title},
          {"message", dialog.message},
          {"level", level},
          {"buttons", button_labels(dialog)},
          {"answer", button}});
  return answer;
}

// Always reports a cancelled dialog, through the queue, so done runs after the record and never
// inside this call.
void HeadlessShell::pick_files(const FileDialog& dialog, FilesPicked done) {
  record({{"shell", "pick_files"}, {"title", dialog.title}, {"directory", dialog.directory}});
  invoke_on_main([done = std::move(done)] { done(std::nullopt); });
}

Status HeadlessShell::notify(const Notification& notification) {
  record({{"shell", "notify"}, {"title", notification.title}, {"body", notification.body}});
  return ok_status();
}

Status HeadlessShell::open_path(const std::string& path) {
  record({{"shell", "open_path"}, {"path", path}});
  return ok_status();
}

Status HeadlessShell::reveal_path(const std::string& path) {
  record({{"shell", "reveal_path"}, {"path", path}});
  return ok_status();
}

Status HeadlessShell::install_menu(const Menu& menu) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& submenu : menu.submenus) {
    for (const auto& item : submenu.items) {
      if (!item.predefined) ids.push_back(item.id);
    }
  }
  record({{"shell", "install_menu"}, {"items", std::move(ids)}});
  return ok_status();
}

bool HeadlessShell::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.count(label) > 0;
}

void HeadlessShell::focus_window(const std::string& label) {
  record({{"shell", "focus_window"}, {"label", label}});
}

void HeadlessShell::close_window(const std::string& label) {
  invoke_on_main([this, label] {
    // A repeated close of the same label ends here, without events or a second record.
    if (!has_window(label)) return;
    // A true result keeps the window open.
    if (window_event(WindowEvent{label, WindowEventKind::close_requested})) return;
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      windows_.erase(label);
      last = windows_.empty();
    }
    // Written directly, since closing the last window may stop the loop before a queued record
    // would run.
    output_({{"shell", "window_closed"}, {"label", label}});
    window_event(WindowEvent{label, WindowEventKind::destroyed});
    if (last) exit_requested(std::nullopt);
  });
}

void HeadlessShell::request_exit(int code) {
  invoke_on_main([this, code] { exit_requested(code); });
}

// Runs on the loop thread. A handler that returns true cancels the exit. No code means the last
// window closed, and run() then returns 0, while request_exit(3) makes it return 3.
void HeadlessShell::exit_requested(std::optional<int> code) {
  if (on_run_event_ && on_run_event_(RunEvent{RunEventKind::exit_requested, code})) return;
  std::lock_guard lock(mutex_);
  exit_code_ = code.value_or(0);
}

void HeadlessShell::answer_file_dialogs(const std::vector<nlohmann::json>& answers) {
  std::lock_guard lock(mutex_);
  file_answers_.insert(file_answers_.end(), answers.begin(), answers.end());
}

void HeadlessShell::shell_operation(Call call) {
  // The page's own listeners live on the other side of the harness.
  if (call.command == "event:listen" || call.command == "event:unlisten") {
    call.responder.resolve(nullptr);
    return;
  }
  // True means the call has been dealt with there.
  if (path_operation(call)) return;
  if (call.command == "window:start_dragging" || call.command == "window:toggle_maximize") {
    record({{"shell", "window"}, {"op", call.command}});
    invoke_on_main([responder = call.responder] { responder.resolve(nullptr); });
    return;
  }
  if (call.command == "dialog:open") {
    // Starts as JSON null, which remains the answer when the queue is empty.
    nlohmann::json answer;
    {
      std::lock_guard lock(mutex_);
      if (!file_answers_.empty()) {
        answer = std::move(file_answers_.front());
        file_answers_.pop_front();
      }
    }
    record({{"shell", "dialog_open"}, {"args", call.args}, {"answer", answer}});
    // After its record, so a test that reads the answer finds the record.
    invoke_on_main([responder = call.responder, answer] { responder.resolve(answer); });
    return;
  }
  call.responder.reject(fmt::format("shell operation {} is not available here", call.command));
}

}  // namespace tarnwell::shell
