// The destination inspection's privilege verdict against what the server then lets the account
// do: accounts with overlapping database grants, roles and a column whose name reads like a
// grant are inspected, then log in and try each operation a clone needs.
#include "services/clone/clone_inspection.h"
#include "services/mysql/mysql_inspector.h"

#include "mysql_fixture.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

namespace tarnwell {
namespace {

using Strings = std::vector<std::string>;

const Strings kAll{
    "ALTER",       "ALTER ROUTINE", "CREATE",      "CREATE ROUTINE", "CREATE TEMPORARY TABLES",
    "CREATE VIEW", "DELETE",        "DROP",        "EVENT",          "EXECUTE",
    "INDEX",       "INSERT",        "LOCK TABLES", "REFERENCES",     "SELECT",
    "SHOW VIEW",   "TRIGGER",       "UPDATE"};

// One operation of an import, run as the account, and the admin's statement that undoes it.
struct Probe {
  std::string privilege;
  std::string sql;
  std::string undo;
};

std::vector<Probe> probes_in(const std::string& db) {
  const auto q = [&](std::string_view object) { return fmt::format("`{}`.{}", db, object); };
  return {
      {"SELECT", "SELECT * FROM " + q("t"), ""},
      {"INSERT", "INSERT INTO " + q("t") + " VALUES (1)", "DELETE FROM " + q("t")},
      {"CREATE", "CREATE TABLE " + q("made (a INT)"), "DROP TABLE IF EXISTS " + q("made")},
      {"ALTER", "ALTER TABLE " + q("t") + " COMMENT 'probe'", ""},
      {"INDEX", "CREATE INDEX probe_i ON " + q("t (a)"),
       "DROP INDEX IF EXISTS probe_i ON " + q("t")},
      {"DROP", "DROP TABLE " + q("d"), "CREATE TABLE IF NOT EXISTS " + q("d (a INT)")},
      {"CREATE VIEW", "CREATE VIEW " + q("v") + " AS SELECT 1 AS one",
       "DROP VIEW IF EXISTS " + q("v")},
      {"CREATE ROUTINE", "CREATE PROCEDURE " + q("p() BEGIN END"),
       "DROP PROCEDURE IF EXISTS " + q("p")},
      {"TRIGGER",
       "CREATE TRIGGER " + q("g") + " BEFORE INSERT ON " + q("t") + " FOR EACH ROW SET @x = 1",
       "DROP TRIGGER IF EXISTS " + q("g")},
      {"EVENT",
       "CREATE EVENT " + q("e") +
           " ON SCHEDULE AT CURRENT_TIMESTAMP + INTERVAL 1 DAY DISABLE DO SET @x = 1",
       "DROP EVENT IF EXISTS " + q("e")},
  };
}

// A refusal by the server's privilege checks, as opposed to a probe that is itself broken.
bool access_denied(const AppError& error) {
  static const std::regex kDenied("^MySQL error (1044|1142|1227|1370) ");
  return std::regex_search(error.message, kDenied);
}

bool allowed(MysqlSession& session, const std::string& sql) {
  auto status = session.execute(sql);
  if (status.ok()) return true;
  EXPECT_TRUE(access_denied(status.error())) << sql << ": " << status.error().message;
  return false;
}

// The privileges the plan asks the server about, whose answer must be exactly the server's; the
// others it reads from the account's grants alone.
const Strings kAsked{"ALTER", "CREATE", "CREATE VIEW", "EVENT",
                     "INDEX", "INSERT", "SELECT",      "TRIGGER"};

bool is_asked(const std::string& privilege) {
  return std::find(kAsked.begin(), kAsked.end(), privilege) != kAsked.end();
}

struct Target {
  std::string database;
  // What the server showed it gives, and the plan must say; unchecked where grants tie or one the
  // account cannot read may apply.
  Strings effective;
  // Two grants of equal rank match: the server applies the one it keeps first, in an order of its
  // own that moves with every grant made on the server, so of what the plan cannot ask, it
  // promises only what both give and the server may allow more.
  bool tied = false;
  // A grant the account cannot read (an anonymous account's) may apply: of what the plan cannot
  // ask, it promises only what the account's other grants give.
  bool unreadable = false;
};

struct Account {
  std::string name;
  Strings setup;  // run by the admin after the account is made; {0} is the account
  std::vector<Target> targets;
};

ProfileEndpoint endpoint_as(const MysqlTarget& server, const std::string& user) {
  ProfileEndpoint endpoint;
  endpoint.target = server;
  endpoint.target.user = user;
  endpoint.target.password.reset();
  endpoint.profile.id = "p-grants";
  endpoint.profile.name = "Grants";
  endpoint.profile.connection_type = ConnectionType::direct_tcp;
  endpoint.profile.environment = Environment::development;
  endpoint.profile.mysql_host = endpoint.target.host;
  endpoint.profile.mysql_port = endpoint.target.port;
  endpoint.profile.mysql_username = user;
  return endpoint;
}

// Makes each account on the server (cleanup first undoes what its setup made), inspects each
// target as it, then tries every probe as it: the inspection must promise exactly what the
// server then allows, and what the server showed it allows.
void expect_plan_agrees_with_server(const MysqlTarget& server, const std::string& account,
                                    const std::vector<Account>& accounts, const Strings& cleanup) {
  auto connected = connect_mysql(server);
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  MysqlSession& admin = *connected;
  ObjectInventory source;
  source.tables = {"t"};
  source.views = {"v"};
  source.procedures = {"p"};
  source.triggers = {"g"};
  source.events = {"e"};
  const auto reset = [&] {
    testing::run_sql(admin, cleanup);
    testing::run_sql(admin, {fmt::format("DROP USER IF EXISTS '{}'@'127.0.0.1'", account)});
  };
  for (const auto& a : accounts) {
    SCOPED_TRACE(a.name);
    reset();
    testing::run_sql(admin, {fmt::format("CREATE USER '{}'@'127.0.0.1'", account)});
    for (const auto& statement : a.setup) {
      testing::run_sql(admin, {fmt::format(fmt::runtime(statement), account)});
    }
    auto session = connect_mysql(endpoint_as(server, account).target);
    ASSERT_TRUE(session.ok()) << session.error().message;
    for (const auto& target : a.targets) {
      const std::string& db = target.database;
      SCOPED_TRACE(db);
      testing::run_sql(admin, {fmt::format("DROP DATABASE IF EXISTS `{}`", db)});
      auto fresh = inspect_destination(endpoint_as(server, account), db, &source);
      ASSERT_TRUE(fresh.ok()) << fresh.error().message;
      ASSERT_TRUE(fresh->privileges.determined);
      EXPECT_EQ(fresh->mode, DestinationMode::create_new);
      const bool known = !target.tied && !target.unreadable;
      if (known) EXPECT_EQ(fresh->privileges.effective, target.effective);
      // What the plan promises the server allows; where it could not ask and grants tie or
      // one it cannot read may apply, the server may allow more.
      const auto expect_promise = [&](const std::string& privilege, bool promised,
                                      const std::string& sql) {
        const bool given = allowed(*session, sql);
        if (promised || is_asked(privilege) || known) {
          EXPECT_EQ(promised, given) << sql;
        }
      };
      expect_promise("CREATE", fresh->privileges.can_create_database,
                     fmt::format("CREATE DATABASE `{}`", db));

      testing::run_sql(admin, {fmt::format("DROP DATABASE IF EXISTS `{}`", db),
                               fmt::format("CREATE DATABASE `{}`", db),
                               fmt::format("CREATE TABLE `{}`.t (a INT)", db),
                               fmt::format("CREATE TABLE `{}`.d (a INT)", db)});
      auto existing = inspect_destination(endpoint_as(server, account), db, &source);
      ASSERT_TRUE(existing.ok()) << existing.error().message;
      const PrivilegeReport& verdict = existing->privileges;
      if (known) EXPECT_EQ(verdict.effective, target.effective);
      for (const auto& probe : probes_in(db)) {
        const bool promised = std::find(verdict.effective.begin(), verdict.effective.end(),
                                        probe.privilege) != verdict.effective.end();
        expect_promise(probe.privilege, promised, probe.sql);
        if (!probe.undo.empty()) testing::run_sql(admin, {probe.undo});
      }
      testing::run_sql(admin, {fmt::format("DROP DATABASE IF EXISTS `{}`", db)});
    }
  }
  reset();
}

TEST(GrantResolutionTest, ThePlanPromisesWhatTheServerThenAllows) {
  TW_REQUIRE_MARIADB();
  const std::string p = fmt::format("tg{}x", ::getpid());
  const std::string account = "tw_gr" + std::to_string(::getpid());
  const std::string trap_column = fmt::format("a), ALL PRIVILEGES, CREATE ON {}ctgt.* TO z", p);
  std::string greek;
  for (int i = 0; i < 33; ++i) greek += "α";  // 66 bytes before the %
  const std::string role_in = "tw_grin" + std::to_string(::getpid());
  const std::string role_out = "tw_grout" + std::to_string(::getpid());
  const std::string role_idle = "tw_gridle" + std::to_string(::getpid());
  const std::string role_pub = "tw_grpub" + std::to_string(::getpid());
  const std::string public_pattern = "`" + p + "x%`.*";
  const std::string to = " TO '{0}'@'127.0.0.1'";
  const std::vector<Account> accounts = {
      {"a broad pattern, a narrower one, an exact name and a column named like a grant",
       {"GRANT ALL ON `" + p + "app%`.*" + to, "GRANT SELECT ON `" + p + "app_ro`.*" + to,
        "GRANT SELECT, INSERT, CREATE ON `" + p + "app\\_x`.*" + to,
        fmt::format("CREATE DATABASE `{}cols`", p),
        fmt::format("CREATE TABLE `{}cols`.t (`{}` INT)", p, trap_column),
        fmt::format("GRANT SELECT (`{}`) ON `{}cols`.t", trap_column, p) + to},
       {{p + "app_ro", {"SELECT"}},
        {p + "app_x", {"CREATE", "INSERT", "SELECT"}},
        {p + "app1", kAll},
        {p + "ctgt", {}}}},
      {"ap% against app% against app\\_ro",
       {"GRANT SELECT ON `" + p + "ap%`.*" + to, "GRANT ALL ON `" + p + "app%`.*" + to,
        "GRANT SELECT, INSERT ON `" + p + "app\\_ro`.*" + to},
       {{p + "apz", {"SELECT"}}, {p + "app1", kAll}, {p + "app_ro", {"INSERT", "SELECT"}}}},
      {"patterns of equal rank, an earlier wildcard, a grant option alone, bytes against _",
       {"GRANT ALL ON `" + p + "a_%`.*" + to, "GRANT SELECT ON `" + p + "a%_`.*" + to,
        "GRANT SELECT ON `" + p + "b_%`.*" + to, "GRANT ALL ON `" + p + "b%_`.*" + to,
        "GRANT ALL ON `" + p + "cd_`.*" + to, "GRANT SELECT ON `" + p + "c_d`.*" + to,
        "GRANT ALL ON `" + p + "go%`.*" + to,
        "GRANT SELECT ON `" + p + "go1`.*" + to + " WITH GRANT OPTION",
        "REVOKE SELECT ON `" + p + "go1`.* FROM '{0}'@'127.0.0.1'",
        "GRANT SELECT ON `" + p + "caf_`.*" + to, "GRANT ALL ON `" + p + "caf__`.*" + to},
       {{p + "abc", {}, true},
        {p + "bcd", {}, true},
        {p + "cdd", {"SELECT"}},
        {p + "go1", {}},
        {p + "go2", kAll},
        {p + "cafe", {"SELECT"}},
        {p + "café", kAll}}},
      {"a default role holding another role, and a role that is not active",
       {"CREATE ROLE " + role_in, "CREATE ROLE " + role_out, "CREATE ROLE " + role_idle,
        "GRANT ALL ON `" + p + "rb%`.* TO " + role_in,
        "GRANT SELECT ON `" + p + "rb_x`.* TO " + role_out, "GRANT " + role_in + " TO " + role_out,
        "GRANT ALL ON `" + p + "idle%`.* TO " + role_idle, "GRANT " + role_out + to,
        "GRANT " + role_idle + to, "SET DEFAULT ROLE " + role_out + " FOR '{0}'@'127.0.0.1'",
        "GRANT SELECT ON `" + p + "rb\\_y`.*" + to},
       {{p + "rb_x", {"SELECT"}}, {p + "rb_y", kAll}, {p + "rbz", kAll}, {p + "idle1", {}}}},
      {"a default role and PUBLIC, each looked up apart",
       {"CREATE ROLE " + role_pub, "GRANT SELECT ON `" + p + "x1`.* TO " + role_pub,
        "GRANT " + role_pub + to, "SET DEFAULT ROLE " + role_pub + " FOR '{0}'@'127.0.0.1'",
        "GRANT ALL ON " + public_pattern + " TO PUBLIC"},
       {{p + "x1", kAll}, {p + "y1", {}}}},
      {"more bytes before % than a name may have characters",
       {"GRANT SELECT ON `" + p + "%`.*" + to, "GRANT ALL ON `" + p + greek + "%`.*" + to},
       {{p + greek + "x", {"SELECT"}}, {p + "zz", {"SELECT"}}}},
  };
  expect_plan_agrees_with_server(
      testing::mariadb_tcp_target(), account, accounts,
      {"DROP ROLE IF EXISTS " + role_in, "DROP ROLE IF EXISTS " + role_out,
       "DROP ROLE IF EXISTS " + role_idle, "DROP ROLE IF EXISTS " + role_pub,
       // Granted first so that the revoke has a grant to take back.
       "GRANT SELECT ON " + public_pattern + " TO PUBLIC",
       "REVOKE ALL ON " + public_pattern + " FROM PUBLIC",
       fmt::format("DROP DATABASE IF EXISTS `{}cols`", p)});
}

// A generated table of grant sets, each checked against what the account can then do: the
// account's own database grants (none, an exact name, a narrow or a wide pattern, two tied
// patterns, a wide pattern with a narrower one inside it), an anonymous account's (none, or
// from any host, from the account's own subnet or its very host, on an exact name or a pattern)
// and, in turn, nothing more, a default role's or PUBLIC's. The server takes one database grant
// among the account's own and the anonymous ones, the most specific by host, then database,
// then user; the role's and PUBLIC's it adds.
TEST(GrantResolutionTest, AGeneratedTableOfGrantSetsGivesWhatTheServerAllows) {
  TW_REQUIRE_MARIADB();
  const std::string p = fmt::format("tg{}g", ::getpid());
  const std::string account = "tw_grg" + std::to_string(::getpid());
  const std::string role = "tw_grgr" + std::to_string(::getpid());
  const std::string db = p + "_a_g2";
  const std::string exact = "`" + p + "\\_a\\_g2`.*";
  const std::string narrow = "`" + p + "\\_a\\_%`.*";
  const std::string wide = "`" + p + "%`.*";
  const std::string to = " TO '{0}'@'127.0.0.1'";
  const auto all_but_trigger = [&](const std::string& on) {
    return Strings{"GRANT ALL ON " + on + to,
                   "REVOKE TRIGGER ON " + on + " FROM '{0}'@'127.0.0.1'"};
  };
  struct Part {
    std::string name;
    Strings setup;
    bool tied = false;
  };
  const auto joined = [](Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Part> own = {
      {"no own grant", {}},
      {"own ALL but TRIGGER on the exact name", all_but_trigger(exact)},
      {"own ALL but TRIGGER on a wide pattern", all_but_trigger(wide)},
      {"own SELECT on a narrow pattern", {"GRANT SELECT ON " + narrow + to}},
      {"own ALL but TRIGGER and SELECT on tied patterns",
       joined(all_but_trigger("`" + p + "\\_a_%`.*"), {"GRANT SELECT ON `" + p + "\\_a%_`.*" + to}),
       true},
      {"own ALL but TRIGGER on a wide pattern and SELECT on a narrower one inside it",
       joined(all_but_trigger(wide), {"GRANT SELECT ON " + narrow + to})},
  };
  // The anonymous accounts carry a password nobody knows, so that no login falls to them.
  const auto anonymous = [&](const std::string& host, const std::string& grant) {
    return Strings{
        fmt::format("CREATE USER ''@'{}' IDENTIFIED BY 'Anon-{}-unknown!'", host, ::getpid()),
        fmt::format("GRANT {} TO ''@'{}'", grant, host)};
  };
  const std::vector<Part> anonymous_grants = {
      {"no anonymous grant", {}},
      {"anonymous TRIGGER from any host on the exact name", anonymous("%", "TRIGGER ON " + exact)},
      {"anonymous ALL from any host on a wide pattern", anonymous("%", "ALL ON " + wide)},
      {"anonymous TRIGGER from the subnet on a narrow pattern",
       anonymous("127.0.0.%", "TRIGGER ON " + narrow)},
      {"anonymous TRIGGER from the account's host on the exact name",
       anonymous("127.0.0.1", "TRIGGER ON " + exact)},
      {"anonymous ALL from the account's host on a wide pattern",
       anonymous("127.0.0.1", "ALL ON " + wide)},
  };
  const std::vector<Part> more = {
      {"nothing more", {}},
      {"a default role's SELECT and INSERT on a narrow pattern",
       {"CREATE ROLE " + role, "GRANT SELECT, INSERT ON " + narrow + " TO " + role,
        "GRANT " + role + to, "SET DEFAULT ROLE " + role + " FOR '{0}'@'127.0.0.1'"}},
      {"PUBLIC's TRIGGER and EVENT on the exact name",
       {"GRANT TRIGGER, EVENT ON " + exact + " TO PUBLIC"}},
  };
  std::vector<Account> accounts;
  for (std::size_t o = 0; o < own.size(); ++o) {
    for (std::size_t a = 0; a < anonymous_grants.size(); ++a) {
      const Part& extra = more[(o + a) % more.size()];
      Account case_of{own[o].name + "; " + anonymous_grants[a].name + "; " + extra.name,
                      joined(joined(own[o].setup, anonymous_grants[a].setup), extra.setup),
                      {{db, {}, own[o].tied, !anonymous_grants[a].setup.empty()}}};
      accounts.push_back(std::move(case_of));
    }
  }
  // The account's own grant and PUBLIC's on the same name, each looked up apart.
  accounts.push_back({"own ALL but TRIGGER and PUBLIC's TRIGGER and EVENT on the exact name",
                      joined(own[1].setup, more[2].setup),
                      {{db, {}}}});
  // Where nothing unreadable or tied is in play, the table also names what the server gives
  // (the account's own ALL less TRIGGER lists DELETE HISTORY apart).
  Strings all_but = kAll;
  std::erase(all_but, "TRIGGER");
  all_but.push_back("DELETE HISTORY");
  std::sort(all_but.begin(), all_but.end());
  Strings everything = all_but;
  everything.push_back("TRIGGER");
  std::sort(everything.begin(), everything.end());
  const std::size_t rows = anonymous_grants.size();
  accounts[0].targets[0].effective = {};
  accounts[1 * rows].targets[0].effective = all_but;     // and the role's, which adds nothing
  accounts[2 * rows].targets[0].effective = everything;  // PUBLIC adds TRIGGER
  accounts[3 * rows].targets[0].effective = {"SELECT"};
  accounts[5 * rows].targets[0].effective = {"EVENT", "SELECT", "TRIGGER"};
  accounts.back().targets[0].effective = everything;
  expect_plan_agrees_with_server(
      testing::mariadb_tcp_target(), account, accounts,
      {"DROP ROLE IF EXISTS " + role, "DROP USER IF EXISTS ''@'%'",
       "DROP USER IF EXISTS ''@'127.0.0.%'", "DROP USER IF EXISTS ''@'127.0.0.1'",
       // Granted first so that the revoke has a grant to take back.
       "GRANT SELECT ON " + exact + " TO PUBLIC", "REVOKE ALL ON " + exact + " FROM PUBLIC"});
}

// The server's database lookup weighs every account's grants that match the login, an anonymous
// account's too, which this account cannot read. It ranks them by host, then database, then
// user: an anonymous grant from the account's own host on a narrower pattern wins over the
// account's own, and CREATE is denied; one from any host ('%') ranks after the account's own.
TEST(GrantResolutionTest, AnAnonymousAccountsGrantShadowsTheAccountsOwn) {
  TW_REQUIRE_MARIADB();
  const MysqlTarget server = testing::mariadb_tcp_target();
  auto connected = connect_mysql(server);
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  MysqlSession& admin = *connected;
  const std::string p = fmt::format("tg{}a", ::getpid());
  const std::string account = "tw_gra" + std::to_string(::getpid());
  const std::string shadowed = p + "_anon";
  const std::string wide = p + "_wide";
  const std::string open = p + "open";
  // The anonymous accounts carry a password nobody knows, so that no login falls to them.
  const std::string anonymous = "''@'127.0.0.1'";
  const std::string anonymous_anywhere = "''@'%'";
  const Strings cleanup = {fmt::format("DROP USER IF EXISTS '{}'@'127.0.0.1'", account),
                           "DROP USER IF EXISTS " + anonymous,
                           "DROP USER IF EXISTS " + anonymous_anywhere,
                           fmt::format("DROP DATABASE IF EXISTS `{}`", shadowed),
                           fmt::format("DROP DATABASE IF EXISTS `{}`", wide),
                           fmt::format("DROP DATABASE IF EXISTS `{}`", open)};
  testing::run_sql(admin, cleanup);
  testing::run_sql(
      admin, {fmt::format("CREATE USER {} IDENTIFIED BY 'Anon-{}-unknown!'", anonymous, ::getpid()),
              fmt::format("GRANT SELECT ON `{}\\_anon`.* TO {}", p, anonymous),
              fmt::format("CREATE USER {} IDENTIFIED BY 'Anon-{}-unknown!'", anonymous_anywhere,
                          ::getpid()),
              fmt::format("GRANT SELECT ON `{}\\_wide`.* TO {}", p, anonymous_anywhere),
              fmt::format("CREATE USER '{}'@'127.0.0.1'", account),
              fmt::format("GRANT ALL ON `{}%`.* TO '{}'@'127.0.0.1'", p, account)});
  auto session = connect_mysql(endpoint_as(server, account).target);
  ASSERT_TRUE(session.ok()) << session.error().message;
  ObjectInventory source;
  source.tables = {"t"};
  for (const auto& [db, creates] :
       {std::pair{shadowed, false}, std::pair{wide, true}, std::pair{open, true}}) {
    SCOPED_TRACE(db);
    auto inspection = inspect_destination(endpoint_as(server, account), db, &source);
    ASSERT_TRUE(inspection.ok()) << inspection.error().message;
    const PrivilegeReport& verdict = inspection->privileges;
    const bool create_missing = std::find(verdict.missing.begin(), verdict.missing.end(),
                                          "CREATE") != verdict.missing.end();
    EXPECT_EQ(create_missing, !creates);
    EXPECT_EQ(verdict.can_create_database, creates);
    EXPECT_EQ(allowed(*session, fmt::format("CREATE DATABASE `{}`", db)), creates);
  }
  testing::run_sql(admin, cleanup);
}

// A server that stores names lower-cased folds the target before it looks up the grants.
TEST(GrantResolutionTest, AFoldingServerMatchesTheFoldedName) {
  TW_REQUIRE_MARIADB();
  TW_REQUIRE_SERVICES("MariaDB with lower_case_table_names=1", "MARIADB_LOWER_HOST",
                      "MARIADB_LOWER_PORT");
  MysqlTarget lower = testing::mariadb_tcp_target();
  lower.host = testing::service("MARIADB_LOWER_HOST");
  lower.port = static_cast<std::uint16_t>(std::stoi(testing::service("MARIADB_LOWER_PORT")));
  const std::string p = fmt::format("tg{}x", ::getpid());
  const std::string to = " TO '{0}'@'127.0.0.1'";
  expect_plan_agrees_with_server(
      lower, "tw_grl" + std::to_string(::getpid()),
      {{"a broad pattern and a narrower one, targets in upper case",
        {"GRANT ALL ON `" + p + "app%`.*" + to, "GRANT SELECT ON `" + p + "app_ro`.*" + to},
        {{fmt::format("TG{}XAPP1", ::getpid()), kAll}, {p + "App_Ro", {"SELECT"}}}}},
      {});
}

// The server adds what PUBLIC is given on a database to what the account's own grants give there,
// whichever of the two is the narrower.
TEST(GrantResolutionTest, TheAccountsOwnGrantAndPublicsAddUp) {
  TW_REQUIRE_MARIADB();
  const std::string p = fmt::format("tg{}p", ::getpid());
  const std::string to = " TO '{0}'@'127.0.0.1'";
  const std::string public_exact = "`" + p + "own1`.*";
  const std::string public_pattern = "`" + p + "pub%`.*";
  expect_plan_agrees_with_server(
      testing::mariadb_tcp_target(), "tw_grp" + std::to_string(::getpid()),
      {{"a pattern of the account's own and PUBLIC's exact name; the other way round",
        {"GRANT SELECT ON `" + p + "own%`.*" + to,
         "GRANT INSERT, CREATE ON " + public_exact + " TO PUBLIC",
         "GRANT SELECT ON `" + p + "pub1`.*" + to, "GRANT ALL ON " + public_pattern + " TO PUBLIC"},
        {{p + "own1", {"CREATE", "INSERT", "SELECT"}},
         {p + "own2", {"SELECT"}},
         {p + "pub1", kAll},
         {p + "pub2", kAll}}}},
      {"GRANT SELECT ON " + public_exact + " TO PUBLIC",
       "REVOKE ALL ON " + public_exact + " FROM PUBLIC",
       "GRANT SELECT ON " + public_pattern + " TO PUBLIC",
       "REVOKE ALL ON " + public_pattern + " FROM PUBLIC"});
}

}  // namespace
}  // namespace tarnwell
