/*
 * Holds what every shell shares: answering a call once, the button texts, the path operations and
 * the sorting of incoming calls. dispatch() keeps a Responder copy for its own refusals and moves
 * the call on to whoever handles it. All copies point to one State, so whichever answer comes
 * first counts, from whatever thread, and later ones are dropped.
 */
#include "shell/shell.h"

#include "platform/user_folders.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

namespace tarnwell::shell {

// The once flag settles a race between resolve, reject and the destructor. The answer function
// must not be empty, since even a Responder nobody used calls it at the end.
struct Responder::State {
  Answer answer;
  std::once_flag once;

  void finish(bool ok, nlohmann::ordered_json value) {
    std::call_once(once, [&] { answer(ok, std::move(value)); });
  }
  ~State() { finish(false, "the command ended without an answer"); }
};

Responder::Responder(Answer answer) : state_(std::make_shared<State>()) {
  state_->answer = std::move(answer);
}

void Responder::resolve(nlohmann::ordered_json value) const {
  state_->finish(true, std::move(value));
}

void Responder::reject(nlohmann::ordered_json error) const {
  state_->finish(false, std::move(error));
}

std::vector<std::string> button_labels(const MessageDialog& dialog) {
  switch (dialog.buttons) {
    case MessageButtons::ok:
      return {"OK"};
    case MessageButtons::ok_cancel:
      return {dialog.ok_label.empty() ? "OK" : dialog.ok_label,
              dialog.cancel_label.empty() ? "Cancel" : dialog.cancel_label};
    case MessageButtons::yes_no:
      return {"Yes", "No"};
  }
  return {};
}

// True means the call has been answered, with a rejection too; on false it is untouched and still
// needs an answer.
bool Shell::path_operation(Call& call) {
  const nlohmann::json& args = call.args;
  if (call.command == "path:resolve_directory") {
    auto directory = args.is_object() ? args.find("directory") : args.end();
    auto home = home_dir();
    if (directory == args.end() || *directory != "home" || !home) {
      call.responder.reject("unknown base folder");
    } else {
      call.responder.resolve(*home);
    }
    return true;
  }
  if (call.command != "path:join") return false;
  auto parts = args.is_object() ? args.find("paths") : args.end();
  if (!args.is_object() || parts == args.end() || !parts->is_array()) {
    call.responder.reject("path:join needs paths");
    return true;
  }
  std::filesystem::path joined;
  for (const auto& part : *parts) {
    if (!part.is_string()) {
      call.responder.reject("path:join needs texts");
      return true;
    }
    // An absolute part replaces all before it: "/a" and "/b" give "/b". Normalizing works on the
    // text alone, so "/a", "../b" and "c" give "/b/c" whether or not these exist, and links are
    // not followed.
    joined /= part.get<std::string>();
  }
  call.responder.resolve(joined.lexically_normal().string());
  return true;
}

void Shell::dispatch(Call call) {
  // Taken before the call is moved away, as is the name below; a refusal needs both afterwards.
  Responder responder = call.responder;
  if (call.command.find(':') != std::string::npos) {
    if (!shell_operation_granted(context_, call.command, call.window_label)) {
      responder.reject(fmt::format("shell operation {} is not allowed", call.command));
      return;
    }
    shell_operation(std::move(call));
    return;
  }
  std::string name = call.command;
  if (!commands_ || !commands_(std::move(call))) {
    responder.reject(fmt::format("Command {} not found", name));
  }
}

}  // namespace tarnwell::shell
