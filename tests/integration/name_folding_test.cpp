// Names on a destination that folds them (lower_case_table_names=1), against the real server:
// which names are one is what the server does with CREATE TABLE, and the plan says the same;
// names that change clone and verify complete; a new database is created, bound and found
// under the name the server gives it; every spelling the server holds as one takes one lock.
#include "services/mysql/name_folding.h"
#include "services/clone/clone_engine.h"
#include "services/clone/plan_store.h"
#include "services/clone/planner.h"
#include "services/clone/start.h"
#include "services/import/database_importer.h"
#include "services/mysql/mysql_inspector.h"

#include "clone_rig.h"
#include "clone_servers_fixture.h"
#include "mysql_fixture.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace tarnwell {
namespace {

using Server = testing::CloneServer;
using testing::error_text;
using testing::find_check;
using testing::rows_of;

constexpr unsigned int kTableExists = 1050;

struct NamePair {
  std::string a;
  std::string b;
  bool one;  // what the server is expected to do; the test reports it if it does otherwise
};

// `K` is the Kelvin sign U+212A.
const std::vector<NamePair> kPairs = {
    {"ΑΣ", "ασ", true},  {"İ", "i", true},  {"Ａ", "ａ", true},
    {"K", "k", true},    {"ẞ", "ß", false}, {"Ⴀ", "ⴀ", false},
    {"Ꭰ", "ꭰ", false}, {"ı", "I", false}, {"Straße", "STRASSE", false},
};

// Each pair's names carry its number, so that names of different pairs never meet.
std::string numbered(std::size_t i, const std::string& name) {
  return fmt::format("{}_{}", i, name);
}

std::set<std::string> table_names(MysqlSession& session, const std::string& db) {
  auto rows = session.query_prepared(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?", {db});
  EXPECT_TRUE(rows.ok()) << rows.error().message;
  std::set<std::string> names;
  if (rows.ok()) {
    for (const auto& row : *rows) names.insert(row[0].value_or(""));
  }
  return names;
}

class NameFoldingTest : public testing::CloneServersFixture {
 public:
  NameFoldingTest() : CloneServersFixture("tw_nf_") {}

  ClonePlan validate(const std::string& source_db, const std::string& destination_db,
                     Server source_server = Server::plain) {
    auto plan = plan_clone(*rig_->engine,
                           CloneRequest{profile("src", source_server).id, source_db,
                                        profile("dst", Server::lower).id, destination_db, false});
    EXPECT_TRUE(plan.ok()) << plan.error().message;
    return plan.ok() ? std::move(*plan) : ClonePlan{};
  }
};

// The truth is the server's: both names of a pair are created, and the second one fails with
// 1050 exactly when the server holds them as one. The server's fold answers the same, and the
// plan refuses exactly those pairs, and warns of exactly the names the server stores otherwise.
TEST_F(NameFoldingTest, ThePlanJudgesEachPairAsTheServerDoes) {
  auto lower = testing::clone_server_admin(Server::lower);
  const auto truth_db = database("tw_nf_truth", Server::lower);
  testing::run_sql(lower, {fmt::format("CREATE DATABASE `{}`", truth_db)});
  std::vector<bool> one;
  std::set<std::string> changes;  // "`name` → `stored`" for each name the server keeps otherwise
  std::vector<std::string> source_sql;
  for (std::size_t i = 0; i < kPairs.size(); ++i) {
    const auto& pair = kPairs[i];
    SCOPED_TRACE(pair.a + " / " + pair.b);
    std::vector<std::string> stored;
    std::vector<std::string> changed;
    for (const auto& name : {numbered(i, pair.a), numbered(i, pair.b)}) {
      source_sql.push_back(fmt::format("CREATE TABLE `{}` (id INT)", name));
      const auto before = table_names(lower, truth_db);
      Status created =
          lower.execute(fmt::format("CREATE TABLE `{}`.`{}` (id INT)", truth_db, name));
      if (!created) {
        EXPECT_EQ(lower.last_error().number, kTableExists) << error_text(created);
        continue;
      }
      const auto after = table_names(lower, truth_db);
      std::vector<std::string> added;
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                          std::back_inserter(added));
      ASSERT_EQ(added.size(), 1u);
      stored.push_back(added.front());
      if (added.front() != name) changed.push_back(fmt::format("`{}` → `{}`", name, added.front()));
    }
    one.push_back(stored.size() == 1);
    // Names the plan refuses are not warned of as well.
    if (!one.back()) changes.insert(changed.begin(), changed.end());
    EXPECT_EQ(one.back(), pair.one) << "the server decides otherwise than expected";
    auto folded = fold_names(lower, {pair.a, pair.b});
    ASSERT_TRUE(folded.ok()) << folded.error().message;
    EXPECT_EQ((*folded)[0] == (*folded)[1], one.back());
  }

  const auto source_db = source_database("tw_nf_pairs", source_sql);
  const auto plan = validate(source_db, database("tw_nf_pairsd", Server::lower));
  const ValidationCheck* clash = find_check(plan, "name_case_clash");
  ASSERT_NE(clash, nullptr);
  const std::set<std::string> groups(clash->details.begin(), clash->details.end());
  for (std::size_t i = 0; i < kPairs.size(); ++i) {
    std::vector<std::string> names{numbered(i, kPairs[i].a), numbered(i, kPairs[i].b)};
    std::sort(names.begin(), names.end());
    const std::string group = fmt::format("`{}` and `{}`", names[0], names[1]);
    EXPECT_EQ(groups.count(group), one[i] ? 1u : 0u) << group;
  }
  const ValidationCheck* changed = find_check(plan, "name_case");
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(std::set<std::string>(changed->details.begin(), changed->details.end()), changes);
  EXPECT_FALSE(plan.can_proceed);
}

// `ΑΣ` and `İx` alone are stored as `ασ` and `ix`, the database `ΑΣ_…` as `ασ_…`: the run
// creates it, binds to it, finds every row, and the restore is complete. Validated again, the
// destination is found under the name the server keeps.
TEST_F(NameFoldingTest, NamesThatChangeCloneIntoANewDatabaseAndVerifyComplete) {
  const auto source_db = source_database(
      "tw_nf_lone", {"CREATE TABLE `ΑΣ` (id INT PRIMARY KEY)", "INSERT INTO `ΑΣ` VALUES (1), (2)",
                     "CREATE TABLE `İx` (id INT PRIMARY KEY)", "INSERT INTO `İx` VALUES (3)"});
  const std::string stored_db = database("ασ_tw_nf", Server::lower);
  const std::string spelled_db = "ΑΣ" + stored_db.substr(std::string("ασ").size());

  const auto plan = validate(source_db, spelled_db);
  ASSERT_TRUE(plan.can_proceed);
  EXPECT_EQ(find_check(plan, "name_case_clash"), nullptr);
  const ValidationCheck* changed = find_check(plan, "name_case");
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->details, (std::vector<std::string>{"`İx` → `ix`", "`ΑΣ` → `ασ`"}));

  auto stored = copy_fresh_plan(rig_->engine->plans, plan.plan_id);
  ASSERT_TRUE(stored.ok());
  // Another clone writing into the database as the server keeps its name claims this one too.
  auto claim_other = [&] {
    std::lock_guard lock(rig_->engine->running.mutex);
    rig_->engine->running.operations["other"] =
        RunningOperation{destination_claim_key(stored->destination_identity, stored_db), {}};
  };
  claim_other();
  auto started = start_clone(rig_->engine, plan.plan_id, std::nullopt);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind, ErrorKind::conflict) << started.error().message;
  {
    std::lock_guard lock(rig_->engine->running.mutex);
    rig_->engine->running.operations.erase("other");
  }

  const auto outcome = rig_->run(*stored);
  ASSERT_TRUE(outcome.status.ok()) << error_text(outcome.status) << rig_->sink->all_logs();
  EXPECT_TRUE(rig_->sink->logged(fmt::format("Created database `{}`", stored_db)))
      << rig_->sink->all_logs();
  EXPECT_TRUE(rig_->sink->logged("Verified 2 tables and 3 rows on the destination"))
      << rig_->sink->all_logs();

  auto lower = testing::clone_server_admin(Server::lower);
  EXPECT_EQ(rows_of(lower, fmt::format("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA "
                                       "WHERE SCHEMA_NAME LIKE 'ασ\\_tw\\_nf\\_{}\\_%'",
                                       ::getpid())),
            std::vector<std::string>{stored_db + "|"});
  EXPECT_EQ(table_names(lower, stored_db), (std::set<std::string>{"ix", "ασ"}));
  EXPECT_EQ(rows_of(lower, fmt::format("SELECT id FROM `{}`.`ασ` ORDER BY id", stored_db)),
            (std::vector<std::string>{"1|", "2|"}));

  claim_other();
  const auto again = validate(source_db, spelled_db);
  ASSERT_TRUE(again.destination);
  EXPECT_TRUE(again.destination->exists);
  EXPECT_EQ(again.destination->object_count, 2u);
  const ValidationCheck* claimed = find_check(again, "concurrency");
  ASSERT_NE(claimed, nullptr);
  EXPECT_EQ(claimed->status, CheckStatus::failed);
}

// A run that fails after it created `ΑΣ_…` names the database the server made, `ασ_…`.
TEST_F(NameFoldingTest, AFailedRunNamesTheDatabaseItCreatedAsTheServerKeepsIt) {
  const auto source_db = source_database("tw_nf_made", {"CREATE TABLE t (id INT PRIMARY KEY)"});
  const std::string stored_db = database("ασ_tw_nf_made", Server::lower);
  const std::string spelled_db = "ΑΣ" + stored_db.substr(std::string("ασ").size());
  const auto plan = validate(source_db, spelled_db);
  ASSERT_TRUE(plan.can_proceed);
  rig_->sink->set_hook([&](const ProgressEvent& e) {
    if (e.message != "Verifying restored database") return;
    auto session = testing::clone_server_admin(Server::lower);
    testing::run_sql(session, {fmt::format("CREATE TABLE `{}`.late (id INT)", stored_db)});
  });
  auto stored = copy_fresh_plan(rig_->engine->plans, plan.plan_id);
  ASSERT_TRUE(stored.ok());
  const std::string id = rig_->run_task(*stored);
  const auto details = rig_->column(id, "error_details");
  ASSERT_TRUE(details);
  EXPECT_NE(
      details->find(fmt::format("The database `{}` was created by this operation.", stored_db)),
      std::string::npos)
      << *details;
}

// `ß_…` exists; the server keeps `ẞ_…` apart from it, so the destination `ẞ_…` is new.
TEST_F(NameFoldingTest, ADatabaseTheServerKeepsApartIsNotTakenForTheDestination) {
  const auto source_db = source_database("tw_nf_apart", {"CREATE TABLE t (id INT PRIMARY KEY)"});
  const std::string other_db = database("ß_tw_nf_apart", Server::lower);
  auto lower = testing::clone_server_admin(Server::lower);
  testing::run_sql(lower, {fmt::format("CREATE DATABASE `{}`", other_db),
                           fmt::format("CREATE TABLE `{}`.theirs (id INT)", other_db)});
  const std::string destination_db = "ẞ" + other_db.substr(std::string("ß").size());
  databases_.emplace_back(destination_db, Server::lower);
  const auto plan = validate(source_db, destination_db);
  ASSERT_TRUE(plan.destination);
  EXPECT_FALSE(plan.destination->exists);
  EXPECT_EQ(plan.destination_mode, DestinationMode::create_new);
}

// The destination `ΑΣ_…` exists as `ασ_…` and is empty when validated; a procedure made there
// afterwards is found by the check right before the import, which then does not start.
TEST_F(NameFoldingTest, AnObjectMadeAfterValidationStopsTheImportIntoTheFoldedDatabase) {
  const auto source_db = source_database(
      "tw_nf_late", {"CREATE TABLE t (id INT PRIMARY KEY)", "INSERT INTO t VALUES (1)"});
  const std::string stored_db = database("ασ_tw_nf_late", Server::lower);
  const std::string spelled_db = "ΑΣ" + stored_db.substr(std::string("ασ").size());
  auto lower = testing::clone_server_admin(Server::lower);
  testing::run_sql(lower, {fmt::format("CREATE DATABASE `{}`", stored_db)});

  const auto plan = validate(source_db, spelled_db);
  ASSERT_TRUE(plan.destination);
  EXPECT_TRUE(plan.destination->exists);
  ASSERT_EQ(plan.destination_mode, DestinationMode::import_into_empty);
  ASSERT_TRUE(plan.can_proceed);
  rig_->sink->set_hook([&](const ProgressEvent& e) {
    if (e.message != "Verifying export integrity and safety") return;
    auto session = testing::clone_server_admin(Server::lower);
    testing::run_sql(session, {fmt::format("CREATE PROCEDURE `{}`.late_p() SELECT 1", stored_db)});
  });
  auto stored = copy_fresh_plan(rig_->engine->plans, plan.plan_id);
  ASSERT_TRUE(stored.ok());
  const auto outcome = rig_->run(*stored);
  ASSERT_FALSE(outcome.status.ok());
  EXPECT_EQ(outcome.status.error().message,
            "The destination database is no longer empty (procedure late_p). The import was not "
            "started and nothing was changed.");
  EXPECT_EQ(table_names(lower, stored_db), std::set<std::string>{});
}

// On one server, the destination `ΑΣ_…` is the source `ασ_…` itself, and `ẞ_…` is not `ß_…`.
TEST_F(NameFoldingTest, TheSameServerTellsTheSourceFromTheDestinationByItsFold) {
  auto lower = testing::clone_server_admin(Server::lower);
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {{"ασ_", "ΑΣ_", true},
                                                                         {"ß_", "ẞ_", false}};
  for (const auto& [kept, spelled, same] : cases) {
    SCOPED_TRACE(spelled);
    const std::string source_db = database(kept + "tw_nf_self", Server::lower);
    testing::run_sql(lower, {fmt::format("CREATE DATABASE `{}`", source_db),
                             fmt::format("CREATE TABLE `{}`.t (id INT)", source_db)});
    const std::string destination_db = spelled + source_db.substr(kept.size());
    if (!same) databases_.emplace_back(destination_db, Server::lower);
    const auto plan = validate(source_db, destination_db, Server::lower);
    const ValidationCheck* distinct = find_check(plan, "not_identical");
    ASSERT_NE(distinct, nullptr);
    EXPECT_EQ(distinct->status, same ? CheckStatus::failed : CheckStatus::passed)
        << distinct->message;
  }
}

// Many names at once come back in order, each as the server stores it when it is the name of
// a table; one beyond U+FFFF, which the server refuses as a name, comes back as given.
TEST_F(NameFoldingTest, ManyNamesFoldInOrderAndOnesTheServerRefusesStayAsGiven) {
  auto lower = testing::clone_server_admin(Server::lower);
  const auto db = database("tw_nf_many", Server::lower);
  testing::run_sql(lower, {fmt::format("CREATE DATABASE `{}`", db)});
  std::vector<std::string> names;
  for (int i = 0; i < 450; ++i) names.push_back(fmt::format("{}_{}", i % 2 ? "ΑΣ" : "İx", i));
  names.push_back("a😀");
  Status refused = lower.execute(fmt::format("CREATE TABLE `{}`.`a😀` (id INT)", db));
  EXPECT_FALSE(refused.ok());
  auto folded = fold_names(lower, names);
  ASSERT_TRUE(folded.ok()) << folded.error().message;
  ASSERT_EQ(folded->size(), names.size());
  EXPECT_EQ(folded->back(), "a😀");
  for (std::size_t i = 0; i + 1 < names.size(); i += 149) {
    SCOPED_TRACE(names[i]);
    testing::run_sql(lower, {fmt::format("CREATE TABLE `{}`.`{}` (id INT)", db, names[i])});
    EXPECT_EQ(table_names(lower, db).count((*folded)[i]), 1u);
  }
}

// One instance imports into `ασ_…`, another would replace `ΑΣ_…`: the server holds one
// database, so the second is refused the lock. Names the server keeps apart lock apart.
TEST_F(NameFoldingTest, EverySpellingOfOneDatabaseTakesOneImportLock) {
  auto first = connect_mysql(testing::clone_server_target(Server::lower));
  auto second = connect_mysql(testing::clone_server_target(Server::lower));
  ASSERT_TRUE(first.ok() && second.ok());
  auto server = query_server_info(*first);
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(server->lower_case_table_names, 1u);
  const auto suffix = fmt::format("_tw_nf_lock_{}", ::getpid());
  for (const auto& pair : kPairs) {
    SCOPED_TRACE(pair.a + " / " + pair.b);
    const std::string a = pair.a + suffix;
    const std::string b = pair.b + suffix;
    ASSERT_TRUE(take_import_lock(*first, a, server->lower_case_table_names).ok());
    Status other = take_import_lock(*second, b, server->lower_case_table_names);
    EXPECT_EQ(!other.ok(), pair.one) << error_text(other);
    if (!other.ok()) {
      EXPECT_EQ(other.error().kind, ErrorKind::conflict);
    } else {
      EXPECT_TRUE(release_import_lock(*second, b, server->lower_case_table_names).ok());
    }
    EXPECT_TRUE(release_import_lock(*first, a, server->lower_case_table_names).ok());
    // Released under the name it was taken by: free again for either spelling.
    ASSERT_TRUE(take_import_lock(*second, b, server->lower_case_table_names).ok());
    EXPECT_TRUE(release_import_lock(*second, b, server->lower_case_table_names).ok());
  }
}

}  // namespace
}  // namespace tarnwell
