/*
 * Checks the inspection calls against a live MariaDB server, comparing their lists, counts,
 * messages and evidence lines with what each test has just set up there. Scratch databases hold
 * the objects, created through an admin session, while the calls under test use sessions or
 * endpoints of their own. endpoint_for joins a target to a matching profile for the source,
 * destination and locality inspections, and the connection type passed to it selects the remote or
 * the local rules for what may be one and the same server. Socket endpoints are pinned when built,
 * so the order of building, connecting and judging matters in the locality tests.
 */
#include "services/mysql/mysql_inspector.h"

#include "services/clone/clone_inspection.h"
#include "services/credential_store.h"

#include "mysql_fixture.h"
#include "mysql_proxy.h"
#include "test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tarnwell {
namespace {

using Strings = std::vector<std::string>;
using testing::mariadb_socket_target;
using testing::mariadb_tcp_target;

// Tables, a view, a procedure, a function, a trigger and an event.
void fill_fixture(const std::string& db) {
  // The tests count on this exact set: 2 tables, 1 view, 2 routines, 1 trigger and 1 event, 7
  // objects in all. Adding one here changes the expected counts and the text of the blocked reason
  // below.
  auto admin = testing::admin_session();
  // The order matters: the view and the trigger name tables that must exist by then. The two
  // orders go in before the trigger exists, so audit stays empty, and the event is created
  // disabled, so it never deletes anything during a test.
  testing::run_sql(
      admin,
      {fmt::format("CREATE TABLE `{}`.orders (id INT PRIMARY KEY, total INT) ENGINE=InnoDB", db),
       fmt::format("CREATE TABLE `{}`.audit (id INT) ENGINE=MyISAM", db),
       fmt::format("INSERT INTO `{}`.orders VALUES (1, 10), (2, 20)", db),
       fmt::format("CREATE VIEW `{}`.big_orders AS SELECT id FROM `{}`.orders WHERE total > 10", db,
                   db),
       fmt::format("CREATE PROCEDURE `{}`.touch() SELECT 1", db),
       fmt::format("CREATE FUNCTION `{}`.twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2", db),
       fmt::format("CREATE TRIGGER `{}`.orders_ai AFTER INSERT ON `{}`.orders FOR EACH ROW "
                   "INSERT INTO `{}`.audit VALUES (NEW.id)",
                   db, db, db),
       fmt::format("CREATE EVENT `{}`.nightly ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM "
                   "`{}`.audit",
                   db, db)});
}

// The profile repeats the target's host, port, user and socket, so both halves of the endpoint
// describe one server. The password stays in the target alone. As the socket file is pinned during
// this call, a test that repoints a link must call it while the link leads where that endpoint
// should go.
ProfileEndpoint endpoint_for(MysqlTarget target, ConnectionType type,
                             Environment environment = Environment::local) {
  ProfileEndpoint endpoint;
  endpoint.profile.id = "p-test";
  endpoint.profile.name = "Test server";
  endpoint.profile.connection_type = type;
  endpoint.profile.environment = environment;
  endpoint.profile.mysql_host = target.host;
  endpoint.profile.mysql_port = target.port;
  endpoint.profile.mysql_username = target.user;
  endpoint.profile.socket_path = target.socket;
  // Moved last, after the profile has copied its fields: a moved-from target could no longer be
  // relied on for host, user or socket.
  endpoint.target = std::move(target);
  // As build_endpoint does: the socket file the path leads to now.
  pin_socket_file(endpoint.target);
  return endpoint;
}

// The flavour, the port and the account are compared with the settings the session was opened
// with. MariaDB has no server UUID of the MySQL kind, so its absence is the expected fact here and
// not a failed query.
TEST(MysqlInspectorTest, ServerFacts) {
  TW_REQUIRE_MARIADB();
  auto session = connect_mysql(mariadb_tcp_target());
  ASSERT_TRUE(session.ok()) << session.error().message;
  auto info = query_server_info(*session);
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->flavor, ServerFlavor::mariadb);
  EXPECT_GE(info->version_number, 100000u);
  EXPECT_FALSE(info->server_uuid.has_value());
  EXPECT_EQ(info->port, mariadb_tcp_target().port);
  EXPECT_TRUE(info->datadir.has_value());
  // CURRENT_USER has the form user@host, and the host part depends on how the account was created,
  // so the comparison stops at the @.
  EXPECT_TRUE(info->current_user.starts_with(testing::service("MARIADB_USER") + "@"));
  auto json = server_info_to_json(*info);
  // This holds only if the JSON object keeps the order of insertion. One sorted by key would put
  // serverUuid, for instance, ahead of version.
  EXPECT_EQ(json.begin().key(), "version");
  EXPECT_TRUE(json["serverUuid"].is_null());
}

TEST(MysqlInspectorTest, DatabaseListLeavesOutSystemSchemasAndSorts) {
  TW_REQUIRE_MARIADB();
  // Created in another order than the expected one, with beta first and accented after both
  // alphas, so a list in order of creation would fail the comparison below.
  testing::ScratchDatabase beta("twsort_beta");
  testing::ScratchDatabase upper("twsort_Alpha");
  testing::ScratchDatabase lower("twsort_alpha");
  testing::ScratchDatabase accented("twsort_\u00e4rzte");
  testing::ScratchDatabase zeta("twsort_zeta");
  // A user database whose name begins like the system schema mysql. A filter that matched by
  // prefix instead of the whole name would lose it.
  testing::ScratchDatabase app("mysql_app");
  auto admin = testing::admin_session();
  // One table in beta against none in Alpha gives the counts below something to tell apart.
  testing::run_sql(admin, {fmt::format("CREATE TABLE `{}`.t (id INT)", beta.name())});

  auto session = connect_mysql(mariadb_tcp_target());
  ASSERT_TRUE(session.ok());
  auto list = list_server_databases(*session);
  ASSERT_TRUE(list.ok()) << list.error().message;
  Strings names;
  for (const auto& item : *list) names.push_back(item.name);
  for (const char* system : {"mysql", "sys", "information_schema", "performance_schema"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), system), 0) << system;
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), app.name()), 1);

  Strings ours;
  for (const auto& name : names) {
    // The server may hold other databases, so the order is checked on this test's five alone. The
    // filter keeps their relative order from the full list.
    if (name.starts_with("twsort_")) ours.push_back(name);
  }
  ASSERT_EQ(ours.size(), 5u);
  // Alpha and alpha compare alike and go by their bytes; ärzte stands beside a, not after z.
  EXPECT_EQ(ours, (Strings{upper.name(), lower.name(), accented.name(), beta.name(), zeta.name()}));
  for (const auto& item : *list) {
    if (item.name == beta.name()) EXPECT_EQ(item.table_count, 1u);
    // A database without tables has no table rows to add up. It must still be listed, with zero
    // for both figures.
    if (item.name == upper.name()) {
      EXPECT_EQ(item.table_count, 0u);
      EXPECT_EQ(item.size_bytes, 0u);
    }
  }
}

// The inventory is taken once with thorough off and once with it on, and both must give the same
// lists. An object kind found in one way but not in the other shows up under the trace of that
// round.
TEST(MysqlInspectorTest, InventoryOfEveryObjectKind) {
  TW_REQUIRE_MARIADB();
  testing::ScratchDatabase db("tw_inv");
  fill_fixture(db.name());
  auto session = connect_mysql(mariadb_tcp_target());
  ASSERT_TRUE(session.ok());
  for (bool thorough : {false, true}) {
    SCOPED_TRACE(thorough);
    auto inventory = list_schema_objects(*session, db.name(), thorough);
    ASSERT_TRUE(inventory.ok()) << inventory.error().message;
    // The names come sorted: the fixture creates orders before audit, yet audit is expected first.
    EXPECT_EQ(inventory->tables, (Strings{"audit", "orders"}));
    EXPECT_EQ(inventory->views, Strings{"big_orders"});
    EXPECT_EQ(inventory->procedures, Strings{"touch"});
    EXPECT_EQ(inventory->functions, Strings{"twice"});
    EXPECT_EQ(inventory->triggers, Strings{"orders_ai"});
    EXPECT_EQ(inventory->events, Strings{"nightly"});
  }
  auto charset = query_schema_charset(*session, db.name(), false);
  ASSERT_TRUE(charset.ok());
  ASSERT_TRUE(charset->has_value());
  EXPECT_FALSE((*charset)->charset.empty());
  // A schema that does not exist is an answer, not an error: the call succeeds and carries an
  // empty optional. Callers have to check both layers before they read a character set.
  auto missing = query_schema_charset(*session, "tw_no_such_db", true);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

// Takes the fixture through the whole source inspection and then asks for a database that is not
// there. Unlike the character set query above, a missing source is an error here, of kind
// not_found.
TEST(MysqlInspectorTest, SourceInspection) {
  TW_REQUIRE_MARIADB();
  testing::ScratchDatabase db("tw_src");
  fill_fixture(db.name());
  auto inspection =
      inspect_source(endpoint_for(mariadb_tcp_target(), ConnectionType::direct_tcp), db.name());
  ASSERT_TRUE(inspection.ok()) << inspection.error().message;
  EXPECT_EQ(inspection->name, db.name());
  EXPECT_EQ(inspection->table_count, 2u);
  EXPECT_EQ(inspection->view_count, 1u);
  // Procedures and functions share one count: touch and twice make 2.
  EXPECT_EQ(inspection->routine_count, 2u);
  EXPECT_EQ(inspection->trigger_count, 1u);
  EXPECT_EQ(inspection->event_count, 1u);
  ASSERT_EQ(inspection->tables.size(), 2u);
  EXPECT_EQ(inspection->tables[0].name, "audit");
  // The engine is given in parentheses after the name. Of the two tables orders is InnoDB and
  // stays out, while audit is MyISAM and is named.
  EXPECT_EQ(inspection->non_transactional_tables, Strings{"audit (MyISAM)"});
  auto json = source_inspection_to_json(*inspection);
  EXPECT_EQ(json["profileId"], "p-test");
  EXPECT_EQ(json["inventory"]["events"][0], "nightly");

  auto absent = inspect_source(endpoint_for(mariadb_tcp_target(), ConnectionType::direct_tcp),
                               "tw_no_such_db");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind, ErrorKind::not_found);
  // The message names the server by its profile name, "Test server" from endpoint_for, and not by
  // host or port.
  EXPECT_EQ(absent.error().message, "Database `tw_no_such_db` does not exist on Test server");
}

// Versioned tables are base tables too: counted in the statistics, and listed apart, with those
// whose history the dump tool cannot export.
TEST(MysqlInspectorTest, SourceInspectionFindsSystemVersionedTables) {
  TW_REQUIRE_MARIADB();
  testing::ScratchDatabase db("tw_versioned");
  auto admin = testing::admin_session();
  // Four tables for four cases: no versioning, versioning with implied row times, versioning on an
  // engine without transactions, and versioning by transaction. In the last, the BIGINT UNSIGNED
  // row start and end columns hold transaction ids where the others keep timestamps.
  testing::run_sql(
      admin,
      {fmt::format("CREATE TABLE `{}`.plain (id INT)", db.name()),
       fmt::format("CREATE TABLE `{}`.implicit (id INT) WITH SYSTEM VERSIONING", db.name()),
       fmt::format("CREATE TABLE `{}`.kept_apart (id INT) ENGINE=MyISAM WITH SYSTEM VERSIONING",
                   db.name()),
       fmt::format("CREATE TABLE `{}`.by_transaction (id INT, s BIGINT UNSIGNED GENERATED ALWAYS "
                   "AS ROW START, e BIGINT UNSIGNED GENERATED ALWAYS AS ROW END, PERIOD FOR "
                   "SYSTEM_TIME(s, e)) ENGINE=InnoDB WITH SYSTEM VERSIONING",
                   db.name())});
  auto inspection =
      inspect_source(endpoint_for(mariadb_tcp_target(), ConnectionType::direct_tcp), db.name());
  ASSERT_TRUE(inspection.ok()) << inspection.error().message;
  EXPECT_EQ(inspection->versioned_tables, (Strings{"by_transaction", "implicit", "kept_apart"}));
  // A subset of the list above: by_transaction appears in both, since it is versioned and its
  // history is also bound to transaction ids.
  EXPECT_EQ(inspection->transaction_precise_tables, Strings{"by_transaction"});
  // The plain table and the three versioned ones: 1 + 3 = 4. A query that asked for ordinary base
  // tables alone would return 1, as information_schema gives versioned tables a type of their own.
  EXPECT_EQ(inspection->tables.size(), 4u);
  EXPECT_EQ(inspection->non_transactional_tables, Strings{"kept_apart (MyISAM)"});

  // The test server keeps secure_timestamp=NO: any account may set row times there.
  auto destination = inspect_destination(
      endpoint_for(mariadb_tcp_target(), ConnectionType::direct_tcp), db.name(), nullptr);
  ASSERT_TRUE(destination.ok()) << destination.error().message;
  EXPECT_EQ(destination->history_insert_refusal, std::nullopt);
}

// Walks through the four modes. A missing database gives create_new, an empty one
// import_into_empty, a filled one on a remote profile blocked, and the same filled one on a local
// profile replace_local. The content is the same in the last two cases, so the endpoint alone
// makes the difference.
TEST(MysqlInspectorTest, DestinationModeForMissingEmptyAndFilledDatabases) {
  TW_REQUIRE_MARIADB();
  testing::ScratchDatabase empty("tw_dst_empty");
  testing::ScratchDatabase filled("tw_dst_full");
  fill_fixture(filled.name());
  auto remote = endpoint_for(mariadb_tcp_target(), ConnectionType::direct_tcp);
  auto local = endpoint_for(mariadb_socket_target(), ConnectionType::local);

  // A missing destination is a normal result, unlike a missing source: the call succeeds with
  // exists false and an object count of 0.
  auto missing = inspect_destination(remote, "tw_dst_missing", nullptr);
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->mode, DestinationMode::create_new);
  EXPECT_EQ(missing->object_count, 0u);
  EXPECT_TRUE(missing->is_remote);

  auto into_empty = inspect_destination(remote, empty.name(), nullptr);
  ASSERT_TRUE(into_empty.ok());
  EXPECT_TRUE(into_empty->exists);
  EXPECT_EQ(into_empty->mode, DestinationMode::import_into_empty);
  EXPECT_TRUE(into_empty->privileges.schema_level_visibility);

  auto blocked = inspect_destination(remote, filled.name(), nullptr);
  ASSERT_TRUE(blocked.ok());
  EXPECT_EQ(blocked->mode, DestinationMode::blocked);
  // Every kind counts, not just tables: 2 tables + 1 view + 2 routines + 1 trigger + 1 event = 7.
  // The same number appears in the reason below, so the two have to agree.
  EXPECT_EQ(blocked->object_count, 7u);
  EXPECT_EQ(blocked->blocked_reason,
            "The remote destination database already contains 7 objects. Remote databases "
            "must be completely empty before import and are never wiped or overwritten.");

  // Asks about the database just blocked, now through the local socket endpoint. Replacing is
  // offered only on this side; the remote rule must not leak into it, nor the local one into the
  // remote.
  auto replace = inspect_destination(local, filled.name(), nullptr);
  ASSERT_TRUE(replace.ok());
  EXPECT_FALSE(replace->is_remote);
  EXPECT_EQ(replace->mode, DestinationMode::replace_local);
  EXPECT_FALSE(replace->blocked_reason.has_value());
  EXPECT_TRUE(replace->privileges.missing.empty());
  auto json = destination_inspection_to_json(*replace);
  EXPECT_EQ(json["mode"], "replace_local");
  EXPECT_TRUE(json["blockedReason"].is_null());
}

TEST(MysqlInspectorTest, RestrictedAccountPrivileges) {
  TW_REQUIRE_MARIADB();
  TW_REQUIRE_SERVICES("restricted MariaDB account", "MARIADB_RESTRICTED_USER",
                      "MARIADB_RESTRICTED_PASSWORD");
  testing::ScratchDatabase db("tw_priv");
  // Same server and port as the other tests, with user and password both swapped. The scratch
  // database itself is made by ScratchDatabase, not by this account.
  MysqlTarget target = mariadb_tcp_target();
  target.user = testing::service("MARIADB_RESTRICTED_USER");
  target.password = testing::service("MARIADB_RESTRICTED_PASSWORD");
  // What the import would have to create decides which privileges are asked for. One table and one
  // trigger are named, so the expected list has TRIGGER in it but nothing for views, routines or
  // events.
  ObjectInventory source;
  source.tables = {"t"};
  source.triggers = {"g"};
  auto inspection =
      inspect_destination(endpoint_for(target, ConnectionType::direct_tcp), db.name(), &source);
  // Lacking privileges do not fail the inspection. They are reported in the result, where the
  // caller can show them all at once.
  ASSERT_TRUE(inspection.ok()) << inspection.error().message;
  EXPECT_TRUE(inspection->privileges.determined);
  EXPECT_EQ(inspection->privileges.effective, Strings{"SELECT"});
  // The account holds SELECT alone, so all six privileges needed for the table and the trigger are
  // missing. The comparison covers their order too.
  EXPECT_EQ(inspection->privileges.missing,
            (Strings{"INSERT", "CREATE", "ALTER", "INDEX", "REFERENCES", "TRIGGER"}));
  EXPECT_FALSE(inspection->privileges.can_create_database);
}

TEST(MysqlInspectorTest, LetterCaseTwinOfADestinationIsRefused) {
  TW_REQUIRE_MARIADB();
  testing::ScratchDatabase db("tw_Case");
  auto session = connect_mysql(mariadb_tcp_target());
  ASSERT_TRUE(session.ok());
  auto info = query_server_info(*session);
  ASSERT_TRUE(info.ok());
  // Any value but 0 makes the server compare names without regard to case. The lowered name would
  // then find the database itself and there would be no twin to refuse. An unknown value counts as
  // 0.
  if (info->lower_case_table_names.value_or(0) != 0) GTEST_SKIP() << "server folds names";
  std::string requested = db.name();
  std::transform(requested.begin(), requested.end(), requested.begin(),
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  auto inspection = inspect_destination(
      endpoint_for(mariadb_tcp_target(), ConnectionType::direct_tcp), requested, nullptr);
  // Nothing exists under the exact name requested, so a plain lookup would report it missing and
  // offer create_new. The refusal comes from comparing with the existing names regardless of case.
  ASSERT_FALSE(inspection.ok());
  EXPECT_EQ(inspection.error().kind, ErrorKind::safety);
  EXPECT_EQ(inspection.error().message,
            fmt::format("A database named `{}` already exists on the destination and differs "
                        "from `{}` only by letter case. Choose a different name.",
                        db.name(), requested));
}

// Judges one server by four routes: its own socket, a relay socket in front of it, TCP under a
// local profile and TCP under a remote one. The evidence lines are read by position, so a line
// added or moved in verify_endpoint_locality shifts the indexes here.
TEST(MysqlInspectorTest, LocalityOfSocketAndTcpProfiles) {
  TW_REQUIRE_MARIADB();
  auto session = connect_mysql(mariadb_tcp_target());
  ASSERT_TRUE(session.ok());
  auto info = query_server_info(*session);
  ASSERT_TRUE(info.ok());

  auto pid_file = session->query_value("SELECT @@pid_file");
  ASSERT_TRUE(pid_file.ok() && pid_file->has_value());
  std::string server_pid;
  // The expected process id comes from the server's own pid file, independently of the check being
  // tested. That works only where the server runs on this machine and the file is readable.
  std::ifstream(**pid_file) >> server_pid;

  const std::string server_socket = testing::service("MARIADB_SOCKET");
  const auto socket_endpoint = endpoint_for(mariadb_socket_target(), ConnectionType::local);
  // The session has to be opened from the same endpoint that is judged, because the verdict
  // concerns the socket this connection reached.
  auto on_socket = connect_endpoint(socket_endpoint);
  ASSERT_TRUE(on_socket.ok()) << on_socket.error().message;
  auto socket = verify_endpoint_locality(socket_endpoint, *on_socket, *info);
  EXPECT_TRUE(socket.verified_local);
  ASSERT_EQ(socket.evidence.size(), 6u);
  EXPECT_EQ(socket.evidence[2].label, "Unix socket exists on this machine");
  EXPECT_EQ(socket.evidence[2].detail, server_socket + " is a local socket");
  EXPECT_EQ(socket.evidence[3].label, "Socket is served by a local MySQL server process");
  EXPECT_TRUE(socket.evidence[3].ok);
  EXPECT_EQ(socket.evidence[3].detail,
            fmt::format("Socket {} is served by mariadbd (pid {})", server_socket, server_pid));
  EXPECT_EQ(socket.evidence[4].label, "Server reports the socket this connection reached");
  EXPECT_TRUE(socket.evidence[4].ok);
  EXPECT_EQ(socket.evidence[4].detail,
            fmt::format("Server reports @@socket = {}, the socket file this connection reached",
                        *info->socket));

  // A forwarded socket in front of the same server: the session works through it, but the
  // process behind the path is the relay (this test program), so nothing is verified.
  testing::TempDir folder;
  const std::string relay_path = folder.file("relay.sock");
  // The relay is started before endpoint_for is called for its path, so that there is a socket
  // file to pin.
  testing::MysqlProxy relay(relay_path, mariadb_tcp_target().port);
  MysqlTarget relayed_target = mariadb_socket_target();
  relayed_target.socket = relay_path;
  const auto relayed_endpoint = endpoint_for(relayed_target, ConnectionType::local);
  auto through_relay = connect_endpoint(relayed_endpoint);
  ASSERT_TRUE(through_relay.ok()) << through_relay.error().message;
  auto relayed_info = query_server_info(*through_relay);
  ASSERT_TRUE(relayed_info.ok());
  auto relayed = verify_endpoint_locality(relayed_endpoint, *through_relay, *relayed_info);
  EXPECT_FALSE(relayed.verified_local);
  ASSERT_EQ(relayed.evidence.size(), 5u);
  // The path is a real socket on this machine, so this line passes. It takes the next one, about
  // the process behind it, to tell the relay from the server.
  EXPECT_TRUE(relayed.evidence[2].ok);
  EXPECT_FALSE(relayed.evidence[3].ok);
  EXPECT_EQ(
      relayed.evidence[3].detail,
      fmt::format("Socket {} is served by '{}' (pid {}), not a MySQL server. It may be a "
                  "forwarded socket or a proxy.",
                  relay_path, std::filesystem::read_symlink("/proc/self/exe").filename().string(),
                  ::getpid()));

  // Judges the TCP session from the top of the test under a local profile. With no socket path to
  // follow, the evidence turns on who serves the port.
  auto local_tcp = verify_endpoint_locality(
      endpoint_for(mariadb_tcp_target(), ConnectionType::local), *session, *info);
  EXPECT_EQ(local_tcp.evidence[3].label, "Port is served by a local MySQL server process");
  // Running as another user than the server, the kernel hides its descriptors; the line then
  // says so instead of naming a process.
  if (local_tcp.evidence[3].ok) {
    ASSERT_EQ(local_tcp.evidence.size(), 7u);
    EXPECT_TRUE(local_tcp.evidence[3].detail.find("mariadbd") != std::string::npos)
        << local_tcp.evidence[3].detail;
    EXPECT_TRUE(local_tcp.evidence[4].ok);
    EXPECT_EQ(local_tcp.evidence[5].label, "Server reports this machine's host name");
    EXPECT_TRUE(local_tcp.evidence[5].ok) << local_tcp.evidence[5].detail;
    EXPECT_TRUE(local_tcp.verified_local);
  }

  // The same session and server facts as just above, with a remote profile. The profile type
  // settles it: the result is not local, whatever machine the server is on, and the evidence stops
  // after three lines.
  auto tcp = verify_endpoint_locality(
      endpoint_for(mariadb_tcp_target(), ConnectionType::direct_tcp), *session, *info);
  EXPECT_FALSE(tcp.verified_local);
  EXPECT_EQ(tcp.evidence.size(), 3u);
}

// A socket path that is a link, repointed between the server and a relay in front of it: each
// session is judged by what its own connection reached, whatever the link says when asked.
TEST(MysqlInspectorTest, EachSessionIsJudgedByTheSocketItReached) {
  TW_REQUIRE_MARIADB();
  testing::TempDir folder;
  const std::string link = folder.file("mysql.sock");
  const std::string server_socket = testing::service("MARIADB_SOCKET");
  const std::string relay_path = folder.file("relay.sock");
  testing::MysqlProxy relay(relay_path, mariadb_tcp_target().port);
  MysqlTarget target = mariadb_socket_target();
  target.socket = link;
  // Creating a symlink fails if the name is taken, so the old link goes first. Removing a link
  // that is not there is no error, which lets the first call work too.
  const auto point_at = [&](const std::string& path) {
    std::filesystem::remove(link);
    std::filesystem::create_symlink(path, link);
  };

  point_at(server_socket);
  // Built and connected while the link leads to the server. The relayed pair below is built from
  // the same target after the link has moved, so the two endpoints differ only in what was behind
  // the path at that moment.
  const auto direct_endpoint = endpoint_for(target, ConnectionType::local);
  auto direct = connect_endpoint(direct_endpoint);
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  point_at(relay_path);
  const auto relayed_endpoint = endpoint_for(target, ConnectionType::local);
  auto relayed = connect_endpoint(relayed_endpoint);
  ASSERT_TRUE(relayed.ok()) << relayed.error().message;
  // Each session supplies its own server facts. Both reach the same server, so these facts alone
  // could not tell the sessions apart.
  auto relayed_info = query_server_info(*relayed);
  ASSERT_TRUE(relayed_info.ok());
  auto direct_info = query_server_info(*direct);
  ASSERT_TRUE(direct_info.ok());

  // The link leads to the server again when the relayed session is judged.
  point_at(server_socket);
  auto through_relay = verify_endpoint_locality(relayed_endpoint, *relayed, *relayed_info);
  EXPECT_FALSE(through_relay.verified_local);
  ASSERT_EQ(through_relay.evidence.size(), 5u);
  // The message names the link, the path the profile has, and not the relay's own path that the
  // link led to at connection time.
  EXPECT_EQ(through_relay.evidence[3].detail,
            fmt::format("Socket {} is served by '{}' (pid {}), not a MySQL server. It may be a "
                        "forwarded socket or a proxy.",
                        link, std::filesystem::read_symlink("/proc/self/exe").filename().string(),
                        ::getpid()));

  // And to the relay when the direct one is.
  point_at(relay_path);
  // Still answered by the server although the link now leads to the relay: an open connection does
  // not follow the path again.
  auto server_pid = direct->query_value("SELECT @@pid_file");
  ASSERT_TRUE(server_pid.ok() && server_pid->has_value());
  std::string pid;
  std::ifstream(**server_pid) >> pid;
  auto served = verify_endpoint_locality(direct_endpoint, *direct, *direct_info);
  EXPECT_TRUE(served.verified_local) << served.evidence[3].detail;
  ASSERT_EQ(served.evidence.size(), 6u);
  EXPECT_EQ(served.evidence[3].detail,
            fmt::format("Socket {} is served by mariadbd (pid {})", link, pid));
}

}  // namespace
}  // namespace tarnwell
