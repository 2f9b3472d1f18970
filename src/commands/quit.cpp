#include "commands/quit.h"

#include "commands/app_state.h"
#include "runtime/tasks.h"
#include "services/clone/clone_engine.h"
#include "util/log.h"

#include <fmt/format.h>
#include <string.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::commands::quit";
constexpr int kQuitWaitRounds = 50;
constexpr auto kQuitWaitStep = std::chrono::milliseconds(100);

// Nothing is held back before setup has built the state or once quitting is confirmed.
bool must_hold(const AppState* state) {
  return state && state->engine && !state->quitting.load(std::memory_order_acquire) &&
         running_count(*state->engine) > 0;
}

// Once quitting is set: every running operation is cancelled and given a short time to record
// its outcome and leave the running map, then the window closes and the loop is asked to end.
void cancel_running_and_exit(shell::Shell& shell, AppState& state) {
  if (state.engine) {
    CloneEngine& engine = *state.engine;
    {
      std::lock_guard lock(engine.running.mutex);
      for (auto& [_, operation] : engine.running.operations) operation.token.cancel();
    }
    for (int round = 0; round < kQuitWaitRounds && running_count(engine) > 0; ++round) {
      std::this_thread::sleep_for(kQuitWaitStep);
    }
  }
  const std::string& main = shell.context().main_window.label;
  if (shell.has_window(main)) shell.close_window(main);
  shell.request_exit(0);
}

std::string signal_name(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation ? fmt::format("SIG{}", abbreviation) : fmt::format("signal {}", signal);
}

}  // namespace

void emit_close_requested(shell::Shell& shell, std::size_t count) {
  shell.emit("app://close-requested", count);
}

bool on_window_event(shell::Shell& shell, const AppState* state, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::close_requested || !must_hold(state)) return false;
  emit_close_requested(shell, running_operation_ids(*state->engine).size());
  return true;
}

bool on_run_event(shell::Shell& shell, const AppState* state, const shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::exit_requested || !must_hold(state)) return false;
  bool restart = event.code == shell::kRestartCode;
  emit_close_requested(shell, running_operation_ids(*state->engine).size());
  return !restart;
}

void on_exit_signal(shell::Shell& shell, std::shared_ptr<AppState> state, int signal) {
  if (!state) {
    shell.request_exit(0);
    return;
  }
  if (state->quitting.exchange(true, std::memory_order_acq_rel)) {
    // The quit already runs: whatever it leaves, the next start repairs.
    log::warn(kTarget, fmt::format("{} while quitting: exiting at once", signal_name(signal)));
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  log::info(kTarget,
            fmt::format("{}: cancelling the running operations and quitting", signal_name(signal)));
  // The wait must not hold up the loop, which carries the operations' last events and a
  // second signal.
  spawn_task([&shell, state] { cancel_running_and_exit(shell, *state); });
}

Reply confirm_quit_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  context.state->quitting.store(true, std::memory_order_release);
  cancel_running_and_exit(context.shell, *context.state);
  return Reply::success(nullptr);
}

}  // namespace tarnwell
