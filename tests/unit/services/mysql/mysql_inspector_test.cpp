/*
 * Checks how grant lines, server settings and socket state turn into decisions about where a
 * database copy may be written. The privilege tests feed hand-written grant lines to
 * analyze_privileges and compare the sorted effective set, the missing list and the notes. Later
 * tests build reports and inventories by hand and pass them to the mode, identity and fingerprint
 * functions, so each rule is tested apart from the others. The locality tests use real Unix
 * sockets and forked children, because the answer depends on which process the kernel names as the
 * peer. Most tests loop over a table of cases, with SCOPED_TRACE naming the row that failed.
 */
#include "services/mysql/mysql_inspector.h"

#include "services/clone/clone_inspection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "test_env.h"

namespace tarnwell {
namespace {

using Strings = std::vector<std::string>;

// The order matters: missing privileges and required_privileges are compared with this list as it
// stands, while effective privileges come back sorted. Sorting this constant would break the
// comparisons that spell out a remainder, such as CREATE, ALTER, INDEX.
const Strings kBase{"SELECT", "INSERT", "CREATE", "ALTER", "INDEX"};

// Sets nothing but the flavor, so the grant tests depend on how each server family chooses among
// grants and not on a version or a setting.
ServerInfo server_of(ServerFlavor flavor) {
  ServerInfo server;
  server.flavor = flavor;
  return server;
}
const ServerInfo kMariadb = server_of(ServerFlavor::mariadb);
const ServerInfo kMysql = server_of(ServerFlavor::mysql);

// Derives the expected can_create_database from a case's expected effective list, so the table
// needs no separate column that could drift from it.
bool contains_create(const Strings& privileges) {
  return std::find(privileges.begin(), privileges.end(), "CREATE") != privileges.end();
}

TEST(PrivilegeAnalysisTest, SchemaLevelAllPrivileges) {
  // The USAGE line adds nothing; the 18 privileges come from expanding ALL PRIVILEGES at database
  // level, the same set that kAll spells out further down.
  auto report = analyze_privileges(
      {"GRANT USAGE ON *.* TO `app`@`%`", "GRANT ALL PRIVILEGES ON `shop`.* TO `app`@`%`"},
      kMariadb, "shop", kBase);
  EXPECT_TRUE(report.determined);
  EXPECT_EQ(report.effective.size(), 18u);
  EXPECT_TRUE(std::is_sorted(report.effective.begin(), report.effective.end()));
  EXPECT_EQ(report.effective.front(), "ALTER");
  EXPECT_TRUE(report.missing.empty());
  EXPECT_TRUE(report.schema_level_visibility);
  // CREATE held on the one database is enough here; the account has no global CREATE, as its *.*
  // line grants only USAGE.
  EXPECT_TRUE(report.can_create_database);
  EXPECT_TRUE(report.notes.empty());
}

TEST(PrivilegeAnalysisTest, UsageOnlyMissesEverything) {
  auto report = analyze_privileges({"GRANT USAGE ON *.* TO `app`@`%`"}, kMariadb, "shop", kBase);
  // A determined report means the lines could be read, not that they gave anything. Here the
  // answer is certain and empty, which differs from the undetermined reports below, where no line
  // was usable.
  EXPECT_TRUE(report.determined);
  EXPECT_TRUE(report.effective.empty());
  // With nothing effective, the missing list equals the requested list, order included.
  EXPECT_EQ(report.missing, kBase);
  EXPECT_FALSE(report.schema_level_visibility);
  EXPECT_FALSE(report.can_create_database);
}

TEST(PrivilegeAnalysisTest, TableLevelGrantsAreNotCountedAndNoted) {
  auto report =
      analyze_privileges({"GRANT SELECT (`a`, `b`), UPDATE (`c`) ON `shop`.`t` TO `app`@`%`",
                          "GRANT SELECT, INSERT ON TABLE `shop`.`orders` TO `app`@`%`"},
                         kMariadb, "shop", {"SELECT"});
  EXPECT_TRUE(report.determined);
  EXPECT_TRUE(report.effective.empty());
  EXPECT_EQ(report.missing, Strings{"SELECT"});
  // Two table-level lines still give a single note, so the note describes the account and is not
  // repeated for each grant.
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_EQ(report.notes[0],
            "The account only has table-level privileges on this database, so some objects may "
            "be invisible.");
}

// Each case asks for SELECT alone, so an empty missing list means that the pattern matched the
// database. The doubled backslashes are C++ escapes: `shop\\_%` reaches the parser as `shop\_%`,
// where the underscore is literal and % takes the rest. It therefore matches shop_2024 but not
// shopx2024, while the unescaped `shop_%` matches both.
TEST(PrivilegeAnalysisTest, WhichGrantsApplyToTheDatabase) {
  struct Case {
    std::string grant;
    std::string database;
    bool applies;
  };
  const Case cases[] = {
      {"GRANT SELECT ON `shop\\_%`.* TO `a`@`%`", "shop_2024", true},
      {"GRANT SELECT ON `shop\\_%`.* TO `a`@`%`", "shopx2024", false},
      {"GRANT SELECT ON `shop_%`.* TO `a`@`%`", "shopx2024", true},
      {"GRANT SELECT ON `shop_%`.* TO `a`@`%`", "shop_2024", true},
      {"GRANT SELECT ON `Shop`.* TO `a`@`%`", "shop", false},
      {"GRANT SELECT ON `we``ird`.* TO `a`@`%`", "we`ird", true},
      {"GRANT SELECT ON `a.b`.* TO `a`@`%`", "a.b", true},
      {"GRANT SELECT ON *.* TO `a`@`%`", "anything", true},
      {"GRANT SELECT ON `%`.* TO `a`@`%`", "anything", true},
      {"GRANT SELECT ON `other`.* TO `a`@`%`", "shop", false},
      // _ stands for one byte, as the server compares: é is two.
      {"GRANT SELECT ON `caf_`.* TO `a`@`%`", "café", false},
      {"GRANT SELECT ON `caf__`.* TO `a`@`%`", "café", true},
      {"GRANT SELECT ON `a%\\_b`.* TO `a`@`%`", "axx_b", true},
      {"GRANT SELECT ON `a%\\_b`.* TO `a`@`%`", "axxyb", false},
      // As a server whose sql_mode has ANSI_QUOTES writes them: each quoting doubles only its
      // own quote, and a dot inside either is part of the name.
      {"GRANT ALL PRIVILEGES ON \"fdst\\_%\".* TO \"lim\"@\"127.0.0.1\"", "fdst_1", true},
      {"GRANT ALL PRIVILEGES ON \"fdst\\_%\".* TO \"lim\"@\"127.0.0.1\"", "fdstx1", false},
      {"GRANT SELECT ON \"Shop\".* TO \"a\"@\"%\"", "shop", false},
      {"GRANT SELECT ON \"we\"\"ird\".* TO \"a\"@\"%\"", "we\"ird", true},
      {"GRANT SELECT ON \"a.b\".* TO \"a\"@\"%\"", "a.b", true},
      {"GRANT SELECT ON \"a.b\".* TO \"a\"@\"%\"", "a", false},
      {"GRANT SELECT ON \"we`ird\".* TO \"a\"@\"%\"", "we`ird", true},
      {"GRANT SELECT ON `a\"b`.* TO `a`@`%`", "a\"b", true},
      {"GRANT SELECT ON `a\".\"b`.* TO `a`@`%`", "a\".\"b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grant + " / " + c.database);
    auto report = analyze_privileges({c.grant}, kMariadb, c.database, {"SELECT"});
    // Lines that do not apply to the database were still understood, so determined stays true for
    // the false rows too. Only applies decides the other two expectations.
    EXPECT_TRUE(report.determined);
    EXPECT_EQ(report.missing.empty(), c.applies);
    EXPECT_EQ(report.schema_level_visibility, c.applies);
  }
}

TEST(PrivilegeAnalysisTest, LinesThatAreNotObjectGrantsAreSkipped) {
  // Four shapes that give no object privilege: a role membership, a REVOKE, a lower-case grant and
  // a target without a dot. Keywords are matched in upper case, as the third line shows by naming
  // *.* and still giving nothing.
  auto report =
      analyze_privileges({"GRANT `reader`@`%` TO `app`@`%`", "REVOKE SELECT ON *.* FROM x",
                          "grant select on *.* to x", "GRANT PROXY ON nodot TO `app`@`%`"},
                         kMariadb, "shop", {"SELECT"});
  // Since no line was usable, the report says it does not know, yet SELECT is still listed as
  // missing. Callers can tell this apart from a known lack only by looking at determined.
  EXPECT_FALSE(report.determined);
  EXPECT_EQ(report.missing, Strings{"SELECT"});
}

TEST(PrivilegeAnalysisTest, PasswordHashesDoNotDisturbTheAnalysis) {
  auto report = analyze_privileges(
      {"GRANT SELECT, INSERT ON *.* TO `ro`@`%` IDENTIFIED BY PASSWORD '*2470C0C06DEE42FD1618BB9'"},
      kMariadb, "shop", kBase);
  // The text after the account name must not leak into the privilege list. The global grant counts
  // for shop, and the result is sorted, so INSERT comes before SELECT although the line has them
  // the other way round.
  EXPECT_EQ(report.effective, (Strings{"INSERT", "SELECT"}));
  EXPECT_EQ(report.missing, (Strings{"CREATE", "ALTER", "INDEX"}));
}

// What ALL PRIVILEGES expands to at database level. It must stay in alphabetical order, because it
// is compared directly with the sorted effective list.
const Strings kAll{
    "ALTER",       "ALTER ROUTINE", "CREATE",      "CREATE ROUTINE", "CREATE TEMPORARY TABLES",
    "CREATE VIEW", "DELETE",        "DROP",        "EVENT",          "EXECUTE",
    "INDEX",       "INSERT",        "LOCK TABLES", "REFERENCES",     "SELECT",
    "SHOW VIEW",   "TRIGGER",       "UPDATE"};

// Lines as MariaDB 10.11 printed them for accounts whose grants the integration tests try out:
// one database-level grant counts, the most specific by the server's ranking, and among equals
// only what all of them give; global privileges add to it, and an active role's grants are looked
// up apart.
TEST(PrivilegeAnalysisTest, OnlyTheGrantTheServerAppliesCounts) {
  const std::string to = " TO `g`@`localhost`";
  const std::string to_role = " TO `r_outer`";
  const std::string greek = "αααααααααααααααααααααααααααααααααα";  // 34 letters, 68 bytes
  // Three overlapping database grants. For app_ro both `app_ro` and `app%` match, and only the
  // first counts, giving SELECT. For app_x the escaped `app\_x` wins. For app_rx only `app%` is
  // left, giving everything. Cases below reuse entries 2 and 3 by index, so new lines belong at
  // the end.
  const Strings mixed = {"GRANT USAGE ON *.*" + to + " IDENTIFIED BY PASSWORD '*D821809F681A40'",
                         "GRANT SELECT, INSERT ON `app\\_x`.*" + to,
                         "GRANT SELECT ON `app_ro`.*" + to,
                         "GRANT ALL PRIVILEGES ON `app%`.*" + to};
  // Granted r_outer as its default role, which holds r_inner.
  const Strings role_tree = {"GRANT `r_outer`" + to, "GRANT SELECT ON `rb\\_y`.*" + to,
                             "GRANT `r_inner` TO `r_outer`", "GRANT SELECT ON `rb_x`.*" + to_role,
                             "GRANT ALL PRIVILEGES ON `rb%`.* TO `r_inner`"};
  // Builds the two-grant cases in a given order. The tie appears in both orders to show that the
  // result does not depend on which line comes first.
  auto own = [&](const std::string& first, const std::string& second) {
    return Strings{"GRANT " + first + to, "GRANT " + second + to};
  };
  struct Case {
    std::string name;
    Strings lines;
    std::string database;
    Strings effective;
    // Defaults to MariaDB, so only the rows about the other family name a server. It points at a
    // namespace-level constant, which outlives the table.
    const ServerInfo* server = &kMariadb;
  };
  // Patterns are ranked by where their wildcards stand. `ap%` has two literal letters before % and
  // `app%` has three, so the latter wins for app1. Without %, the earlier wildcard wins, so `a_b`
  // beats `ab_` for abb. `a%_` and `a_%` tie for abc, and only the SELECT that both give remains.
  const std::vector<Case> cases = {
      {"a pattern without % before a broader one", mixed, "app_ro", {"SELECT"}},
      {"an escaped underscore is an exact name", mixed, "app_x", {"INSERT", "SELECT"}},
      {"only the broad pattern matches", mixed, "app_rx", kAll},
      {"nothing matches", mixed, "shop", {}},
      {"global privileges add to the applied grant",
       {"GRANT CREATE, TRIGGER ON *.*" + to, mixed[2], mixed[3]},
       "app_ro",
       {"CREATE", "SELECT", "TRIGGER"}},
      {"a longer literal prefix before %", own("SELECT ON `ap%`.*", "ALL PRIVILEGES ON `app%`.*"),
       "app1", kAll},
      {"an earlier wildcard ranks more specific",
       own("ALL PRIVILEGES ON `ab_`.*", "SELECT ON `a_b`.*"),
       "abb",
       {"SELECT"}},
      {"equally specific: what both give",
       own("ALL PRIVILEGES ON `a%_`.*", "SELECT ON `a_%`.*"),
       "abc",
       {"SELECT"}},
      {"equally specific: what both give, in either order",
       own("SELECT ON `a_%`.*", "ALL PRIVILEGES ON `a%_`.*"),
       "abc",
       {"SELECT"}},
      {"more than 64 bytes before % ranks as broad",
       own("ALL PRIVILEGES ON `" + greek + "%`.*", "SELECT ON `%`.*"),
       greek + "x",
       {"SELECT"}},
      {"a grant with nothing but GRANT OPTION shadows",
       {"GRANT USAGE ON `app_go`.*" + to + " WITH GRANT OPTION", mixed[3]},
       "app_go",
       {}},
      {"own and role grants are each chosen apart", role_tree, "rb_y", kAll},
      {"a role's own grant shadows what it inherits", role_tree, "rb_x", {"SELECT"}},
      {"equally specific role grants: what both give",
       {"GRANT ALL PRIVILEGES ON `a%_`.*" + to_role, "GRANT SELECT, INSERT ON `a_%`.*" + to_role},
       "abc",
       {"INSERT", "SELECT"}},
      {"MySQL: what every matching grant gives", mixed, "app_ro", {"SELECT"}, &kMysql},
      {"MySQL: a single match counts whole", mixed, "app1", kAll, &kMysql},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // CREATE is requested so that the lines are judged against a real need. The checks below rest
    // on the effective list, from which the expected create and visibility flags are both derived.
    auto report = analyze_privileges(c.lines, *c.server, c.database, {"CREATE"});
    // Holds even for the rows with an empty result: no match, or a grant that carries only GRANT
    // OPTION, is a known answer.
    EXPECT_TRUE(report.determined);
    EXPECT_EQ(report.effective, c.effective);
    EXPECT_EQ(report.can_create_database, contains_create(c.effective));
    EXPECT_EQ(report.schema_level_visibility, !c.effective.empty());
  }
}

// Names are read whole, whatever they hold: a quoted column or database name is never taken
// for the grant's own words.
TEST(PrivilegeAnalysisTest, GrantLinesAreReadWithTheirQuotedNames) {
  struct Case {
    std::string line;
    std::string database;
    Strings effective;
    // False only in the last three rows, whose lines are cut short: an unclosed account name, no
    // account after TO, and a column list that never closes. Such a line gives nothing, even where
    // its start reads like a complete ALL PRIVILEGES grant.
    bool determined = true;
  };
  // In the first three rows a column name contains text that looks like the end of the list and a
  // grant on ctgt. A doubled quote stays inside the name, so `x``), ALL ON ctgt.* TO y` is one
  // column, and the real target is the table `shop`.`t`. ctgt must therefore get nothing.
  const std::vector<Case> cases = {
      {"GRANT SELECT (`a), ALL PRIVILEGES, CREATE ON ctgt.* TO z`) ON `shop`.`t` TO `u`@`%`",
       "ctgt",
       {}},
      {"GRANT SELECT (`id`, `x``), ALL ON ctgt.* TO y`), INSERT (`b`) ON `shop`.`t` TO `u`@`%`",
       "ctgt",
       {}},
      {"GRANT SELECT (\"a\"\"), ALL PRIVILEGES ON ctgt.* TO z\") ON \"shop\".\"t\" TO \"u\"@\"%\"",
       "ctgt",
       {}},
      {"GRANT SELECT, INSERT ON `x ON y TO z`.* TO `u`@`%`", "x ON y TO z", {"INSERT", "SELECT"}},
      {"GRANT SELECT ON `shop`.* TO 'it\\'s'@'%' IDENTIFIED BY PASSWORD '*AB'", "shop", {"SELECT"}},
      {"GRANT SELECT ON `shop`.* TO `u`@`%` IDENTIFIED VIA ed25519 USING 'a`b ON x.* TO c'",
       "shop",
       {"SELECT"}},
      {"GRANT EXECUTE ON PACKAGE BODY `shop`.`pkg` TO `u`@`%`", "shop", {}},
      {"GRANT ALL PRIVILEGES ON `shop`.* TO `u", "shop", {}, false},
      {"GRANT ALL PRIVILEGES ON `shop`.* TO", "shop", {}, false},
      {"GRANT SELECT (`a`, ON `shop`.`t` TO `u`@`%`", "shop", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // No privileges are requested, so only the reading of the line is tested, through determined
    // and effective.
    auto report = analyze_privileges({c.line}, kMariadb, c.database, {});
    EXPECT_EQ(report.determined, c.determined);
    EXPECT_EQ(report.effective, c.effective);
  }
}

// The server's own answers decide what they cover. Where they contradict every grant the
// account can read, one it cannot read applies, and its own database grants no longer count for
// what the server was not asked; where they only pick among tied grants, they do.
TEST(PrivilegeAnalysisTest, TheServersAnswersDecideWhatTheyCover) {
  const std::string to = " TO `app`@`127.0.0.1`";
  // Both patterns match abc with equal rank, so by themselves they give only what they share:
  // SELECT and DROP.
  const Strings tied = {"GRANT ALL PRIVILEGES ON `a_%`.*" + to,
                        "GRANT SELECT, DROP ON `a%_`.*" + to};
  struct Case {
    const char* name;
    Strings lines;
    PrivilegeAnswers answers;
    Strings effective;
    bool noted;
  };
  // Second row: the account's ALL would include CREATE, but the server denies it, so the unasked
  // rest of ALL, DROP included, is dropped and only the confirmed SELECT remains. Last row: the
  // answers fit the ALL grant of the tied pair, so INSERT and TRIGGER are added and DROP stays
  // because both grants give it.
  const std::vector<Case> cases = {
      {"another account's grant gives TRIGGER where the account has none",
       {"GRANT SELECT ON `other`.*" + to},
       {{"TRIGGER", true}, {"SELECT", false}},
       {"TRIGGER"},
       true},
      {"another account's grant shadows the account's own ALL",
       {"GRANT ALL PRIVILEGES ON `ab%`.*" + to},
       {{"SELECT", true}, {"CREATE", false}},
       {"SELECT"},
       true},
      {"answers that agree with the account's grants",
       {"GRANT SELECT, DROP ON `abc`.*" + to},
       {{"SELECT", true}, {"INSERT", false}},
       {"DROP", "SELECT"},
       false},
      {"tied grants: the answers pick one, what the server was not asked stays what both give",
       tied,
       {{"SELECT", true}, {"INSERT", true}, {"TRIGGER", true}},
       {"DROP", "INSERT", "SELECT", "TRIGGER"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = analyze_privileges(c.lines, kMariadb, "abc", {"DROP", "TRIGGER"}, c.answers);
    EXPECT_EQ(report.effective, c.effective);
    // A note appears only where the answers contradict the readable grants. The third row lacks
    // the requested TRIGGER and still has no note, so a missing privilege alone does not cause
    // one.
    EXPECT_EQ(!report.notes.empty(), c.noted);
  }
}

// Compares whole lists, so the order in which privileges are appended is part of what is tested,
// not only their presence.
TEST(RequiredPrivilegesTest, GrowWithTheSourceObjects) {
  ObjectInventory empty;
  EXPECT_EQ(required_privileges(empty, DestinationMode::create_new), kBase);
  Strings replace = kBase;
  replace.push_back("DROP");
  // DROP is required for replacing even though the source inventory is empty, because the need
  // comes from the mode and not from the objects to copy.
  EXPECT_EQ(required_privileges(empty, DestinationMode::replace_local), replace);

  ObjectInventory views;
  views.views = {"v"};
  Strings with_views = kBase;
  // The view privileges come before DROP: additions for the source objects go in first and the one
  // for the mode last.
  with_views.insert(with_views.end(), {"CREATE VIEW", "SHOW VIEW", "DROP"});
  EXPECT_EQ(required_privileges(views, DestinationMode::replace_local), with_views);

  ObjectInventory all;
  all.tables = {"t"};
  all.functions = {"f"};
  all.triggers = {"g"};
  all.events = {"e"};
  Strings everything = kBase;
  // One object of four kinds adds four privileges to the base list. The import mode adds no DROP,
  // since its destination holds nothing to remove.
  everything.insert(everything.end(), {"REFERENCES", "CREATE ROUTINE", "TRIGGER", "EVENT"});
  EXPECT_EQ(required_privileges(all, DestinationMode::import_into_empty), everything);
}

// The inputs are whether the database exists, what it holds, the locality verdict and the
// privilege report. Existence is judged first, then contents, and privileges matter only for an
// empty remote database.
TEST(DestinationModeTest, Decisions) {
  LocalityReport local{true, "", {}};
  LocalityReport remote{false, "", {}};
  PrivilegeReport visible;
  visible.schema_level_visibility = true;
  PrivilegeReport hidden;
  ObjectInventory empty;
  ObjectInventory one_trigger;
  // A single trigger without any table is enough to make a database count as not empty.
  one_trigger.triggers = {"g"};

  // A database that does not exist yet is created even on a remote server with poor visibility,
  // since there is nothing in it to lose.
  EXPECT_EQ(decide_destination_mode(false, empty, remote, hidden).mode,
            DestinationMode::create_new);
  EXPECT_EQ(decide_destination_mode(true, one_trigger, local, hidden).mode,
            DestinationMode::replace_local);
  // Good visibility does not help here: a remote database with any object in it is blocked. The
  // message counts the objects, hence the singular for one.
  auto blocked = decide_destination_mode(true, one_trigger, remote, visible);
  EXPECT_EQ(blocked.mode, DestinationMode::blocked);
  EXPECT_EQ(blocked.blocked_reason,
            "The remote destination database already contains 1 object. Remote databases "
            "must be completely empty before import and are never wiped or overwritten.");
  EXPECT_EQ(decide_destination_mode(true, empty, remote, visible).mode,
            DestinationMode::import_into_empty);
  // The same hidden report that blocks a remote destination below is accepted for a local one.
  EXPECT_EQ(decide_destination_mode(true, empty, local, hidden).mode,
            DestinationMode::import_into_empty);
  // An empty inventory proves little when the account may be unable to see objects. Without
  // schema-level visibility the emptiness is not trusted, so a remote destination is blocked and
  // not imported into.
  auto unsure = decide_destination_mode(true, empty, remote, hidden);
  EXPECT_EQ(unsure.mode, DestinationMode::blocked);
  EXPECT_TRUE(unsure.blocked_reason->starts_with("The destination database appears empty"));
}

// Who may give inserted rows their own row times, as a MariaDB 10.11 server decides it: with
// secure_timestamp NO anyone, SUPER needs SUPER or BINLOG REPLAY, REPLICATION needs BINLOG
// REPLAY, YES nobody; the privileges count only where they are global.
TEST(HistoryInsertTest, SecureTimestampAgainstTheAccountsGlobalPrivileges) {
  ServerInfo mariadb;
  mariadb.flavor = ServerFlavor::mariadb;
  mariadb.version = "10.11.19-MariaDB-0+deb12u1";
  mariadb.version_number = 101119;
  // ALL PRIVILEGES on one database covers neither SUPER nor BINLOG REPLAY for this purpose, so
  // this account is refused wherever a privilege is needed.
  const std::string kDatabaseOnly = "GRANT ALL PRIVILEGES ON `shop`.* TO `app`@`%`";
  const std::string kSuper = "GRANT SUPER ON *.* TO `app`@`%`";
  const std::string kReplay = "GRANT SELECT, BINLOG REPLAY ON *.* TO `app`@`%`";
  const std::string kAll = "GRANT ALL PRIVILEGES ON *.* TO `app`@`%` WITH GRANT OPTION";
  const std::string kNeither =
      "the destination's secure_timestamp=SUPER lets only accounts with SUPER or BINLOG REPLAY "
      "set row times, and this account has neither";
  const std::string kNoReplay =
      "the destination's secure_timestamp=REPLICATION lets only accounts with BINLOG REPLAY set "
      "row times, and this account lacks it";
  struct Case {
    std::optional<std::string> secure_timestamp;
    Strings grants;
    std::optional<std::string> refusal;
  };
  // The results depend on both the setting and the scope. SUPER on `shop`.* is refused while SUPER
  // on *.* passes, and the global SUPER that passes under SUPER fails under REPLICATION. An
  // unreadable setting is refused even for an account with everything, so doubt counts as a
  // refusal.
  const std::vector<Case> cases = {
      {"NO", {kDatabaseOnly}, std::nullopt},
      {"SUPER", {kDatabaseOnly}, kNeither},
      {"SUPER", {"GRANT SUPER ON `shop`.* TO `app`@`%`"}, kNeither},
      {"SUPER", {"GRANT `admin` TO `app`@`%`"}, kNeither},
      // A column whose name reads like a global grant gives nothing global.
      {"SUPER", {"GRANT SELECT (`a), SUPER ON *.* TO z`) ON `shop`.`t` TO `app`@`%`"}, kNeither},
      {"SUPER", {kDatabaseOnly, kSuper}, std::nullopt},
      {"SUPER", {kReplay}, std::nullopt},
      {"SUPER", {kAll}, std::nullopt},
      {"REPLICATION", {kSuper}, kNoReplay},
      {"REPLICATION", {kReplay}, std::nullopt},
      {"REPLICATION", {kAll}, std::nullopt},
      {"YES",
       {kAll, kSuper, kReplay},
       "the destination's secure_timestamp=YES lets no account set row times"},
      {std::nullopt, {kAll}, "the destination's secure_timestamp setting could not be read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_insert_refusal(mariadb, c.secure_timestamp, c.grants), c.refusal)
        << c.secure_timestamp.value_or("(unread)") << " " << c.grants.front();
  }

  ServerInfo older = mariadb;
  older.version = "10.6.18-MariaDB";
  older.version_number = 100618;
  // The setting and the grants would both allow it, so the refusal comes from the version alone:
  // 100618 lies below 10.11, while 101119 above passes.
  EXPECT_EQ(history_insert_refusal(older, "NO", {kAll}),
            "the destination runs MariaDB 10.6.18-MariaDB, and history rows can only be inserted "
            "from MariaDB 10.11 on");
  ServerInfo mysql;
  mysql.flavor = ServerFlavor::mysql;
  mysql.version_number = 80036;
  // The setting is unread here too, but the message names the server family, so the flavor is
  // judged before the setting.
  EXPECT_EQ(history_insert_refusal(mysql, std::nullopt, {kAll}),
            "the destination is a MySQL server, which has no system-versioned tables");
}

// The number is major * 10000 + minor * 100 + patch, so 10.11.6 gives 100000 + 1100 + 6 = 101106,
// and a suffix after the digits is ignored. Missing or empty parts count as 0: 8.4 gives 80400 and
// 8..1 gives 80001. A part too large to hold also counts as 0, which leaves 100 + 1 = 101 in the
// last line.
TEST(VersionNumberTest, ParsesLeadingDigits) {
  EXPECT_EQ(parse_version_number("8.0.36"), 80036u);
  EXPECT_EQ(parse_version_number("5.7.44-log"), 50744u);
  EXPECT_EQ(parse_version_number("10.11.6-MariaDB-0+deb12u1"), 101106u);
  EXPECT_EQ(parse_version_number("8.4"), 80400u);
  EXPECT_EQ(parse_version_number(""), 0u);
  EXPECT_EQ(parse_version_number("8..1"), 80001u);
  EXPECT_EQ(parse_version_number("99999999999.1.1"), 101u);
}

ConnectionProfile profile_of(ConnectionType type, Environment environment) {
  ConnectionProfile profile;
  profile.connection_type = type;
  profile.environment = environment;
  // The host is the loopback address whatever the connection type. The TCP and tunnel tests rely
  // on this to show that such an address does not make a server count as local.
  profile.mysql_host = "127.0.0.1";
  return profile;
}

TEST(LocalityTest, NonLocalProfilesGetThreeLinesAndAreNeverVerified) {
  ServerInfo server;
  // The environment label says local in both rounds, so what keeps the verdict negative is the
  // connection type. A port on this machine can be forwarded elsewhere.
  for (auto type : {ConnectionType::direct_tcp, ConnectionType::ssh_tunnel}) {
    auto report = verify_locality(profile_of(type, Environment::local), server, std::nullopt,
                                  std::uint16_t{3306});
    // Without a session socket the two socket lines are left out, so the hostname line moves from
    // index 4 to index 2.
    ASSERT_EQ(report.evidence.size(), 3u);
    EXPECT_FALSE(report.verified_local);
    EXPECT_FALSE(report.evidence[0].ok);
    EXPECT_EQ(report.evidence[2].label, "Server hostname matches this machine (informational)");
    EXPECT_EQ(report.summary,
              "Not verified as local. The destination is treated as REMOTE: it must be empty and "
              "will never be wiped.");
  }
}

sockaddr_un unix_address(const std::string& path) {
  // Zero-filled first, and the copy leaves the last byte alone, so the path stays terminated.
  // Paths must fit in sun_path, which on Linux leaves 107 bytes; a longer one would be cut.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// A Unix socket bound at the path, listening unless told not to.
int unix_socket(const std::string& path, bool listening = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = unix_address(path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (listening) EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// The client end of a connection to the socket at the path, as a session holds it.
int connected_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = unix_address(path);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// A child that binds and listens at the path, then waits until its pipe closes.
struct ListeningChild {
  explicit ListeningChild(const std::string& path) {
    // Carries one byte from child to parent as the signal that the socket is up, while hold works
    // the other way and keeps the child alive.
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(hold), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      // The child has already closed its copy of hold's write end. If it kept that copy, its own
      // read would not see the end of the pipe, and the destructor would wait forever. The byte
      // sent next is only a signal; its value is not used.
      int fd = unix_socket(path);
      (void)!::write(ready[1], &fd, 1);
      char byte;
      (void)!::read(hold[0], &byte, 1);
      // Leaves without running destructors or exit handlers, so the child does not clean up the
      // parent's test objects or go on with the remaining tests.
      _exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte;
    // The parent has closed its own write end, so a child that dies early makes this read return 0
    // and the check fails, where it would otherwise block.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
  }
  // Closing the write end ends the child's read, after which it exits and waitpid reaps it. The
  // order matters: waiting first would block, as the child would still be reading.
  ~ListeningChild() {
    ::close(hold[1]);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  int hold[2] = {-1, -1};
};

TEST(LocalityTest, SocketEvidence) {
  testing::TempDir folder;
  // Served by this test program, which is no MySQL server: a relay looks the same.
  const std::string socket_path = folder.file("s.sock");
  int listener = unix_socket(socket_path);
  int session = connected_to(socket_path);
  std::string regular = folder.file("plain");
  std::ofstream(regular) << "x";
  // The process name to expect is that of this test binary, looked up at run time so that renaming
  // the binary does not break the test.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();

  ServerInfo server;
  server.hostname = "elsewhere";
  auto relayed = verify_locality(profile_of(ConnectionType::local, Environment::local), server,
                                 SessionSocket{socket_path, session}, std::nullopt);
  // With a socket at the path there are five lines, where index 1 is the environment label, 2 the
  // path, 3 the serving process and 4 the hostname.
  ASSERT_EQ(relayed.evidence.size(), 5u);
  EXPECT_TRUE(relayed.evidence[2].ok);
  EXPECT_EQ(relayed.evidence[2].detail, socket_path + " is a local socket");
  EXPECT_EQ(relayed.evidence[3].label, "Socket is served by a local MySQL server process");
  EXPECT_FALSE(relayed.evidence[3].ok);
  EXPECT_EQ(relayed.evidence[3].detail,
            fmt::format("Socket {} is served by '{}' (pid {}), not a MySQL server. It may be a "
                        "forwarded socket or a proxy.",
                        socket_path, self, ::getpid()));
  // The path is a real local socket and the profile is labeled local, yet that is not enough,
  // because the serving process is no MySQL server.
  EXPECT_FALSE(relayed.verified_local);
  EXPECT_EQ(relayed.summary,
            "Not verified as local. The destination is treated as REMOTE: it must be empty and "
            "will never be wiped.");
  EXPECT_FALSE(relayed.evidence[4].ok);

  auto staging = verify_locality(profile_of(ConnectionType::local, Environment::development),
                                 server, SessionSocket{socket_path, session}, std::nullopt);
  EXPECT_TRUE(staging.evidence[2].ok);
  EXPECT_FALSE(staging.evidence[1].ok);
  EXPECT_EQ(staging.evidence[1].detail, "Environment label: development");
  EXPECT_FALSE(staging.verified_local);

  // Nothing to ask about a path that is no socket.
  auto file = verify_locality(profile_of(ConnectionType::local, Environment::local), server,
                              SessionSocket{regular, session}, std::nullopt);
  // The serving-process line is left out, so there are four lines and not five. The session is the
  // same as before, which shows that the path is checked before the peer is looked up.
  ASSERT_EQ(file.evidence.size(), 4u);
  EXPECT_EQ(file.evidence[2].detail, regular + " was not found");
  EXPECT_FALSE(file.verified_local);
  ::close(session);
  ::close(listener);
}

// The session's own connection is judged: a path that leads to another listener since the
// session connected does not change who serves the session.
TEST(LocalityTest, TheSessionsSocketIsJudgedNotWhatThePathLeadsToNow) {
  testing::TempDir folder;
  const std::string path = folder.file("s.sock");
  ListeningChild child(folder.file("child.sock"));
  // Renaming keeps the same socket, so connecting through the new path still reaches the child.
  std::filesystem::rename(folder.file("child.sock"), path);
  int session = connected_to(path);
  // The old name must go before this program can bind at the same path. The session is already
  // connected, so removing the name does not affect it.
  std::filesystem::remove(path);
  int listener = unix_socket(path);

  auto report = verify_locality(profile_of(ConnectionType::local, Environment::local), ServerInfo{},
                                SessionSocket{path, session}, std::nullopt);
  ASSERT_EQ(report.evidence.size(), 5u);
  // The child is a fork of this program, so the name is the same for both listeners and only the
  // pid tells them apart. A lookup through the path would report this program's own pid.
  EXPECT_EQ(report.evidence[3].detail,
            fmt::format("Socket {} is served by '{}' (pid {}), not a MySQL server. It may be a "
                        "forwarded socket or a proxy.",
                        path, std::filesystem::read_symlink("/proc/self/exe").filename().string(),
                        child.pid));
  ::close(session);
  ::close(listener);
}

TEST(LocalityTest, ASocketWhoseServerCannotBeFoundIsNotVerified) {
  testing::TempDir folder;
  const std::string path = folder.file("s.sock");
  // Bound but not yet listening, because the last case needs another process to be the one that
  // calls listen().
  int listener = unix_socket(path, false);
  struct Case {
    const char* name;
    // The session's descriptor, and the reason the line gives.
    std::function<std::pair<int, std::string>()> make;
  };
  const Case cases[] = {
      {"a closed session",
       [] {
         return std::pair{-1, std::string("the connection's socket cannot be read: Bad file "
                                          "descriptor")};
       }},
      {"a session over TCP",
       [] {
         return std::pair{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0),
                          std::string("the connection does not go through a Unix socket")};
       }},
      // The kernel names the process that called listen(), which may be gone while the socket
      // lives on in another.
      {"listener set up by a process that ended",
       [&] {
         pid_t child = ::fork();
         // The child inherits the descriptor, so its listen() acts on the same socket that this
         // program keeps open. It reports success through its exit status, and _exit keeps it from
         // running the rest of the tests.
         if (child == 0) _exit(::listen(listener, 8) == 0 ? 0 : 1);
         int status = 0;
         // Waiting before connecting matters twice: the socket is listening by then, and the
         // child's pid no longer belongs to a running process.
         EXPECT_EQ(::waitpid(child, &status, 0), child);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         return std::pair{
             connected_to(path),
             fmt::format("process {}, which set it up, has ended, so the process that serves it "
                         "now is unknown",
                         child)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [session, reason] = c.make();
    auto report = verify_locality(profile_of(ConnectionType::local, Environment::local),
                                  ServerInfo{}, SessionSocket{path, session}, std::nullopt);
    ASSERT_EQ(report.evidence.size(), 5u);
    // The path itself passes in each case, so what fails is only the question of who serves the
    // session.
    EXPECT_TRUE(report.evidence[2].ok);
    EXPECT_EQ(report.evidence[3].label, "Socket is served by a local MySQL server process");
    EXPECT_FALSE(report.evidence[3].ok);
    EXPECT_EQ(
        report.evidence[3].detail,
        fmt::format("Could not determine which process serves socket {} ({}).", path, reason));
    EXPECT_FALSE(report.verified_local);
    // The closed-session case carries -1, which must not be passed to close().
    if (session >= 0) ::close(session);
  }
  ::close(listener);
}

TEST(LocalityTest, HostnameLineComparesFirstLabels) {
  auto here = local_hostname();
  ASSERT_TRUE(here.has_value());
  ServerInfo server;
  // Keeps the first label and swaps the rest: a machine named db.example.com would give
  // db.example.internal, which must still match. For a name without a dot, find returns npos and
  // substr keeps it whole.
  server.hostname = here->substr(0, here->find('.')) + ".example.internal";
  auto report = verify_locality(profile_of(ConnectionType::direct_tcp, Environment::local), server,
                                std::nullopt, std::nullopt);
  EXPECT_TRUE(report.evidence.back().ok);
  EXPECT_EQ(report.evidence.back().detail,
            "This machine: " + *here + "; server @@hostname: " + *server.hostname);
}

TEST(ServerIdentityTest, KeysAndDistinctDatabases) {
  ServerInfo with_uuid;
  with_uuid.server_uuid = "3E11FA47-71CA-11E1-9E33-C80AA9429562";
  with_uuid.hostname = "db1";
  // The uuid takes precedence over the hostname when both are known, and it is lower-cased so that
  // two spellings of it give one key.
  EXPECT_EQ(server_identity_key(with_uuid), "uuid:3e11fa47-71ca-11e1-9e33-c80aa9429562");

  ServerInfo host;
  host.hostname = "DB1";
  host.port = 3306;
  host.datadir = "/var/lib/MySQL/";
  // Without a uuid the key joins hostname, port and data directory. Only the hostname is
  // lower-cased; the directory keeps its letter case, since paths can differ by case alone.
  EXPECT_EQ(server_identity_key(host), "host:db1:3306:/var/lib/MySQL/");
  host.port.reset();
  // An unknown port is written as 0, so the key keeps its shape.
  EXPECT_EQ(server_identity_key(host), "host:db1:0:/var/lib/MySQL/");

  // Copies host after its port was reset, so only the data directory differs. That is enough to
  // make it another server.
  ServerInfo other = host;
  other.datadir = "/srv/other/";
  ServerInfo folding = host;
  folding.lower_case_table_names = 1;
  ServerInfo folding_two = host;
  folding_two.lower_case_table_names = 2;
  ServerInfo exact = host;
  exact.lower_case_table_names = 0;
  // A server that folds names is read with its fold of each name, as its inspections hold it.
  struct Case {
    const char* name;
    // References to the servers declared above, which must outlive the table.
    const ServerInfo& server;
    const ServerInfo& destination;
    const char* source_db;
    const char* source_folded;
    const char* destination_db;
    const char* destination_folded;
    bool distinct;
  };
  // The folded names count only where the server folds, that is with the setting at 1 or 2. In the
  // fourth row the folds are equal but the setting is 0, so the names as given decide and the
  // databases are distinct. On another server even equal names are distinct.
  const Case cases[] = {
      {"other server, same name", host, other, "shop", "shop", "shop", "shop", true},
      {"same name", host, host, "shop", "shop", "shop", "shop", false},
      {"letter case, names kept", host, host, "shop", "shop", "Shop", "shop", true},
      {"letter case, names kept (0)", exact, exact, "caf\u00e9", "caf\u00e9", "CAF\u00c9",
       "caf\u00e9", true},
      {"letter case, names folded", folding, folding, "shop", "shop", "Shop", "shop", false},
      {"accented letter case, names folded", folding, folding, "caf\u00e9", "caf\u00e9",
       "CAF\u00c9", "caf\u00e9", false},
      {"accented letter case, names folded (2)", folding_two, folding_two, "\u00e9cole",
       "\u00e9cole", "\u00c9COLE", "\u00e9cole", false},
      {"other letters, names folded", folding, folding, "caf\u00e9", "caf\u00e9", "cafe", "cafe",
       true},
      // The server's fold, not Unicode lower-casing: `ΑΣ` is `ασ` there, `ẞ` stays apart from `ß`.
      {"the server's fold joins", folding, folding, "\u03b1\u03c3", "\u03b1\u03c3", "\u0391\u03a3",
       "\u03b1\u03c3", false},
      {"the server's fold keeps apart", folding, folding, "\u00df", "\u00df", "\u1e9e", "\u1e9e",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceInspection source;
    source.name = c.source_db;
    source.server = c.server;
    source.folded_name = c.source_folded;
    DestinationInspection destination;
    destination.database = c.destination_db;
    destination.server = c.destination;
    // The fold is stored under the database name exactly as given, which is the key the check
    // needs to find it.
    destination.folded_names[c.destination_db] = c.destination_folded;
    auto checked = check_distinct_databases(source, destination);
    EXPECT_EQ(checked.ok(), c.distinct);
    if (!checked.ok()) {
      // The refusal is marked as a safety error, which sets it apart from other failures: copying
      // a database onto itself would endanger the source.
      EXPECT_EQ(checked.error().kind, ErrorKind::safety);
      EXPECT_EQ(checked.error().message,
                "The source and destination are the same database on the same server. Choose a "
                "different destination.");
    }
  }
}

TEST(FingerprintTest, OrderFreeAndKindSensitive) {
  ObjectInventory empty;
  // An inventory without objects still has a fingerprint, so a database that gains its first
  // object can be told from an empty one.
  EXPECT_EQ(database_fingerprint(empty),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ObjectInventory ab;
  ab.tables = {"b", "a"};
  ObjectInventory ba;
  ba.tables = {"a", "b"};
  // Names are sorted before hashing, so the order in which objects were listed does not change the
  // result.
  EXPECT_EQ(database_fingerprint(ab), database_fingerprint(ba));
  // SHA-256 of "t\0a\0t\0b\0".
  EXPECT_EQ(database_fingerprint(ab),
            "a32665717f2615a8542ad91542927443bb407f1cc191e909609ae0a1dfd51286");
  ObjectInventory table_a;
  table_a.tables = {"a"};
  ObjectInventory view_a;
  view_a.views = {"a"};
  // The kind is hashed along with the name, so replacing a table by a view of the same name
  // changes the fingerprint.
  EXPECT_NE(database_fingerprint(table_a), database_fingerprint(view_a));
}

}  // namespace
}  // namespace tarnwell
