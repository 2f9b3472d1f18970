/*
 * Turns the page's clone requests into calls on the clone engine and the results back into JSON.
 * Planning and starting are separate calls linked by a plan id: the first answers with a plan, the
 * second takes its id and an optional confirmation. Cancelling and listing work from the engine's
 * map of running operations. Arguments are decoded before the engine is looked for, so a malformed
 * call is rejected even during start-up.
 */
#include "commands/clones.h"

#include "commands/app_state.h"
#include "services/clone/clone_engine.h"
#include "services/clone/planner.h"
#include "storage/operations.h"
#include "util/json.h"

namespace tarnwell {

namespace {

// Used when the state is absent and also when the state exists without an engine. Unlike
// state_missing, it answers with an error object, not plain text.
Reply engine_missing() {
  return Reply::failure(
      app_error_from_str(ErrorKind::internal, "The application is still starting"));
}

Result<std::string> read_key_text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = json_read::find(object, key);
  if (!value) return json_read::missing_field(key);
  return json_read::read_text(*value);
}

}  // namespace

// Checks presence and type only: an acknowledgedDataLoss of false decodes without error and is
// passed on as false. Fields are read in a fixed order and the first problem is returned, so an
// empty object reports only the missing token.
Result<DestructiveConfirmation> destructive_confirmation_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return json_read::invalid_type(value, "struct DestructiveConfirmation");
  DestructiveConfirmation confirmation;
  TW_TRY(confirmation.token, read_key_text(value, "token"));
  TW_TRY(confirmation.typed_database_name, read_key_text(value, "typedDatabaseName"));
  const nlohmann::json* acknowledged = json_read::find(value, "acknowledgedDataLoss");
  if (!acknowledged) return json_read::missing_field("acknowledgedDataLoss");
  TW_TRY(confirmation.acknowledged_data_loss, json_read::read_bool(*acknowledged));
  return confirmation;
}

// The ids come first and the rows are then loaded one by one, so an operation may end in between;
// its row is still listed, as stored at the time of the read.
Result<std::vector<CloneOperation>> active_operations(CloneEngine& engine) {
  std::vector<CloneOperation> operations;
  for (const auto& id : running_operation_ids(engine)) {
    TW_TRY(auto row, load_operation(*engine.db, id));
    operations.push_back(std::move(row));
  }
  return operations;
}

Status cancel_clone(CloneEngine& engine, std::string_view operation_id,
                    std::optional<CancelPhase> confirmed) {
  // Held over the lookup, the phase test and the signal, so no other holder of this mutex can
  // remove the entry between them and leave found dangling.
  std::lock_guard lock(engine.running.mutex);
  auto found = engine.running.operations.find(std::string(operation_id));
  if (found == engine.running.operations.end()) {
    return app_error_from_str(ErrorKind::not_found, "This operation is not running");
  }
  // Only a confirmation given for the export phase can be outdated. With "export" confirmed and
  // the destination phase begun, the answer is a conflict; with "destination" confirmed, or no
  // phase at all, the operation is cancelled in either phase, since an empty optional compares
  // unequal to export_.
  if (confirmed == CancelPhase::export_ && found->second.in_destination_phase) {
    AppError moved_on = app_error_from_str(
        ErrorKind::conflict,
        "The clone has begun to change the destination since you opened this question.");
    moved_on.data = nlohmann::ordered_json{{"phase", "destination"}};
    return moved_on;
  }
  // Only signals the token: the entry stays in the map and nothing waits here, so success means
  // that cancellation was requested, not that the operation has ended.
  found->second.token.cancel();
  return ok_status();
}

Reply validate_clone_command(CommandContext& context) {
  CommandArgs args(context);
  auto request = args.required<CloneRequest>("request", clone_request_from_json);
  if (!args.ok()) return args.rejection();
  if (!context.state || !context.state->engine) return engine_missing();
  return reply_from(plan_clone(*context.state->engine, request),
                    [](const ClonePlan& plan) { return clone_plan_to_json(plan); });
}

Reply start_clone_command(CommandContext& context) {
  CommandArgs args(context);
  auto plan_id = args.required<std::string>("planId", decode_string);
  auto confirmation =
      args.optional<DestructiveConfirmation>("confirmation", destructive_confirmation_from_json);
  if (!args.ok()) return args.rejection();
  if (!context.state || !context.state->engine) return engine_missing();
  // Passes the shared pointer itself, where the other commands pass a reference to the engine. A
  // missing confirmation goes along as an empty optional, leaving start_clone to decide whether
  // one was needed.
  return reply_from(start_clone(context.state->engine, plan_id, confirmation),
                    [](const std::string& id) { return nlohmann::json(id); });
}

namespace {

// Only the message of this error reaches the page: CommandArgs puts it into its own rejection text
// and drops the error kind.
Result<CancelPhase> cancel_phase_from_json(const nlohmann::json& value) {
  TW_TRY(const std::string text, json_read::read_text(value));
  auto phase = cancel_phase_from_text(text);
  if (!phase) {
    return app_error_from_str(ErrorKind::validation,
                              "confirmedPhase must be \"export\" or \"destination\"");
  }
  return *phase;
}

}  // namespace

Reply cancel_clone_command(CommandContext& context) {
  CommandArgs args(context);
  auto operation_id = args.required<std::string>("operationId", decode_string);
  auto confirmed = args.optional<CancelPhase>("confirmedPhase", cancel_phase_from_json);
  if (!args.ok()) return args.rejection();
  if (!context.state || !context.state->engine) return engine_missing();
  if (auto cancelled = cancel_clone(*context.state->engine, operation_id, confirmed); !cancelled) {
    return Reply::failure(cancelled.error());
  }
  return Reply::success(nullptr);
}

Reply active_operations_command(CommandContext& context) {
  if (!context.state || !context.state->engine) return engine_missing();
  return reply_from(active_operations(*context.state->engine),
                    [](const std::vector<CloneOperation>& operations) {
                      // Created explicitly as an array so that no running operations give [] and
                      // not null, which is what a default JSON value would be.
                      nlohmann::ordered_json list = nlohmann::ordered_json::array();
                      for (const auto& operation : operations) {
                        list.push_back(operation_to_json(operation));
                      }
                      return list;
                    });
}

}  // namespace tarnwell
