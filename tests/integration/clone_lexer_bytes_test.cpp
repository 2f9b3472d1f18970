// Stored programs whose bodies hold bytes the server's lexer reads as spaces or control bytes:
// the clone reads each body as the server does, so a comment stays a comment, a name of the
// source after such a space points at the clone, and an ordinary program clones as it is.
#include "services/clone/run.h"

#include "clone_rig.h"
#include "mysql_fixture.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tarnwell {
namespace {

using Server = testing::CloneServer;

class CloneLexerBytesTest : public ::testing::Test {
 public:
  const std::string user = "tw_lx_" + std::to_string(::getpid());
  const std::string source_db = "tw_lx_src_" + std::to_string(::getpid());
  const std::string destination_db = "tw_lx_dst_" + std::to_string(::getpid());

  void SetUp() override {
    TW_REQUIRE_MARIADB();
    admin_.emplace(testing::clone_server_admin(Server::plain));
    ASSERT_TRUE(admin_->is_open());
    testing::create_full_account(*admin_, user);
    testing::run_sql(*admin_, {fmt::format("DROP DATABASE IF EXISTS `{}`", source_db),
                               fmt::format("DROP DATABASE IF EXISTS `{}`", destination_db),
                               fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", source_db),
                               fmt::format("USE `{}`", source_db), "CREATE TABLE t (a INT, b INT)",
                               "INSERT INTO t VALUES (1, 1), (2, 2)"});
  }
  void TearDown() override {
    if (!admin_) return;
    for (const auto& db : {source_db, destination_db}) {
      (void)admin_->execute(fmt::format("DROP DATABASE IF EXISTS `{}`", db));
    }
    testing::drop_account(*admin_, user);
  }

  // Made in the source over a connection in `charset`.
  void make_in(const std::string& charset, const std::vector<std::string>& statements) {
    testing::run_sql(*admin_, {fmt::format("USE `{}`", source_db), "SET NAMES " + charset});
    testing::run_sql(*admin_, statements);
    testing::run_sql(*admin_, {"SET NAMES utf8mb4"});
  }

  Result<StoredPlan> plan(testing::CloneRig& rig) {
    auto source = rig.add_profile("src", Server::plain, ConnectionType::direct_tcp, user);
    auto destination = rig.add_profile("dst", Server::plain, ConnectionType::direct_tcp, user);
    return rig.plan(source, source_db, destination, destination_db);
  }

  std::vector<std::string> copy_rows() {
    return testing::rows_of(*admin_,
                            fmt::format("SELECT a, b FROM `{}`.t ORDER BY a", destination_db));
  }

  std::optional<MysqlSession> admin_;
};

// The procedure comes after the plan was made, so only the export's reading of it stands
// between its comment and the destination.
TEST_F(CloneLexerBytesTest, AProcedureWithDashesBeforeAControlByteClonesWithItsComment) {
  testing::CloneRig rig;
  auto stored = plan(rig);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  make_in("utf8mb4", {"CREATE PROCEDURE p() SELECT a FROM t --\x7f ;; INSERT INTO t VALUES "
                      "(999, 9) ;; CREATE TABLE extra (z int) ;;\nLOCK IN SHARE MODE"});
  auto outcome = rig.run(*stored);
  ASSERT_TRUE(outcome.status.ok()) << testing::error_text(outcome.status) << "\n"
                                   << rig.sink->all_logs();
  EXPECT_EQ(copy_rows(), (std::vector<std::string>{"1|1|", "2|2|"}));
  EXPECT_EQ(testing::rows_of(*admin_, fmt::format("SELECT TABLE_NAME FROM "
                                                  "information_schema.TABLES WHERE "
                                                  "TABLE_SCHEMA = '{}' ORDER BY 1",
                                                  destination_db)),
            std::vector<std::string>{"t|"});
  // The one procedure, whose body is the query up to its last line.
  EXPECT_EQ(testing::rows_of(*admin_, fmt::format("SELECT ROUTINE_NAME, LOCATE('INSERT', "
                                                  "ROUTINE_DEFINITION), ROUTINE_DEFINITION LIKE "
                                                  "'SELECT a FROM t %LOCK IN SHARE MODE' FROM "
                                                  "information_schema.ROUTINES WHERE "
                                                  "ROUTINE_SCHEMA = '{}'",
                                                  destination_db)),
            std::vector<std::string>{"p|0|1|"});
}

// Over latin1 the server reads 0xA0 as a space: the name of the source after it points at the
// clone, and a program laid out with such spaces clones as it was made.
TEST_F(CloneLexerBytesTest, ANoBreakSpaceOverLatin1EndsWordsAsTheServerReadsIt) {
  make_in("latin1", {fmt::format("CREATE PROCEDURE del() BEGIN DELETE FROM\xA0{}.t WHERE a = 1; "
                                 "END",
                                 source_db),
                     "CREATE PROCEDURE q()\xA0"
                     "BEGIN\xA0SELECT\xA0"
                     "1;\xA0"
                     "END"});
  testing::CloneRig rig;
  auto stored = plan(rig);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  auto outcome = rig.run(*stored);
  ASSERT_TRUE(outcome.status.ok()) << testing::error_text(outcome.status) << "\n"
                                   << rig.sink->all_logs();
  testing::run_sql(*admin_, {fmt::format("CALL `{}`.del()", destination_db)});
  EXPECT_EQ(copy_rows(), std::vector<std::string>{"2|2|"});
  EXPECT_EQ(testing::rows_of(*admin_, fmt::format("SELECT a FROM `{}`.t ORDER BY a", source_db)),
            (std::vector<std::string>{"1|", "2|"}));
  // Its body as it was made: the same bytes in the same character set as the source's.
  auto body_of = [&](const std::string& db) {
    return testing::rows_of(*admin_, fmt::format("SELECT HEX(body), character_set_client FROM "
                                                 "mysql.proc WHERE db = '{}' AND name = 'q'",
                                                 db));
  };
  EXPECT_EQ(body_of(destination_db), body_of(source_db));
  EXPECT_EQ(body_of(source_db),
            std::vector<std::string>{"424547494EA053454C454354A0313BA0454E44|latin1|"});
}

}  // namespace
}  // namespace tarnwell
