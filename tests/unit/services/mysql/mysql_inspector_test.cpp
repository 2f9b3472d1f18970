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

#include "test_env.h"

namespace tarnwell {
namespace {

using Strings = std::vector<std::string>;

const Strings kBase{"SELECT", "INSERT", "CREATE", "ALTER", "INDEX"};

TEST(PrivilegeAnalysisTest, SchemaLevelAllPrivileges) {
  auto report = analyze_privileges(
      {"GRANT USAGE ON *.* TO `app`@`%`", "GRANT ALL PRIVILEGES ON `shop`.* TO `app`@`%`"}, "shop",
      kBase);
  EXPECT_TRUE(report.determined);
  EXPECT_EQ(report.effective.size(), 18u);
  EXPECT_TRUE(std::is_sorted(report.effective.begin(), report.effective.end()));
  EXPECT_EQ(report.effective.front(), "ALTER");
  EXPECT_TRUE(report.missing.empty());
  EXPECT_TRUE(report.schema_level_visibility);
  EXPECT_TRUE(report.can_create_database);
  EXPECT_TRUE(report.notes.empty());
}

TEST(PrivilegeAnalysisTest, UsageOnlyMissesEverything) {
  auto report = analyze_privileges({"GRANT USAGE ON *.* TO `app`@`%`"}, "shop", kBase);
  EXPECT_TRUE(report.determined);
  EXPECT_TRUE(report.effective.empty());
  EXPECT_EQ(report.missing, kBase);
  EXPECT_FALSE(report.schema_level_visibility);
  EXPECT_FALSE(report.can_create_database);
}

TEST(PrivilegeAnalysisTest, TableLevelGrantsAreNotCountedAndNoted) {
  auto report =
      analyze_privileges({"GRANT SELECT (`a`, `b`), UPDATE (`c`) ON `shop`.`t` TO `app`@`%`",
                          "GRANT SELECT, INSERT ON TABLE `shop`.`orders` TO `app`@`%`"},
                         "shop", {"SELECT"});
  EXPECT_TRUE(report.determined);
  EXPECT_TRUE(report.effective.empty());
  EXPECT_EQ(report.missing, Strings{"SELECT"});
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_EQ(report.notes[0],
            "The account only has table-level privileges on this database, so some objects may "
            "be invisible.");
}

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
    auto report = analyze_privileges({c.grant}, c.database, {"SELECT"});
    EXPECT_TRUE(report.determined);
    EXPECT_EQ(report.missing.empty(), c.applies);
    EXPECT_EQ(report.schema_level_visibility, c.applies);
  }
}

TEST(PrivilegeAnalysisTest, LinesThatAreNotObjectGrantsAreSkipped) {
  auto report =
      analyze_privileges({"GRANT `reader`@`%` TO `app`@`%`", "REVOKE SELECT ON *.* FROM x",
                          "grant select on *.* to x", "GRANT PROXY ON nodot TO `app`@`%`"},
                         "shop", {"SELECT"});
  EXPECT_FALSE(report.determined);
  EXPECT_EQ(report.missing, Strings{"SELECT"});
}

TEST(PrivilegeAnalysisTest, PasswordHashesDoNotDisturbTheAnalysis) {
  auto report = analyze_privileges(
      {"GRANT SELECT, INSERT ON *.* TO `ro`@`%` IDENTIFIED BY PASSWORD '*2470C0C06DEE42FD1618BB9'"},
      "shop", kBase);
  EXPECT_EQ(report.effective, (Strings{"INSERT", "SELECT"}));
  EXPECT_EQ(report.missing, (Strings{"CREATE", "ALTER", "INDEX"}));
}

TEST(RequiredPrivilegesTest, GrowWithTheSourceObjects) {
  ObjectInventory empty;
  EXPECT_EQ(required_privileges(empty, DestinationMode::create_new), kBase);
  Strings replace = kBase;
  replace.push_back("DROP");
  EXPECT_EQ(required_privileges(empty, DestinationMode::replace_local), replace);

  ObjectInventory views;
  views.views = {"v"};
  Strings with_views = kBase;
  with_views.insert(with_views.end(), {"CREATE VIEW", "SHOW VIEW", "DROP"});
  EXPECT_EQ(required_privileges(views, DestinationMode::replace_local), with_views);

  ObjectInventory all;
  all.tables = {"t"};
  all.functions = {"f"};
  all.triggers = {"g"};
  all.events = {"e"};
  Strings everything = kBase;
  everything.insert(everything.end(), {"REFERENCES", "CREATE ROUTINE", "TRIGGER", "EVENT"});
  EXPECT_EQ(required_privileges(all, DestinationMode::import_into_empty), everything);
}

TEST(DestinationModeTest, Decisions) {
  LocalityReport local{true, "", {}};
  LocalityReport remote{false, "", {}};
  PrivilegeReport visible;
  visible.schema_level_visibility = true;
  PrivilegeReport hidden;
  ObjectInventory empty;
  ObjectInventory one_trigger;
  one_trigger.triggers = {"g"};

  EXPECT_EQ(decide_destination_mode(false, empty, remote, hidden).mode,
            DestinationMode::create_new);
  EXPECT_EQ(decide_destination_mode(true, one_trigger, local, hidden).mode,
            DestinationMode::replace_local);
  auto blocked = decide_destination_mode(true, one_trigger, remote, visible);
  EXPECT_EQ(blocked.mode, DestinationMode::blocked);
  EXPECT_EQ(blocked.blocked_reason,
            "The remote destination database already contains 1 object(s). Remote databases "
            "must be completely empty before import and are never wiped or overwritten.");
  EXPECT_EQ(decide_destination_mode(true, empty, remote, visible).mode,
            DestinationMode::import_into_empty);
  EXPECT_EQ(decide_destination_mode(true, empty, local, hidden).mode,
            DestinationMode::import_into_empty);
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
  const std::vector<Case> cases = {
      {"NO", {kDatabaseOnly}, std::nullopt},
      {"SUPER", {kDatabaseOnly}, kNeither},
      {"SUPER", {"GRANT SUPER ON `shop`.* TO `app`@`%`"}, kNeither},
      {"SUPER", {"GRANT `admin` TO `app`@`%`"}, kNeither},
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
  EXPECT_EQ(history_insert_refusal(older, "NO", {kAll}),
            "the destination runs MariaDB 10.6.18-MariaDB, and history rows can only be inserted "
            "from MariaDB 10.11 on");
  ServerInfo mysql;
  mysql.flavor = ServerFlavor::mysql;
  mysql.version_number = 80036;
  EXPECT_EQ(history_insert_refusal(mysql, std::nullopt, {kAll}),
            "the destination is a MySQL server, which has no system-versioned tables");
}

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
  profile.mysql_host = "127.0.0.1";
  return profile;
}

TEST(LocalityTest, NonLocalProfilesGetThreeLinesAndAreNeverVerified) {
  ServerInfo server;
  for (auto type : {ConnectionType::direct_tcp, ConnectionType::ssh_tunnel}) {
    auto report = verify_locality(profile_of(type, Environment::local), server, std::nullopt,
                                  std::uint16_t{3306});
    ASSERT_EQ(report.evidence.size(), 3u);
    EXPECT_FALSE(report.verified_local);
    EXPECT_FALSE(report.evidence[0].ok);
    EXPECT_EQ(report.evidence[2].label, "Server hostname matches this machine (informational)");
    EXPECT_EQ(report.summary,
              "Not verified as local. The destination is treated as REMOTE: it must be empty and "
              "will never be wiped.");
  }
}

// A Unix socket bound at the path, listening with that queue length unless it is negative.
int unix_socket(const std::string& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (backlog >= 0) EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

TEST(LocalityTest, SocketEvidence) {
  testing::TempDir folder;
  // Served by this test program, which is no MySQL server: a relay looks the same.
  const std::string socket_path = folder.file("s.sock");
  int fd = unix_socket(socket_path, 8);
  std::string regular = folder.file("plain");
  std::ofstream(regular) << "x";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();

  ServerInfo server;
  server.hostname = "elsewhere";
  auto relayed = verify_locality(profile_of(ConnectionType::local, Environment::local), server,
                                 socket_path, std::nullopt);
  ASSERT_EQ(relayed.evidence.size(), 5u);
  EXPECT_TRUE(relayed.evidence[2].ok);
  EXPECT_EQ(relayed.evidence[2].detail, socket_path + " is a local socket");
  EXPECT_EQ(relayed.evidence[3].label, "Socket is served by a local MySQL server process");
  EXPECT_FALSE(relayed.evidence[3].ok);
  EXPECT_EQ(relayed.evidence[3].detail,
            fmt::format("Socket {} is served by '{}' (pid {}), not a MySQL server. It may be a "
                        "forwarded socket or a proxy.",
                        socket_path, self, ::getpid()));
  EXPECT_FALSE(relayed.verified_local);
  EXPECT_EQ(relayed.summary,
            "Not verified as local. The destination is treated as REMOTE: it must be empty and "
            "will never be wiped.");
  EXPECT_FALSE(relayed.evidence[4].ok);

  auto staging = verify_locality(profile_of(ConnectionType::local, Environment::development),
                                 server, socket_path, std::nullopt);
  EXPECT_TRUE(staging.evidence[2].ok);
  EXPECT_FALSE(staging.evidence[1].ok);
  EXPECT_EQ(staging.evidence[1].detail, "Environment label: development");
  EXPECT_FALSE(staging.verified_local);

  // Nothing to ask about a path that is no socket.
  auto file = verify_locality(profile_of(ConnectionType::local, Environment::local), server,
                              regular, std::nullopt);
  ASSERT_EQ(file.evidence.size(), 4u);
  EXPECT_EQ(file.evidence[2].detail, regular + " was not found");
  EXPECT_FALSE(file.verified_local);
  ::close(fd);
}

TEST(LocalityTest, ASocketWhoseServerCannotBeFoundIsNotVerified) {
  testing::TempDir folder;
  struct Case {
    const char* name;
    std::function<std::string(const std::string& path, std::vector<int>& fds)> make;
  };
  const Case cases[] = {
      {"bound but not listening",
       [](const std::string& path, std::vector<int>& fds) {
         fds.push_back(unix_socket(path, -1));
         return std::string("no process listens on it");
       }},
      // Answered at once, not waited for.
      {"queue full",
       [](const std::string& path, std::vector<int>& fds) {
         fds.push_back(unix_socket(path, 0));
         int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         path.copy(address.sun_path, sizeof address.sun_path - 1);
         EXPECT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         fds.push_back(waiting);
         return std::string("its listener is not taking connections now");
       }},
      // The kernel names the process that called listen(), which may be gone while the socket
      // lives on in another.
      {"listener set up by a process that ended",
       [](const std::string& path, std::vector<int>& fds) {
         int fd = unix_socket(path, -1);
         fds.push_back(fd);
         pid_t child = ::fork();
         if (child == 0) _exit(::listen(fd, 8) == 0 ? 0 : 1);
         int status = 0;
         EXPECT_EQ(::waitpid(child, &status, 0), child);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         return fmt::format(
             "process {}, which set it up, has ended, so the process that serves it now is "
             "unknown",
             child);
       }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.file(fmt::format("{}.sock", index++));
    std::vector<int> fds;
    const std::string reason = c.make(path, fds);
    auto report = verify_locality(profile_of(ConnectionType::local, Environment::local),
                                  ServerInfo{}, path, std::nullopt);
    ASSERT_EQ(report.evidence.size(), 5u);
    EXPECT_TRUE(report.evidence[2].ok);
    EXPECT_EQ(report.evidence[3].label, "Socket is served by a local MySQL server process");
    EXPECT_FALSE(report.evidence[3].ok);
    EXPECT_EQ(
        report.evidence[3].detail,
        fmt::format("Could not determine which process serves socket {} ({}).", path, reason));
    EXPECT_FALSE(report.verified_local);
    for (int fd : fds) ::close(fd);
  }
}

TEST(LocalityTest, HostnameLineComparesFirstLabels) {
  auto here = local_hostname();
  ASSERT_TRUE(here.has_value());
  ServerInfo server;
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
  EXPECT_EQ(server_identity_key(with_uuid), "uuid:3e11fa47-71ca-11e1-9e33-c80aa9429562");

  ServerInfo host;
  host.hostname = "DB1";
  host.port = 3306;
  host.datadir = "/var/lib/MySQL/";
  EXPECT_EQ(server_identity_key(host), "host:db1:3306:/var/lib/MySQL/");
  host.port.reset();
  EXPECT_EQ(server_identity_key(host), "host:db1:0:/var/lib/MySQL/");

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
    const ServerInfo& server;
    const ServerInfo& destination;
    const char* source_db;
    const char* source_folded;
    const char* destination_db;
    const char* destination_folded;
    bool distinct;
  };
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
    destination.folded_names[c.destination_db] = c.destination_folded;
    auto checked = check_distinct_databases(source, destination);
    EXPECT_EQ(checked.ok(), c.distinct);
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().kind, ErrorKind::safety);
      EXPECT_EQ(checked.error().message,
                "The source and destination are the same database on the same server. Choose a "
                "different destination.");
    }
  }
}

TEST(FingerprintTest, OrderFreeAndKindSensitive) {
  ObjectInventory empty;
  EXPECT_EQ(database_fingerprint(empty),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ObjectInventory ab;
  ab.tables = {"b", "a"};
  ObjectInventory ba;
  ba.tables = {"a", "b"};
  EXPECT_EQ(database_fingerprint(ab), database_fingerprint(ba));
  // SHA-256 of "t\0a\0t\0b\0".
  EXPECT_EQ(database_fingerprint(ab),
            "a32665717f2615a8542ad91542927443bb407f1cc191e909609ae0a1dfd51286");
  ObjectInventory table_a;
  table_a.tables = {"a"};
  ObjectInventory view_a;
  view_a.views = {"a"};
  EXPECT_NE(database_fingerprint(table_a), database_fingerprint(view_a));
}

}  // namespace
}  // namespace tarnwell
