/*
 * Replaces the engine's run function with a closure that plays JSON steps. script_clone_run() just
 * stores it; the steps play later, when the engine calls run with a clone's inputs and state. A
 * step sets flags in that state, waits for a cancel or goes to play_report_step(), and if none
 * ends the run, scripted_result() gives its outcome.
 */
#include "scripted_run.h"

#include "commands/app_state.h"
#include "operation_script.h"
#include "services/clone/clone_engine.h"
#include "services/clone/run.h"

#include <chrono>

namespace tarnwell::testing {

namespace {

using nlohmann::json;

bool flag(const json& flags, const char* key) {
  auto it = flags.find(key);
  return it != flags.end() && it->is_boolean() && it->get<bool>();
}

void apply_flags(const json& flags, SharedRunState& state) {
  // The three booleans are assigned on each flags step, so a later step that leaves one out sets
  // it back to false. Created objects add up, and the export path stays until replaced.
  state.destination_modified = flag(flags, "destinationModified");
  state.summary_suppressed = flag(flags, "summarySuppressed");
  state.database_created = flag(flags, "databaseCreated");
  if (auto it = flags.find("createdObjects"); it != flags.end() && it->is_array()) {
    for (const auto& pair : *it) {
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
        state.created_objects.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
  }
  if (auto it = flags.find("exportPath"); it != flags.end() && it->is_string()) {
    state.export_path = it->get<std::string>();
  }
}

std::optional<ErrorKind> kind_named(const std::string& code) {
  // Relies on internal being the last kind and on values without gaps from 0.
  for (int i = 0; i <= static_cast<int>(ErrorKind::internal); ++i) {
    auto kind = static_cast<ErrorKind>(i);
    if (error_kind_code(kind) == code) return kind;
  }
  return std::nullopt;
}

Status scripted_result(const json& result) {
  if (!result.is_object()) return ok_status();
  auto kind = kind_named(result.value("code", std::string()));
  // A misspelt code still fails the run, so it cannot pass as success.
  if (!kind) return app_error_from_str(ErrorKind::internal, "scripted result: unknown code");
  AppError error = app_error_from_string(*kind, result.value("message", std::string()));
  if (result.contains("details")) {
    error = with_error_details(std::move(error), result.value("details", std::string()));
  }
  return error;
}

}  // namespace

Reply script_clone_run(CommandContext& context) {
  if (!context.state) return state_missing(context);
  const json& call = context.call.args;
  json steps = call.contains("steps") ? call["steps"] : json::array();
  json result = call.contains("result") ? call["result"] : json();
  // Captured by value because the closure outlives this call's arguments and may run for several
  // clones.
  context.state->engine->run = [steps, result](const CloneRunInputs& inputs,
                                               SharedRunState& state) -> Status {
    for (const auto& step : steps) {
      if (step.contains("flags")) {
        apply_flags(step["flags"], state);
      } else if (step.contains("waitForCancel")) {
        // Either outcome ends the run, so steps after this one are not played.
        if (!inputs.token.wait_for(std::chrono::seconds(60))) {
          return app_error_from_str(ErrorKind::internal, "scripted run: never cancelled");
        }
        return cancelled_error();
      } else {
        TW_CHECK(play_report_step(inputs.context, step));
      }
    }
    return scripted_result(result);
  };
  return Reply::success(nullptr);
}

}  // namespace tarnwell::testing
