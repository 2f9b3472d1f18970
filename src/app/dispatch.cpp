#include "app/dispatch.h"

#include "runtime/tasks.h"
#include "util/log.h"

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::lib::dispatch";

}  // namespace

void StateRegistry::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(mutex_);
  if (!state_) state_ = std::move(state);
}

std::shared_ptr<AppState> StateRegistry::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Dispatcher::Dispatcher(CommandTable table, shell::Shell& shell, const StateRegistry& states)
    : table_(std::make_shared<const CommandTable>(std::move(table))),
      shell_(shell),
      states_(states) {}

bool Dispatcher::operator()(shell::Call call) const {
  const CommandFn* fn = table_->find(call.command);
  if (!fn) return false;
  // A task of its own: a command that waits on a slow server never delays another one. The
  // table is shared with the task so it outlives the dispatcher if the loop ends first.
  auto shared_call = std::make_shared<shell::Call>(std::move(call));
  spawn_task([table = table_, fn, &shell = shell_, state = states_.get(), shared_call] {
    shell::Call& call = *shared_call;
    CommandContext context{call, shell, std::move(state)};
    Reply reply;
    try {
      reply = (*fn)(context);
    } catch (const std::exception& e) {
      log::error(kTarget, "command failed unexpectedly", {{"command", call.command}});
      reply = Reply::failure(app_error_from_string(ErrorKind::internal, e.what()));
    }
    if (reply.ok) {
      call.responder.resolve(std::move(reply.value));
    } else {
      call.responder.reject(std::move(reply.value));
    }
  });
  return true;
}

}  // namespace tarnwell
