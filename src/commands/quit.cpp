#include "commands/quit.h"

#include "commands/app_state.h"
#include "services/clone/clone_engine.h"

#include <chrono>
#include <thread>

namespace tarnwell {

namespace {

constexpr int kQuitWaitRounds = 50;
constexpr auto kQuitWaitStep = std::chrono::milliseconds(100);

// Nothing is held back before setup has built the state or once quitting is confirmed.
bool must_hold(const AppState* state) {
  return state && state->engine && !state->quitting.load(std::memory_order_acquire) &&
         running_count(*state->engine) > 0;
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

Reply confirm_quit_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  AppState& state = *context.state;
  state.quitting.store(true, std::memory_order_release);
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
  const std::string& main = context.shell.context().main_window.label;
  if (context.shell.has_window(main)) context.shell.close_window(main);
  context.shell.request_exit(0);
  return Reply::success(nullptr);
}

}  // namespace tarnwell
