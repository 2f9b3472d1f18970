// Validating and starting clones through the real start-up and dispatcher (tarnwell-harness):
// scripted runs in place of the clone run, and real runs against the test servers.
#include "clone_harness.h"
#include "harness_client.h"
#include "mysql_fixture.h"
#include "test_env.h"

#include "services/mysql/mysql_inspector.h"
#include "util/unicode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace tarnwell::testing {
namespace {

using nlohmann::json;

// Drives the validate, start, cancel and status commands through a harness process and checks its
// JSON answers and the events it records. Control goes from a clone request to a validated plan,
// from the plan's id to an operation id, and from there to the finished event or the stored
// operation. Scripted tests hand over their steps before the start, and the others let a real
// clone run and then look at the destination server. The tests share one home that holds the
// profiles and the environment, so each profile is added before the harness is started on it.
class CloneHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_MARIADB();
    TW_REQUIRE_SERVICES("the lower-case MariaDB", "MARIADB_LOWER_PORT", "MARIADB_LOWER_SOCKET");
    home_.emplace("tw_clone_h_");
    // Most tests use this one profile as both source and destination, so the copy lies on the same
    // server and differs by database name alone.
    home_->add_profile("p-direct", CloneServer::plain);
  }

  // Reads through home_, so it may be called only once SetUp has filled it.
  std::map<std::string, std::string> env() { return home_->env(); }

  // A table in `source`, a validated plan to copy it, and a run of the scripted `steps` started
  // from it; answers the operation id, empty when the start failed.
  std::string start_scripted(HarnessProcess& harness, const ScratchDatabase& source,
                             const json& steps) {
    // The table is made outside the harness and before validation, which looks at the source. It
    // can stay empty, because the scripted steps stand in for the copying.
    auto admin = admin_session();
    run_sql(admin, {fmt::format("CREATE TABLE `{}`.t (id INT PRIMARY KEY)", source.name())});
    json plan = validated_plan(
        harness, clone_request("p-direct", source.name(), "p-direct", source.name() + "_copy"));
    // EXPECT and not ASSERT: a fatal gtest assertion can only be used in a function returning
    // void. The failure is recorded here and the empty id makes the caller's own ASSERT stop the
    // test.
    EXPECT_FALSE(plan.is_null());
    if (plan.is_null()) return {};
    // The script has to be in place before start_clone, since that call sets the run going. The
    // callers start the harness with --test-commands.
    harness.call("harness_script_run", {{"steps", steps}});
    json started = harness.call("start_clone", {{"planId", plan["planId"]}});
    EXPECT_TRUE(started["ok"].get<bool>()) << started.dump();
    // The value is read as an id only when the start was accepted; a refused start carries an
    // error instead.
    return started["ok"].get<bool>() ? started["value"].get<std::string>() : std::string();
  }

  // Optional because gtest default-constructs the fixture, while the home is built in SetUp after
  // the server requirements.
  std::optional<HarnessCloneHome> home_;
};

TEST_F(CloneHarnessTest, APlanStartsAScriptedRunWhoseEventsArriveInOrder) {
  // Declared before the harness and so destroyed after it: the source database outlives the
  // process that works on it.
  ScratchDatabase source("tw_clone_h_src");
  create_clone_fixture(source.name());
  const std::string destination = source.name() + "_copy";
  HarnessProcess harness(env(), {"--test-commands"});

  json validated = harness.call(
      "validate_clone",
      {{"request", clone_request("p-direct", source.name(), "p-direct", destination)}});
  ASSERT_TRUE(validated["ok"].get<bool>()) << validated.dump();
  // A reference into `validated`, which must stay alive and unchanged down to the second
  // start_clone at the end of the test.
  const json& plan = validated["value"];
  // Pins the number of fields in the plan, so adding or removing one there means changing this
  // number too.
  EXPECT_EQ(plan.size(), 12u);
  EXPECT_EQ(plan["canProceed"], true) << plan["checks"].dump(1);
  // The destination does not exist yet, so the plan creates it. With nothing to overwrite there is
  // no destructive token to confirm.
  EXPECT_EQ(plan["destinationMode"], "create_new");
  EXPECT_TRUE(plan["destructiveToken"].is_null());
  const std::string expires = plan["expiresAt"];
  // The expiry must carry its UTC offset written as +00:00; a trailing Z would fail here.
  EXPECT_TRUE(expires.ends_with("+00:00")) << expires;
  std::vector<std::string> ids;
  for (const auto& check : plan["checks"]) {
    ids.push_back(check["id"]);
    EXPECT_TRUE(check["details"].is_array()) << check.dump();
  }
  // Comparing the whole list pins the order of the checks as well as their presence. The two
  // lookups by position below rely on it: index 5 is not_identical and index 6 is dest_safety.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "cli_tools", "source_connect", "source_exists", "source_readable",
                     "dest_connect", "not_identical", "dest_safety", "dest_locality",
                     "dest_privileges", "version_compat", "events", "disk_space", "concurrency"}));
  EXPECT_EQ(plan["checks"][5]["message"], "Same server, different database");
  // A check with nothing to add still gives an empty array, not null.
  EXPECT_EQ(plan["checks"][6]["details"], json::array());

  json scripted = harness.call(
      "harness_script_run",
      {{"steps",
        json::array({{{"enterStage", "connecting"}, {"title", "Connecting"}},
                     {{"log", "info"}, {"message", "scripted line"}},
                     {{"enterStage", "exporting"}, {"title", "Exporting"}},
                     {{"progress", "exporting"}, {"message", "half"}, {"fraction", 0.5}}})}});
  ASSERT_TRUE(scripted["ok"].get<bool>()) << scripted.dump();
  // Confirmation is passed as an explicit null here and left out in start_scripted; a plan that
  // creates its destination must start either way.
  json started =
      harness.call("start_clone", {{"planId", plan["planId"]}, {"confirmation", nullptr}});
  ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
  const std::string id = started["value"];
  EXPECT_EQ(id.size(), 36u);

  // Waiting for the finished event first means the records read below already hold the run's
  // earlier events.
  auto finished = harness.wait_for_records("event", "clone://finished", 1);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["payload"]["id"], id);
  EXPECT_EQ(finished[0]["payload"]["status"], "completed");
  // Reacting to the finished event: the operation is no longer running.
  json active = harness.call("active_operations");
  ASSERT_TRUE(active["ok"].get<bool>()) << active.dump();
  EXPECT_EQ(active["value"], json::array());

  // Flattens the events of this operation into one line of text each, so that one comparison
  // checks kind, stage, message and order together.
  std::vector<std::string> seen;
  for (const auto& record : harness.records()) {
    // The records hold more than events, so entries without an event name or an object payload are
    // passed over.
    if (!record.contains("event") || !record["payload"].is_object()) continue;
    const json& payload = record["payload"];
    // Progress and log payloads name the operation in operationId, the finished payload in id. The
    // inner lookup is the fallback for the outer one, and a payload with neither gives an empty
    // string, which never matches.
    if (payload.value("operationId", payload.value("id", "")) != id) continue;
    std::string event = record["event"];
    if (event == "clone://progress") {
      seen.push_back("progress " + payload["stage"].get<std::string>() + " " +
                     payload["message"].get<std::string>());
    } else if (event == "clone://log") {
      seen.push_back("log " + payload["message"].get<std::string>());
    } else {
      // Other events are kept under their bare name, so an unexpected event for this operation
      // breaks the comparison.
      seen.push_back(event);
    }
  }
  // Entering a stage gives a log line and a progress event, both with the title; a log or progress
  // step gives one event. The four steps thus make 2 + 1 + 2 + 1 = 6 entries, and completion adds
  // a log line, a progress event and the finished event, nine in all.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "log Connecting", "progress connecting Connecting", "log scripted line",
                      "log Exporting", "progress exporting Exporting", "progress exporting half",
                      "log Clone completed successfully", "progress completed Completed",
                      "clone://finished"}));

  // A plan can be started once, and the start above used it up. Should this start succeed by
  // mistake, the missing error key reads as null in a non-const json, so the check fails without a
  // crash.
  json again = harness.call("start_clone", {{"planId", plan["planId"]}});
  EXPECT_EQ(again["error"]["message"],
            "This validation has expired or was already used. Please validate again.");
  json cancel = harness.call("cancel_clone", {{"operationId", id}});
  // A finished operation is answered as not found, because cancelling looks for a running one.
  EXPECT_EQ(cancel["error"]["code"], "not_found");
  EXPECT_EQ(cancel["error"]["message"], "This operation is not running");
  EXPECT_EQ(harness.finish(), 0);
}

// The waitForCancel step keeps the run alive for as long as the test needs; a script without it
// could finish before the list is asked for.
TEST_F(CloneHarnessTest, AWaitingRunIsListedAndEndsCancelledWhenCancelled) {
  ScratchDatabase source("tw_clone_h_cnl");
  HarnessProcess harness(env(), {"--test-commands"});
  const std::string id =
      start_scripted(harness, source,
                     json::array({{{"enterStage", "exporting"}, {"title", "Exporting"}},
                                  {{"waitForCancel", true}}}));
  ASSERT_FALSE(id.empty());
  // Entering the stage gives the one progress event, so once it is here the run is known to be in
  // its export.
  ASSERT_EQ(harness.wait_for_records("event", "clone://progress", 1).size(), 1u);
  // Read from the answer text: the record keeps its writer's key order.
  nlohmann::ordered_json active = *harness.ordered_answer(harness.send("active_operations"));
  ASSERT_EQ(active["value"].size(), 1u) << active.dump();
  EXPECT_EQ(active["value"][0]["id"], id);
  // The default json type sorts its keys by name and would hide the written order, hence the
  // ordered type above.
  std::vector<std::string> keys;
  for (const auto& [key, _] : active["value"][0].items()) keys.push_back(key);
  // Fields with nothing to tell yet, such as completedAt, must still be present while the clone
  // runs.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "sourceProfileId",
                                            "sourceProfileName",
                                            "sourceDatabase",
                                            "sourceEndpoint",
                                            "destinationProfileId",
                                            "destinationProfileName",
                                            "destinationDatabase",
                                            "destinationEndpoint",
                                            "destinationIsRemote",
                                            "destinationMode",
                                            "status",
                                            "stage",
                                            "startedAt",
                                            "completedAt",
                                            "durationMs",
                                            "exportSizeBytes",
                                            "checksum",
                                            "tableCount",
                                            "rowsImported",
                                            "errorSummary",
                                            "errorDetails",
                                            "partialImport",
                                            "backupPath",
                                            "exportPath",
                                            "exportCompressed",
                                            "retryable"}));
  // Without a confirmedPhase the cancel is accepted as it is. Its answer does not mean the run has
  // ended, so the finished event is awaited next.
  EXPECT_TRUE(harness.call("cancel_clone", {{"operationId", id}})["ok"].get<bool>());
  auto finished = harness.wait_for_records("event", "clone://finished", 1);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["payload"]["status"], "cancelled");
  // The sentence about the destination follows from the stage: the run was cancelled while
  // exporting.
  EXPECT_EQ(finished[0]["payload"]["errorSummary"],
            "The operation was cancelled. The destination was not modified.");
  EXPECT_EQ(harness.finish(), 0);
}

// A page that was not listening (a restart) reads the running clone's latest figures from the
// back end; and a cancel confirmed on the export's terms does not stop a clone that has begun on
// the destination, while one confirmed on the destination's does.
TEST_F(CloneHarnessTest, ARunningCloneGivesItsLatestProgressAndCancelsOnlyOnTheTermsConfirmed) {
  ScratchDatabase source("tw_clone_h_phase");
  HarnessProcess harness(env(), {"--test-commands"});
  const std::string id =
      start_scripted(harness, source,
                     json::array({{{"enterStage", "exporting"}, {"title", "Exporting"}},
                                  {{"enterStage", "importing"}, {"title", "Importing"}},
                                  {{"progress", "importing"},
                                   {"message", "Importing `t`"},
                                   {"bytesDone", 2000000},
                                   {"bytesTotal", 4000000}},
                                  {{"waitForCancel", true}}}));
  ASSERT_FALSE(id.empty());
  // Two stage entries and one progress step make three events. Waiting for fewer could let the
  // query below read figures from before the byte counts were reported.
  ASSERT_EQ(harness.wait_for_records("event", "clone://progress", 3).size(), 3u);

  json detail = harness.call("get_operation", {{"operationId", id}});
  ASSERT_TRUE(detail["ok"].get<bool>()) << detail.dump();
  EXPECT_EQ(detail["value"]["progress"]["stage"], "importing");
  EXPECT_EQ(detail["value"]["progress"]["message"], "Importing `t`");
  EXPECT_EQ(detail["value"]["progress"]["bytesDone"], 2000000);

  // The run has already entered its import, so a cancel agreed to for the export is refused. The
  // answer names the current phase, which lets the caller ask again on the right terms.
  json refused = harness.call("cancel_clone", {{"operationId", id}, {"confirmedPhase", "export"}});
  EXPECT_EQ(refused["error"]["code"], "conflict") << refused.dump();
  EXPECT_EQ(refused["error"]["data"], (json{{"phase", "destination"}}));
  // An unknown phase name must be refused too, not treated as if no phase had been given.
  EXPECT_EQ(harness.call("cancel_clone", {{"operationId", id}, {"confirmedPhase", "later"}})["ok"],
            false);
  EXPECT_EQ(harness.call("active_operations")["value"].size(), 1u) << "still running";

  EXPECT_TRUE(
      harness.call("cancel_clone", {{"operationId", id}, {"confirmedPhase", "destination"}})["ok"]
          .get<bool>());
  auto finished = harness.wait_for_records("event", "clone://finished", 1);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["payload"]["status"], "cancelled");
  // An operation that no longer runs has no live figures: its record tells the rest.
  EXPECT_TRUE(harness.call("get_operation", {{"operationId", id}})["value"]["progress"].is_null());
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(CloneHarnessTest, ACloneStartedThroughTheCommandsRunsAndCompletes) {
  ScratchDatabase source("tw_clone_hr_src");
  create_clone_fixture(source.name());
  const std::string destination = source.name() + "_copy";
  {
    // The inner scope ends the harness before the databases are compared. No script is handed
    // over, so the real clone runs even with the test commands on.
    HarnessProcess harness(env(), {"--test-commands"});
    const std::string id = start_validated_clone(
        harness, clone_request("p-direct", source.name(), "p-direct", destination));
    ASSERT_FALSE(id.empty());
    json finished = finished_operation(harness, id);
    EXPECT_EQ(finished["status"], "completed") << finished.dump(1);
    // This total depends on the rows create_clone_fixture puts in the source, so a change to that
    // fixture changes it.
    EXPECT_EQ(finished["rowsImported"], 40005);
    EXPECT_TRUE(finished["errorSummary"].is_null());
    EXPECT_EQ(finished["partialImport"], false);
  }
  auto session = admin_session();
  auto copy = list_schema_objects(session, destination, true);
  auto original = list_schema_objects(session, source.name(), true);
  ASSERT_TRUE(copy.ok() && original.ok());
  // These comparisons cover the names of the objects; the rows are covered by the imported count
  // above.
  EXPECT_EQ(copy->tables, original->tables);
  EXPECT_EQ(copy->views, original->views);
  EXPECT_EQ(copy->triggers, original->triggers);
  (void)session.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", destination));
}

// A server that stores names lower-cased reports a mixed-case database it was asked for in
// lower case; the import must still see its session bound to that database.
TEST_F(CloneHarnessTest, AMixedCaseDestinationNameClonesOntoALowerCaseServer) {
  ScratchDatabase source("tw_clone_hl_src");
  auto admin = admin_session();
  // The table name is mixed-case as well, so the test also sees what becomes of it on the
  // destination.
  run_sql(admin, {fmt::format("CREATE TABLE `{}`.Items (id INT PRIMARY KEY)", source.name()),
                  fmt::format("INSERT INTO `{}`.Items VALUES (1), (2)", source.name())});
  home_->add_profile("p-lower", CloneServer::lower);
  // The process id keeps test runs going on at the same time apart. This is a plain name and not a
  // ScratchDatabase, so the test drops it itself, before and after.
  const std::string destination = "Tw_Clone_HL_" + std::to_string(::getpid());
  auto lower = clone_server_admin(CloneServer::lower);
  (void)lower.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", destination));
  {
    HarnessProcess harness(env());
    const std::string id = start_validated_clone(
        harness, clone_request("p-direct", source.name(), "p-lower", destination));
    ASSERT_FALSE(id.empty());
    json finished = finished_operation(harness, id);
    EXPECT_EQ(finished["status"], "completed") << finished.dump(1);
    EXPECT_EQ(finished["rowsImported"], 2);
  }
  // The server stores the name folded, so the lookup uses the folded form: Tw_Clone_HL_123 is
  // searched as tw_clone_hl_123.
  auto tables = lower.query(fmt::format(
      "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '{}'",
      unicode_lower(destination)));
  ASSERT_TRUE(tables.ok());
  ASSERT_EQ(tables->size(), 1u);
  // Column 1 is TABLE_NAME: the source's Items has arrived as items.
  EXPECT_EQ((*tables)[0][1], SqlValue("items"));
  (void)lower.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", destination));
}

// A server that folds names folds every letter: `café` and `CAFÉ` are one database there, so a
// clone from one into the other is a clone into itself, and a `CAFÉ` beside an existing `café`
// is not new.
TEST_F(CloneHarnessTest, ALowerCaseServerFoldsAccentedLettersInThePlan) {
  home_->add_profile("p-lower", CloneServer::lower);
  const std::string suffix = "_" + std::to_string(::getpid());
  // The two names differ in the case of every letter, the accented one included. Folding ASCII
  // letters alone would turn the second into tw_cafÉ, which still differs from the stored name.
  const std::string stored = "tw_caf\u00e9" + suffix;
  const std::string spelled = "TW_CAF\u00c9" + suffix;
  auto lower = clone_server_admin(CloneServer::lower);
  // Process ids are reused, so a database left by an earlier run may have this name and is dropped
  // first.
  run_sql(lower, {fmt::format("DROP DATABASE IF EXISTS `{}`", stored),
                  fmt::format("CREATE DATABASE `{}`", stored),
                  fmt::format("CREATE TABLE `{}`.t (id INT PRIMARY KEY)", stored),
                  fmt::format("CREATE PROCEDURE `{}`.p() SELECT 1", stored)});
  // The emptiness checks list the destination as the request spells it.
  auto listed = list_schema_objects(lower, spelled, true);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(listed->tables, std::vector<std::string>{"t"});
  EXPECT_EQ(listed->procedures, std::vector<std::string>{"p"});
  ScratchDatabase source("tw_clone_hf_src");
  auto admin = admin_session();
  run_sql(admin, {fmt::format("CREATE TABLE `{}`.t (id INT PRIMARY KEY)", source.name())});
  HarnessProcess harness(env());
  // Keys copies of the checks by id, so the assertions do not depend on their order and the map
  // does not refer back to the plan.
  auto checks_of = [](const json& plan) {
    std::map<std::string, json> checks;
    for (const auto& check : plan["checks"]) checks[check["id"]] = check;
    return checks;
  };

  json into_itself = harness.call(
      "validate_clone", {{"request", clone_request("p-lower", stored, "p-lower", spelled)}});
  ASSERT_TRUE(into_itself["ok"].get<bool>()) << into_itself.dump();
  auto checks = checks_of(into_itself["value"]);
  // Validation itself succeeds and answers ok; the failed check shows in canProceed.
  EXPECT_EQ(into_itself["value"]["canProceed"], false);
  EXPECT_EQ(checks["not_identical"]["status"], "failed") << into_itself.dump(1);
  EXPECT_EQ(checks["not_identical"]["message"],
            "The source and destination are the same database on the same server. Choose a "
            "different destination.");

  // The source is now on the other server, so the two databases are distinct and only the folded
  // destination name is under test.
  json beside =
      harness.call("validate_clone",
                   {{"request", clone_request("p-direct", source.name(), "p-lower", spelled)}});
  ASSERT_TRUE(beside["ok"].get<bool>()) << beside.dump();
  const json& destination = beside["value"]["destination"];
  EXPECT_EQ(destination["exists"], true) << destination.dump(1);
  // The table t and the procedure p: routines count as objects too, so 2 and not 1.
  EXPECT_EQ(destination["objectCount"], 2);
  // Only the wrong answer is ruled out; which mode applies to an existing destination is not this
  // test's concern.
  EXPECT_NE(beside["value"]["destinationMode"], "create_new");
  EXPECT_EQ(harness.finish(), 0);
  (void)lower.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", stored));
}

}  // namespace
}  // namespace tarnwell::testing
