/*
 * Turns a stored plan into a running clone. start_clone checks a copy of the plan and any
 * replacement confirmation, registers the operation in the engine's running map, takes the plan
 * out of the store, writes the row and spawns the task. Registration comes before the plan is
 * consumed, so a busy destination or a full limit leaves the plan usable. After registration every
 * failure has to give the map entry back; once the row exists, that is left to
 * fail_unstarted_operation, which closes the row too.
 */
#include "services/clone/start.h"

#include "models/settings.h"
#include "runtime/tasks.h"
#include "services/clone/clone_engine.h"
#include "services/clone/clone_inspection.h"
#include "services/clone/task.h"
#include "util/format.h"
#include "util/time.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <utility>

namespace tarnwell {

namespace {

// Length first, then every byte whatever the first difference: timing tells nothing about the
// token.
bool same_token(std::string_view expected, std::string_view given) {
  // The size test also protects the comparison, which reads expected.size() bytes from both sides
  // and would run past the end of a shorter given token.
  return expected.size() == given.size() &&
         CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

Status check_confirmation(const StoredPlan& stored,
                          const std::optional<DestructiveConfirmation>& confirmation) {
  if (!confirmation) {
    return safety_error("Replacing a local database requires explicit confirmation");
  }
  // A plan stored without a token can never be confirmed; testing for it first also guards the
  // dereference.
  if (!stored.destructive_token || !same_token(*stored.destructive_token, confirmation->token)) {
    return safety_error("The destructive confirmation does not match this validation");
  }
  const std::string& database = stored.plan.request.destination_database;
  // Compared exactly, without trimming or case folding: `Shop` does not confirm `shop`.
  if (confirmation->typed_database_name != database) {
    return safety_error_from_string(
        fmt::format("Type the destination database name exactly (`{}`) to confirm", database));
  }
  if (!confirmation->acknowledged_data_loss) {
    return safety_error("You must acknowledge that existing data will be permanently deleted");
  }
  return ok_status();
}

// Step 8: the claim, the limit and the registration under one hold of the running map.
Status register_operation(CloneEngine& engine, const std::string& operation_id,
                          const std::string& claim_key, const CancellationToken& token) {
  // Held until the function returns, so two starts cannot both find the destination free or both
  // take the last slot.
  std::lock_guard lock(engine.running.mutex);
  for (const auto& [_, running] : engine.running.operations) {
    if (running.claim_key == claim_key) {
      return app_error_from_str(ErrorKind::conflict,
                                "Another clone is already writing to this destination database");
    }
  }
  // Lock order: running map, then settings.
  std::uint32_t limit = engine.settings->read(
      [](const AppSettings& current) { return current.max_concurrent_operations; });
  // A limit of 0 counts as 1; otherwise the size test below would refuse every start, even with
  // nothing running.
  if (limit == 0) limit = 1;
  // With a limit of 2 and two entries, 2 >= 2 refuses the third. The claim was tested first, so a
  // busy destination is named as the reason even when the limit is also reached.
  if (engine.running.operations.size() >= limit) {
    return app_error_from_string(
        ErrorKind::conflict, fmt::format("The maximum of {} is already running",
                                         counted(limit, "concurrent clone", "concurrent clones")));
  }
  engine.running.operations.emplace(operation_id, RunningOperation{claim_key, token});
  return ok_status();
}

// For failures before the row exists. Later the entry belongs to a RunningEntry in the task code.
void unregister_operation(CloneEngine& engine, const std::string& operation_id) {
  std::lock_guard lock(engine.running.mutex);
  engine.running.operations.erase(operation_id);
}

}  // namespace

Status insert_operation(Database& db, std::string_view operation_id, const StoredPlan& plan,
                        std::string_view request_json) {
  auto connection = db.lock();
  TW_TRY(auto statement,
         prepare(connection,
                 "INSERT INTO clone_operations (id, source_profile_id, source_profile_name, "
                 "source_database, source_endpoint,\n"
                 "                destination_profile_id, destination_profile_name, "
                 "destination_database, destination_endpoint,\n"
                 "                destination_is_remote, destination_mode, status, stage, "
                 "started_at, request_json)\n"
                 "            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'pending', "
                 "'connecting', ?12, ?13)"));
  // Profile names and endpoints are written beside the profile ids, from the plan's own copy of
  // the profiles, so the row keeps them as they were at validation.
  const ClonePlan& p = plan.plan;
  TW_CHECK(statement.bind(1, operation_id));
  TW_CHECK(statement.bind(2, plan.source_profile.id));
  TW_CHECK(statement.bind(3, plan.source_profile.name));
  TW_CHECK(statement.bind(4, p.request.source_database));
  TW_CHECK(statement.bind(5, endpoint_text(plan.source_profile)));
  TW_CHECK(statement.bind(6, plan.destination_profile.id));
  TW_CHECK(statement.bind(7, plan.destination_profile.name));
  TW_CHECK(statement.bind(8, p.request.destination_database));
  TW_CHECK(statement.bind(9, endpoint_text(plan.destination_profile)));
  TW_CHECK(statement.bind(10, std::int64_t{p.destination_is_remote ? 1 : 0}));
  TW_CHECK(statement.bind(11, destination_mode_text(p.destination_mode)));
  TW_CHECK(statement.bind(12, now_timestamp()));
  TW_CHECK(statement.bind(13, request_json));
  TW_CHECK(statement.execute());
  return ok_status();
}

Result<std::string> start_clone(const std::shared_ptr<CloneEngine>& engine,
                                std::string_view plan_id,
                                const std::optional<DestructiveConfirmation>& confirmation) {
  // Only a copy is taken here; the stored plan stays in place for another attempt until
  // remove_plan below.
  TW_TRY(StoredPlan stored, copy_fresh_plan(engine->plans, plan_id));
  if (!stored.plan.can_proceed) {
    return safety_error("Validation did not pass; the clone cannot start");
  }
  // Stays empty in the other modes, where a confirmation that was passed anyway is ignored.
  std::optional<std::string> confirmed_name;
  if (stored.plan.destination_mode == DestinationMode::replace_local) {
    TW_CHECK(check_confirmation(stored, confirmation));
    confirmed_name = confirmation->typed_database_name;
  }
  const std::string& database = stored.plan.request.destination_database;
  // The name is folded by the destination's inspection when there is one, so spellings that fold
  // alike make the same claim; without an inspection the name counts as typed.
  std::string claim_key = destination_claim_key(
      stored.destination_identity,
      stored.plan.destination ? folded_name(*stored.plan.destination, database) : database);
  TW_TRY(std::string operation_id, engine->new_id());
  CancellationToken token;
  // The last step that may simply return its error. From here on a failure must unregister first,
  // or the entry would keep the destination and a slot taken.
  TW_CHECK(register_operation(*engine, operation_id, claim_key, token));

  // One plan starts at most one clone: a start that registered after another one took the plan
  // out must not run as well.
  if (!remove_plan(engine->plans, plan_id)) {
    unregister_operation(*engine, operation_id);
    return app_error_from_str(
        ErrorKind::validation,
        "This validation has expired or was already used. Please validate again.");
  }
  // The plan is already consumed, so a failure from here on needs a new validation.
  auto request_json = request_to_json(stored.plan.request);
  if (!request_json) {
    unregister_operation(*engine, operation_id);
    return request_json.error();
  }
  if (auto inserted = insert_operation(*engine->db, operation_id, stored, *request_json);
      !inserted) {
    unregister_operation(*engine, operation_id);
    return inserted.error();
  }
  // The task's own future holds nothing: clone_task catches what its run throws.
  try {
    (void)spawn_task([engine, operation_id, stored, token,
                      confirmed_name = std::move(confirmed_name)]() mutable {
      clone_task(engine, operation_id, std::move(stored), token, std::move(confirmed_name));
    });
  } catch (const std::exception& e) {
    auto error = app_error_from_string(ErrorKind::internal,
                                       fmt::format("Could not start the clone task: {}", e.what()));
    // The row exists by now, so unregistering alone would leave it pending. The lambda captured a
    // copy of `stored`, which is therefore still intact here.
    fail_unstarted_operation(engine, operation_id, stored, error);
    return error;
  }
  // The task may not have done anything yet; its later failures show in the row and the events,
  // not in this answer.
  return operation_id;
}

}  // namespace tarnwell
