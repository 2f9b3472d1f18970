/*
 * Builds the connection data for the test servers and runs clones inside the test process. A
 * CloneRig stores profiles, inspects both ends into a StoredPlan, and gives each run a fresh
 * clone_operations row before handing the plan to run_clone or clone_task. Progress and log events
 * come back through the RecordingSink the engine was built with, which may be called from other
 * threads and so locks around its lists. The free functions turn rows, errors and checks into text
 * that expectations can compare.
 */
#include "clone_rig.h"

#include "mysql_fixture.h"
#include "services/clone/clone_inspection.h"
#include "services/clone/task.h"
#include "storage/profiles.h"
#include "storage/sqlite.h"
#include "util/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace tarnwell::testing {

// Only host and port change for the lower and binlog servers; the login data stays that of
// mariadb_tcp_target.
MysqlTarget clone_server_target(CloneServer server) {
  MysqlTarget target = mariadb_tcp_target(server == CloneServer::tls);
  if (server == CloneServer::lower) {
    target.host = service("MARIADB_LOWER_HOST");
    target.port = static_cast<std::uint16_t>(std::atoi(service("MARIADB_LOWER_PORT").c_str()));
  }
  if (server == CloneServer::binlog) {
    target.host = service("MARIADB_BINLOG_HOST");
    target.port = static_cast<std::uint16_t>(std::atoi(service("MARIADB_BINLOG_PORT").c_str()));
  }
  return target;
}

MysqlSession clone_server_admin(CloneServer server) {
  auto session = connect_mysql(clone_server_target(server));
  if (!session) {
    ADD_FAILURE() << "admin session: " << session.error().message;
    // Callers can detect this session with is_open(), since the recorded failure does not stop the
    // test.
    return MysqlSession(nullptr);
  }
  return std::move(session).value();
}

ProfileFields clone_profile_fields(CloneServer server, ConnectionType type,
                                   const std::string& user) {
  ProfileFields fields;
  fields.name = "Profile of " + user;
  fields.environment = Environment::local;
  fields.connection_type = type;
  fields.mysql_username = user;
  fields.connect_timeout_secs = 10;
  fields.tls_mode = TlsMode::disabled;
  // A local profile names a socket and leaves the port at its default; the other types take host
  // and port from clone_server_target. For a tunnel these are still the database's address, while
  // the sshd's goes into fields.ssh.
  if (type == ConnectionType::local) {
    fields.mysql_host = "localhost";
    fields.socket_path = service(server == CloneServer::lower    ? "MARIADB_LOWER_SOCKET"
                                 : server == CloneServer::binlog ? "MARIADB_BINLOG_SOCKET"
                                 : server == CloneServer::tls    ? "MARIADB_TLS_SOCKET"
                                                                 : "MARIADB_SOCKET");
  } else {
    auto target = clone_server_target(server);
    if (type == ConnectionType::ssh_tunnel) {
      SshConfig tunnel;
      tunnel.host = service("SSH_HOST");
      tunnel.port = static_cast<std::uint16_t>(std::atoi(service("SSH_PORT").c_str()));
      tunnel.username = service("SSH_USER");
      tunnel.auth_method = SshAuthMethod::agent;
      fields.ssh = tunnel;
    }
    fields.mysql_host = target.host;
    fields.mysql_port = target.port;
  }
  // This applies to every connection type, so a socket or tunnel profile of the TLS server also
  // requires TLS.
  if (server == CloneServer::tls) {
    fields.tls_mode = TlsMode::required;
    fields.tls_ca_path = service("MARIADB_TLS_CA");
  }
  return fields;
}

// A row of 1 and NULL becomes "1|NULL|", with a bar after the last value too. A text value of NULL
// looks the same as a real NULL, and a result without rows gives an empty vector.
std::vector<std::string> rows_of(MysqlSession& session, const std::string& sql) {
  auto rows = session.query(sql);
  if (!rows) return {"error: " + rows.error().message};
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    std::string line;
    for (const auto& value : row) line += value.value_or("NULL") + "|";
    out.push_back(line);
  }
  return out;
}

std::string error_text(const Status& status) {
  if (status.ok()) return "ok";
  // Without details the text still ends in the newline, which an exact comparison has to include.
  return status.error().message + "\n" + status.error().details.value_or("");
}

// The pointer leads into plan.checks, so it is valid only while the plan lives and its checks are
// not changed; do not pass a temporary plan.
const ValidationCheck* find_check(const ClonePlan& plan, std::string_view id) {
  for (const auto& check : plan.checks) {
    if (check.id == id) return &check;
  }
  return nullptr;
}

std::string check_ids(const ClonePlan& plan) {
  std::string ids;
  for (const auto& check : plan.checks) ids += check.id + " ";
  return ids;
}

void RecordingSink::progress(const ProgressEvent& event) {
  std::function<void(const ProgressEvent&)> hook;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    // The hook is copied so it can run after the lock is released. Called under the lock, a hook
    // that used events() or logged() would deadlock, as the mutex is not recursive. The event is
    // already recorded by then, so the hook can find it in events(). A copy taken before set_hook
    // may still run after set_hook returns.
    hook = hook_;
  }
  if (hook) hook(event);
}

void RecordingSink::log(const LogEvent& event) {
  std::lock_guard lock(mutex_);
  logs_.push_back(event);
}

void RecordingSink::set_hook(std::function<void(const ProgressEvent&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<LogEvent> RecordingSink::logs() const {
  std::lock_guard lock(mutex_);
  return logs_;
}

std::vector<ProgressEvent> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool RecordingSink::logged(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  // rfind with position 0 can match only at the start, which makes this a prefix test that does
  // not search the whole message.
  return std::any_of(logs_.begin(), logs_.end(),
                     [&](const LogEvent& e) { return e.message.rfind(prefix, 0) == 0; });
}

std::string RecordingSink::all_logs() const {
  std::string out;
  // logs() takes the lock and returns a copy; locking here as well would deadlock.
  for (const auto& e : logs()) out += e.message + "\n";
  return out;
}

namespace {

std::optional<std::filesystem::path> known_hosts_file() {
  auto path = service_value("SSH_KNOWN_HOSTS");
  if (!path) return std::nullopt;
  return std::filesystem::path(*path);
}

}  // namespace

// Members are built in declaration order, so store, credentials and ssh exist before connections,
// and sink before engine. ConnectionManager gets ssh as a plain pointer, so ssh has to stay
// declared ahead of it, to be destroyed later. Reordering the members in the class would break
// this.
CloneRig::CloneRig()
    : ssh(std::make_shared<SshManager>(store.shared(), known_hosts_file())),
      connections(std::make_shared<ConnectionManager>(store.db(), credentials, ssh.get())),
      settings(std::make_shared<SharedSettings>(AppSettings{})),
      engine(new_clone_engine(store.shared(), connections, settings, sink, data.path())) {}

ConnectionProfile CloneRig::add_profile(const std::string& id, CloneServer server,
                                        ConnectionType type, const std::string& user) {
  ProfileFields fields = clone_profile_fields(server, type, user);
  fields.name = "Profile " + id;
  auto stored = upsert_profile(store.db(), id, fields, {}, now_timestamp());
  EXPECT_TRUE(stored.ok()) << stored.error().message;
  auto profile = load_profile(store.db(), id);
  EXPECT_TRUE(profile.ok());
  // A profile that cannot be loaded comes back default-constructed, with the test already marked
  // as failed.
  return profile.ok() ? *profile : ConnectionProfile{};
}

// The source is inspected first because inspecting the destination needs the source's inventory.
Result<StoredPlan> CloneRig::plan(const ConnectionProfile& source, const std::string& source_db,
                                  const ConnectionProfile& destination,
                                  const std::string& destination_db, bool backup) {
  StoredPlan stored;
  stored.plan.plan_id = "plan";
  stored.plan.request = {source.id, source_db, destination.id, destination_db, backup};
  stored.source_profile = source;
  stored.destination_profile = destination;
  TW_TRY(auto source_endpoint, connections->open_endpoint(source, 5));
  TW_TRY(auto destination_endpoint, connections->open_endpoint(destination, 5));
  TW_TRY(auto source_inspection, inspect_source(source_endpoint, source_db));
  TW_TRY(auto destination_inspection,
         inspect_destination(destination_endpoint, destination_db, &source_inspection.inventory));
  // Identities, fingerprint and mode have to be read before the inspections are moved into the
  // plan below.
  stored.source_identity = server_identity_key(source_inspection.server);
  stored.destination_identity = server_identity_key(destination_inspection.server);
  stored.destination_fingerprint = database_fingerprint(destination_inspection.inventory);
  stored.plan.destination_mode = destination_inspection.mode;
  stored.plan.destination_is_remote = destination_inspection.is_remote;
  // No checks are run here, so the plan is simply declared runnable; plan.checks stays empty.
  stored.plan.can_proceed = true;
  stored.plan.source = std::move(source_inspection);
  stored.plan.destination = std::move(destination_inspection);
  return stored;
}

std::string CloneRig::insert_operation(const StoredPlan& stored) {
  // The counter is shared by all rigs of the process and the process id separates parallel tests:
  // process 4711 makes op-4711-0, then op-4711-1.
  static std::atomic<int> counter{0};
  std::string id = fmt::format("op-{}-{}", ::getpid(), counter++);
  // The values are formatted into the statement, so ids and database names must not contain a
  // single quote. The doubled braces are fmt's escape and store {} as request_json. Mode, remote
  // flag and status are fixed starting values, not taken from the plan.
  store.exec(fmt::format(
      "INSERT INTO clone_operations (id, source_profile_id, source_profile_name, "
      "source_database, source_endpoint, destination_profile_id, destination_profile_name, "
      "destination_database, destination_endpoint, destination_is_remote, destination_mode, "
      "status, stage, started_at, request_json) VALUES ('{}', '{}', 's', '{}', 'e', '{}', 'd', "
      "'{}', 'e', 0, 'create_new', 'pending', 'connecting', '{}', '{{}}')",
      id, stored.source_profile.id, stored.plan.request.source_database,
      stored.destination_profile.id, stored.plan.request.destination_database, now_timestamp()));
  return id;
}

RunOutcome CloneRig::run(const StoredPlan& stored, std::optional<std::string> confirmed) {
  RunOutcome outcome{ok_status(), {}, insert_operation(stored)};
  OperationContext context(outcome.operation_id, engine);
  const auto work_dir = std::filesystem::path(work_root.path()) / outcome.operation_id;
  // The settings are copied once per run, so a set_settings call made from a progress hook does
  // not alter this snapshot.
  const AppSettings snapshot = settings->read([](const AppSettings& s) { return s; });
  UniqueFd work_dir_hold;
  CloneRunInputs inputs{context, stored, token, snapshot, work_dir, work_dir_hold, confirmed};
  // The state is filled through a reference and kept beside the status, so a test can look at it
  // after a failed run too.
  outcome.status = run_clone(inputs, outcome.state);
  return outcome;
}

std::string CloneRig::run_task(const StoredPlan& stored, std::optional<std::string> confirmed) {
  std::string id = insert_operation(stored);
  // Nothing is returned from the task here; read the result from the row with column() or from the
  // sink.
  clone_task(engine, id, stored, token, std::move(confirmed));
  return id;
}

// A column name cannot be bound as a parameter, so it is formatted in and must be a trusted
// literal of the test; the id is bound. The cast lets integer columns be read as text, so
// destination_is_remote gives "0". A missing row or a failed statement also yields nothing, just
// as NULL does.
std::optional<std::string> CloneRig::column(const std::string& operation_id,
                                            const std::string& name) {
  auto connection = store.db().lock();
  auto statement = prepare(
      connection,
      fmt::format("SELECT CAST({} AS TEXT) AS v FROM clone_operations WHERE id = ?1", name));
  if (!statement || !statement->bind(1, operation_id).ok()) return std::nullopt;
  auto step = statement->step();
  if (!step.ok() || !*step) return std::nullopt;
  auto value = statement->optional_text("v");
  return value.ok() ? *value : std::nullopt;
}

void CloneRig::set_settings(const std::function<void(AppSettings&)>& change) {
  // The change is made on a copy and published whole, so readers do not see it half done; of two
  // overlapping calls, the later publish wins.
  auto current = settings->read([](const AppSettings& s) { return s; });
  change(current);
  settings->publish(current);
}

}  // namespace tarnwell::testing
