// A clone whose SSH tunnel drops while a stage uses it: the export, the destination's preparation
// and the import each answer with their own message about the dropped tunnel instead of the error
// the broken connection caused. The test sshd's end of the tunnel is killed from a hook on the
// stage's own progress event, on the run's thread, so the stage goes on only after the tunnel has
// marked itself closed; the export's tunnel drops while its dump waits for a table lock.
#include "services/clone/run.h"

#include "clone_rig.h"
#include "mysql_fixture.h"
#include "test_env.h"
#include "tunnel_drop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace tarnwell {
namespace {

using Server = testing::CloneServer;

class CloneTunnelDropTest : public ::testing::Test {
 public:
  const std::string kUser = "tw_drop_" + std::to_string(::getpid());

  void SetUp() override {
    TW_REQUIRE_MARIADB();
    TW_REQUIRE_SERVICES("sshd", "SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_AUTH_SOCK",
                        "SSH_KNOWN_HOSTS");
    ::setenv("SSH_AUTH_SOCK", testing::service("SSH_AUTH_SOCK").c_str(), 1);
    auto session = testing::clone_server_admin(Server::plain);
    for (const char* host : {"127.0.0.1", "localhost"}) {
      testing::run_sql(session, {fmt::format("DROP USER IF EXISTS '{}'@'{}'", kUser, host),
                                 fmt::format("CREATE USER '{}'@'{}'", kUser, host),
                                 fmt::format("GRANT ALL ON *.* TO '{}'@'{}'", kUser, host)});
    }
    source_db_ = name("tw_drop_src");
    testing::run_sql(session, {fmt::format("CREATE DATABASE `{}`", source_db_)});
    testing::create_clone_fixture(source_db_);
    rig_.emplace();
  }

  void TearDown() override {
    if (!rig_) return;
    auto session = testing::clone_server_admin(Server::plain);
    if (!session.is_open()) return;
    for (const auto& db : databases_) {
      (void)session.execute(fmt::format("DROP DATABASE IF EXISTS `{}`", db));
    }
    for (const char* host : {"127.0.0.1", "localhost"}) {
      (void)session.execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", kUser, host));
    }
  }

  std::string name(std::string_view prefix) {
    databases_.push_back(fmt::format("{}_{}_{}", prefix, ::getpid(), databases_.size()));
    return databases_.back();
  }

  bool database_exists(const std::string& db) {
    auto session = testing::clone_server_admin(Server::plain);
    auto found = session.query_value(fmt::format(
        "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '{}'", db));
    EXPECT_TRUE(found.ok());
    return found.ok() && found->value_or("0") != "0";
  }

  // Write-locks the source's last table from a session of its own, so that the dump stops there
  // with the earlier tables already through the tunnel.
  MysqlSession hold_last_table() {
    auto session = testing::clone_server_admin(Server::plain);
    auto last = session.query_value(fmt::format(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '{}' AND "
        "TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME DESC LIMIT 1",
        source_db_));
    EXPECT_TRUE(last.ok() && *last);
    if (last.ok() && *last) {
      testing::run_sql(session, {fmt::format("LOCK TABLES `{}`.`{}` WRITE", source_db_, **last)});
    }
    return session;
  }

  // Waits (bounded against a hang) until a statement of the test account waits for that lock.
  bool dump_waits_for_the_lock() {
    auto session = testing::clone_server_admin(Server::plain);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      auto waiting = session.query_value(
          fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '{}' AND "
                      "STATE = 'Waiting for table metadata lock'",
                      kUser));
      if (!waiting.ok()) return false;
      if (waiting->value_or("0") != "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::optional<testing::CloneRig> rig_;
  std::string source_db_;
  std::vector<std::string> databases_;
};

bool stage_is(const ProgressEvent& event, OperationStage stage) {
  return event.stage == stage;
}

TEST_F(CloneTunnelDropTest, EachStageNamesTheDroppedTunnel) {
  struct Case {
    const char* name;
    bool source_tunnelled;  // else the destination is
    // The event at which the tunnel drops: the preparation as it begins, the import after its
    // first statement; the export once its dump waits at the last table.
    bool (*drops_at)(const ProgressEvent&);
    std::string message;
    bool whole;  // else the message's start, the broken statement's error following
    bool in_the_dump;
  };
  const Case cases[] = {
      {"export", true,
       [](const ProgressEvent& e) { return stage_is(e, OperationStage::exporting); },
       "The SSH connection to the source dropped during the export. The source is unchanged and "
       "the destination import was not started.",
       true, true},
      {"preparation", false,
       [](const ProgressEvent& e) { return stage_is(e, OperationStage::preparing_destination); },
       "The SSH tunnel to the destination closed. Nothing was modified.", true, false},
      {"import", false,
       [](const ProgressEvent& e) {
         return stage_is(e, OperationStage::importing) && e.items_done.value_or(0) > 0;
       },
       "The SSH connection to the destination dropped during import: Import failed at dump line ",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tunnel = ConnectionType::ssh_tunnel;
    const auto direct = ConnectionType::direct_tcp;
    const std::string destination_db = name("tw_drop_dst");
    auto plan = rig_->plan(
        rig_->add_profile("src", Server::plain, c.source_tunnelled ? tunnel : direct, kUser),
        source_db_,
        rig_->add_profile("dst", Server::plain, c.source_tunnelled ? direct : tunnel, kUser),
        destination_db);
    ASSERT_TRUE(plan.ok()) << plan.error().message;

    const testing::TunnelDrop drop;
    MysqlTarget login = testing::clone_server_target(Server::plain);
    login.user = kUser;
    login.password.reset();
    bool dropped = false;
    ::testing::AssertionResult drop_result = ::testing::AssertionSuccess();
    std::optional<MysqlSession> hold;
    std::thread dropper;
    rig_->sink->set_hook([&](const ProgressEvent& event) {
      if (dropped || !c.drops_at(event)) return;
      dropped = true;
      if (!c.in_the_dump) {
        drop_result = drop.drop(login);
        return;
      }
      hold.emplace(hold_last_table());
      dropper = std::thread([&] {
        drop_result = dump_waits_for_the_lock() ? drop.drop(login)
                                                : ::testing::AssertionFailure()
                                                      << "the dump never reached the locked table";
        (void)hold->execute("UNLOCK TABLES");
      });
    });
    auto outcome = rig_->run(*plan);
    rig_->sink->set_hook({});
    if (dropper.joinable()) dropper.join();

    ASSERT_TRUE(dropped) << "the tunnel was never dropped";
    ASSERT_TRUE(drop_result);
    ASSERT_FALSE(outcome.status.ok());
    EXPECT_EQ(outcome.status.error().kind, ErrorKind::ssh_connection);
    const std::string& message = outcome.status.error().message;
    if (c.whole) {
      EXPECT_EQ(message, c.message) << outcome.status.error().details.value_or("");
      EXPECT_FALSE(database_exists(destination_db));
    } else {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_TRUE(outcome.state.destination_modified);
    }
  }
}

}  // namespace
}  // namespace tarnwell
