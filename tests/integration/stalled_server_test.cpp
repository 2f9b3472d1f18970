// Servers that stop answering part-way: a destination of the test's own frozen with SIGSTOP
// while the run imports into it, and a relay in front of the plain server that completes each
// login and then goes silent or hands answers back one byte every two seconds. A cancel, the
// operation time-out and the commands' time-outs must end the work all the same. Every freeze
// or stall is set up before the stage it holds, and triggered by the stage's own event.
#include "clone_harness.h"
#include "clone_rig.h"
#include "harness_client.h"
#include "harness_home.h"
#include "mysql_fixture.h"
#include "mysql_proxy.h"
#include "private_mariadb.h"
#include "test_env.h"

#include "services/import/database_importer.h"
#include "storage/profiles.h"
#include "util/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kUser = "tw_stall_" + std::to_string(::getpid());

void create_account(MysqlSession& admin) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    run_sql(admin, {fmt::format("DROP USER IF EXISTS '{}'@'{}'", kUser, host),
                    fmt::format("CREATE USER '{}'@'{}'", kUser, host),
                    fmt::format("GRANT ALL ON *.* TO '{}'@'{}'", kUser, host)});
  }
}

void drop_account(MysqlSession& admin) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    (void)admin.execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", kUser, host));
  }
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + seconds(60);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A stage event seen by the run, as the test thread waits for it.
class StageLatch {
 public:
  void arrive() {
    std::lock_guard lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrived_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
};

enum class Trigger { cancel, time_out };
enum class Frozen { inspecting, importing };

class StalledRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_MARIADB();
    TW_REQUIRE_SERVICES("the services folder", "TEST_SERVICES_DIR");
    auto admin = admin_session();
    create_account(admin);
    destination_.emplace("tw_frozen_" + std::to_string(::getpid()));
    ASSERT_TRUE(destination_->running()) << destination_->failure();
  }

  void TearDown() override {
    if (destination_) destination_->resume();
    auto admin = admin_session();
    drop_account(admin);
  }

  std::optional<PrivateMariadb> destination_;
};

// The run is held where the case says, on a server that no longer answers; the cancel or the
// time-out still ends it within a bound, with its outcome, and its working folder is gone.
TEST_F(StalledRunTest, ACancelOrTheTimeOutEndsARunWhoseServerStoppedAnswering) {
  struct Case {
    Trigger trigger;
    Frozen frozen;
  };
  const std::string cancelled = "The operation was cancelled";
  const std::string timed_out = "The operation timed out after 1 minute";
  int counter = 0;
  for (const Case& c :
       {Case{Trigger::cancel, Frozen::importing}, Case{Trigger::time_out, Frozen::importing},
        Case{Trigger::cancel, Frozen::inspecting}, Case{Trigger::time_out, Frozen::inspecting}}) {
    const bool importing = c.frozen == Frozen::importing;
    SCOPED_TRACE(fmt::format("{} while {}", c.trigger == Trigger::cancel ? "cancel" : "time-out",
                             importing ? "importing" : "inspecting"));
    ScratchDatabase source("tw_stall");
    {
      auto admin = admin_session();
      run_sql(admin, {fmt::format("CREATE TABLE `{}`.t (id INT PRIMARY KEY, v VARCHAR(20))",
                                  source.name()),
                      fmt::format("INSERT INTO `{0}`.t SELECT seq, 'row' FROM `{0}`.seq_1_to_200",
                                  source.name())});
    }
    std::optional<MysqlProxy> relay_holder;
    MysqlProxy& relay = relay_holder.emplace(mariadb_tcp_target().port, MysqlProxy::Mode::forward);
    // Only to see the frozen server's session send its statement.
    MysqlProxy destination_relay(destination_->port(), MysqlProxy::Mode::forward);
    CloneRig rig;
    rig.set_settings([&](AppSettings& s) {
      s.export_dir = rig.work_root.path();
      s.operation_timeout_minutes = c.trigger == Trigger::time_out ? 1 : 0;
    });
    // Long enough to reach the frozen stage first on a busy machine.
    rig.engine->timeout_minute = importing ? seconds(30) : seconds(5);

    ProfileFields source_fields =
        clone_profile_fields(CloneServer::plain, ConnectionType::direct_tcp, kUser);
    source_fields.name = "Relayed source";
    source_fields.mysql_port = relay.port();
    ASSERT_TRUE(
        upsert_profile(rig.store.db(), "p-source", source_fields, {}, now_timestamp()).ok());
    ProfileFields destination_fields = source_fields;
    destination_fields.name = "Own destination";
    destination_fields.mysql_port = destination_relay.port();
    destination_fields.mysql_username = destination_->user();
    ASSERT_TRUE(
        upsert_profile(rig.store.db(), "p-destination", destination_fields, {}, now_timestamp())
            .ok());
    const std::string destination_db = fmt::format("copy_{}", counter++);
    auto plan = rig.plan(*load_profile(rig.store.db(), "p-source"), source.name(),
                         *load_profile(rig.store.db(), "p-destination"), destination_db);
    ASSERT_TRUE(plan.ok()) << plan.error().message;

    // The inspecting run's first session goes through the relay, which now stalls it.
    if (!importing) relay.set_mode(MysqlProxy::Mode::silent_after_login);
    StageLatch held;
    std::size_t sent_before = 0;
    const std::string stage = importing ? "importing" : "inspecting";
    const OperationStage hold = importing ? OperationStage::importing : OperationStage::inspecting;
    rig.sink->set_hook([&](const ProgressEvent& event) {
      if (event.stage != hold) return;
      // On the run's thread, before the stage sends anything.
      if (importing) destination_->freeze();
      sent_before = (importing ? destination_relay : *relay_holder).client_bytes().size();
      held.arrive();
    });
    auto task = std::async(std::launch::async, [&] { return rig.run_task(*plan); });
    ASSERT_TRUE(held.wait(seconds(120))) << "the run never reached " << stage;
    // A cancel waits until the run is blocked on the server: its statement has gone out.
    if (c.trigger == Trigger::cancel) {
      EXPECT_TRUE(eventually([&] {
        return importing ? destination_relay.client_bytes().size() > sent_before
                         : relay_holder->client_bytes().find("@@version", sent_before) !=
                               std::string::npos;
      })) << "the run sent nothing in "
          << stage;
    }
    const auto triggered = Clock::now();
    if (c.trigger == Trigger::cancel) rig.token.cancel();
    const auto bound =
        (c.trigger == Trigger::time_out ? rig.engine->timeout_minute : seconds(0)) + seconds(30);
    const bool ended = task.wait_for(bound) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still running " << std::chrono::duration_cast<seconds>(bound).count()
                       << " s after the trigger";
    if (!ended) {
      // Let the run end so the case can be torn down: the relay's connections go with it.
      destination_->resume();
      relay_holder.reset();
    }
    const std::string id = task.get();
    destination_->resume();
    EXPECT_LT(Clock::now() - triggered, bound + seconds(1));

    std::string summary = c.trigger == Trigger::cancel ? cancelled : timed_out;
    if (importing) {
      summary += plan->plan.destination_is_remote
                     ? ". The destination may contain partially imported data. It was NOT "
                       "cleaned up automatically; review it before retrying."
                     : ". The local destination may contain partially imported data.";
    } else {
      summary += ". The destination was not modified.";
    }
    EXPECT_EQ(rig.column(id, "status"), c.trigger == Trigger::cancel ? "cancelled" : "failed");
    EXPECT_EQ(rig.column(id, "stage"), stage);
    EXPECT_EQ(rig.column(id, "error_summary"), summary);
    EXPECT_EQ(rig.column(id, "partial_import"), importing ? "1" : "0");
    const auto work_dir = rig.column(id, "work_dir");
    if (importing) EXPECT_TRUE(work_dir.has_value());
    if (work_dir) EXPECT_FALSE(fs::exists(*work_dir)) << *work_dir;
  }
}

// The commands that talk to a server end with their time-out error against a server that goes
// silent after the login (the per-read time-out, 30 s) and against one that trickles (the
// whole-command limit, 120 s, which no single read runs into). All six run at once.
TEST(StalledCommandsTest, CommandsEndWithTheTimeOutAgainstASilentOrTricklingServer) {
  TW_REQUIRE_MARIADB();
  auto admin = admin_session();
  create_account(admin);
  MysqlProxy silent(mariadb_tcp_target().port, MysqlProxy::Mode::silent_after_login);
  MysqlProxy trickling(mariadb_tcp_target().port, MysqlProxy::Mode::trickle_after_login);
  ScratchDatabase source("tw_stall_c");
  run_sql(admin, {fmt::format("CREATE TABLE `{}`.t (id INT PRIMARY KEY)", source.name())});

  TempDir home;
  {
    auto store = open_harness_store(home);
    ASSERT_NE(store, nullptr);
    for (const auto& [id, port] : {std::pair<std::string, std::uint16_t>{"p-silent", silent.port()},
                                   {"p-trickling", trickling.port()},
                                   {"p-direct", mariadb_tcp_target().port}}) {
      ProfileFields fields =
          clone_profile_fields(CloneServer::plain, ConnectionType::direct_tcp, kUser);
      fields.name = "Profile " + id;
      fields.mysql_port = port;
      fields.connect_timeout_secs = 5;
      ASSERT_TRUE(upsert_profile(*store, id, fields, {}, now_timestamp()).ok());
    }
  }
  HarnessProcess harness(harness_env(home));
  struct Call {
    std::string profile;
    std::string command;
    int id = 0;
  };
  std::vector<Call> calls;
  for (const std::string profile : {"p-silent", "p-trickling"}) {
    const json profile_input = {
        {"name", "Draft"},
        {"environment", "local"},
        {"connectionType", "direct_tcp"},
        {"mysqlHost", "127.0.0.1"},
        {"mysqlPort", profile == "p-silent" ? silent.port() : trickling.port()},
        {"mysqlUsername", kUser},
        {"connectTimeoutSecs", 5},
        {"tlsMode", "disabled"},
        {"mysqlPassword", {{"action", "keep"}}}};
    calls.push_back({profile, "validate_clone",
                     harness.send("validate_clone",
                                  {{"request", clone_request(profile, source.name(), "p-direct",
                                                             source.name() + "_copy")}})});
    calls.push_back({profile, "inspect_source_database",
                     harness.send("inspect_source_database",
                                  {{"profileId", profile}, {"database", source.name()}})});
    calls.push_back(
        {profile, "test_mysql_connection",
         harness.send("test_mysql_connection",
                      {{"input", {{"profileId", nullptr}, {"profile", profile_input}}}})});
  }
  const auto started = Clock::now();
  for (const Call& call : calls) {
    SCOPED_TRACE(call.command + " on " + call.profile);
    const std::string expected = fmt::format("Timed out waiting for the MySQL server after {}s",
                                             call.profile == "p-silent" ? 30 : 120);
    // Well past the limit, yet a bound: the answers come in any order.
    auto answer = harness.answer(call.id, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              seconds(240) - (Clock::now() - started)));
    ASSERT_TRUE(answer) << "no answer";
    if (call.command == "validate_clone") {
      ASSERT_TRUE((*answer)["ok"].get<bool>()) << answer->dump();
      json connect;
      for (const auto& check : (*answer)["value"]["checks"]) {
        if (check["id"] == "source_connect") connect = check;
      }
      EXPECT_EQ(connect["status"], "failed") << (*answer)["value"]["checks"].dump(1);
      EXPECT_EQ(connect["message"], expected);
    } else {
      EXPECT_EQ((*answer)["error"], (json{{"code", "mysql_connection"}, {"message", expected}}))
          << answer->dump();
    }
  }
  EXPECT_EQ(harness.finish(), 0);
  drop_account(admin);
}

// A statement far larger than the socket buffers, sent to a server that froze while reading it:
// the send can only end when the socket goes, so the cancel shuts it down and run_import
// returns. The relay in front only shows when the statement has begun to go out.
TEST_F(StalledRunTest, ACancelWhileAHugeStatementIsSentEndsTheImport) {
  const std::string database = "huge_send";
  {
    MysqlTarget root = destination_->target();
    auto session = connect_mysql(root);
    ASSERT_TRUE(session.ok()) << session.error().message;
    run_sql(*session, {"SET GLOBAL max_allowed_packet = 268435456",
                       fmt::format("CREATE DATABASE `{}`", database)});
  }
  TempDir dir;
  const std::string path = dir.file("huge.sql");
  {
    std::ofstream out(path, std::ios::binary);
    out << "-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)\n"
        << "/*!40101 SET NAMES utf8mb4 */;\n"
        << "CREATE TABLE `big` (\n  `id` int(11) NOT NULL,\n  `payload` longblob\n);\n"
        << "INSERT INTO `big` VALUES (1,0x";
    const std::string chunk(1 << 20, 'A');
    for (int i = 0; i < 128; ++i) out << chunk;
    out << ");\n-- Dump completed on 2026-12-16  7:00:00\n";
  }
  MysqlProxy relay(destination_->port(), MysqlProxy::Mode::forward);
  ProfileEndpoint endpoint;
  endpoint.target = destination_->target();
  endpoint.target.port = relay.port();
  auto session = connect_mysql(endpoint.target, database);
  ASSERT_TRUE(session.ok()) << session.error().message;
  ASSERT_TRUE(take_import_lock(*session, database).ok());
  ASSERT_TRUE(configure_import_session(*session, database).ok());

  CancellationToken token;
  ImportRequest request;
  request.policy = {database, "src", "NO_AUTO_VALUE_ON_ZERO", 101100, true, true};
  request.export_path = path;
  request.destination = &endpoint;
  auto import =
      std::async(std::launch::async, [&] { return run_import(request, *session, token); });
  // Frozen once the statement is on its way: several megabytes of it have passed the relay.
  const bool sending = eventually([&] { return relay.client_bytes().size() > (8u << 20); });
  EXPECT_TRUE(sending) << "the statement never went out";
  destination_->freeze();
  const auto cancelled_at = Clock::now();
  token.cancel();
  const bool ended = import.wait_for(seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "run_import still sending 30 s after the cancel";
  destination_->resume();
  ImportRun run = import.get();
  EXPECT_LT(Clock::now() - cancelled_at, seconds(31));
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->kind, ErrorKind::cancelled);
  EXPECT_EQ(run.failure->message, "The operation was cancelled");
}

}  // namespace
}  // namespace tarnwell::testing
