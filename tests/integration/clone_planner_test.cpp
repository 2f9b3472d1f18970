// The validation planner against the MariaDB servers, the sshd and the keyring of
// scripts/test-services: which checks a request gives, in order, with their statuses.
#include "models/settings.h"
#include "services/clone/clone_engine.h"
#include "services/clone/clone_inspection.h"
#include "services/clone/planner.h"
#include "services/credential_store.h"
#include "services/mysql/connection_manager.h"
#include "services/ssh/ssh_manager.h"
#include "storage/profiles.h"

#include "mysql_fixture.h"
#include "mysql_proxy.h"
#include "test_env.h"
#include "test_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace tarnwell {
namespace {

using testing::service;

struct Expected {
  std::string id;
  CheckStatus status;
};

// Each test runs on its own fixture: add_profile stores connections, plan asks the engine for a
// verdict, and find, ids and stored look into the result. Planner problems are expected as checks
// inside a plan, not as errors.
class PlannerTest : public ::testing::Test {
 protected:
  // The process id keeps two runs against the same servers from dropping each other's accounts,
  // and does the same for the profile ids built from kPrefix. Tests that need weaker accounts
  // append a suffix to this name.
  const std::string kUser = "tw_plan_" + std::to_string(::getpid());
  const std::string kPrefix = "plan" + std::to_string(::getpid()) + "-";

  void SetUp() override {
    // If either requirement ends SetUp early, ready_ is still false and TearDown leaves the
    // servers and the keyring alone.
    TW_REQUIRE_MARIADB();
    TW_REQUIRE_SERVICES("keyring and sshd", "DBUS_SESSION_BUS_ADDRESS", "SSH_HOST", "SSH_PORT",
                        "SSH_USER", "SSH_KNOWN_HOSTS", "MARIADB_RESTRICTED_USER");
    // The last argument 1 overwrites a value inherited from the shell, so keyring calls made after
    // this point find the test bus in the environment.
    setenv("DBUS_SESSION_BUS_ADDRESS", service("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
    auto admin = testing::admin_session();
    // MariaDB treats the same user name at two hosts as two accounts. Profiles here connect over
    // TCP as well as through the socket, so both accounts are needed. The DROP first clears what
    // an aborted run with the same process id left behind.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      testing::run_sql(admin, {fmt::format("DROP USER IF EXISTS '{}'@'{}'", kUser, host),
                               fmt::format("CREATE USER '{}'@'{}'", kUser, host),
                               fmt::format("GRANT ALL ON *.* TO '{}'@'{}'", kUser, host)});
    }
    // The order matters: the connection manager takes a raw pointer to the SSH manager, and the
    // engine takes the connection manager. The engine also shares settings_, which is how change()
    // reaches it later.
    ssh_ = std::make_unique<SshManager>(store_.shared(), service("SSH_KNOWN_HOSTS"));
    connections_ = std::make_shared<ConnectionManager>(store_.db(), keyring_, ssh_.get());
    engine_ =
        new_clone_engine(store_.shared(), connections_, settings_, nullptr, store_.dir().path());
    // Set last, so that TearDown cleans up after a SetUp that got this far.
    ready_ = true;
  }

  void TearDown() override {
    if (!ready_) return;
    // Removal results are dropped on purpose: a secret that is already gone should not turn a
    // finished test into a failure.
    for (const auto& account : secrets_) (void)keyring_.remove(account);
    auto admin = testing::admin_session();
    for (const char* host : {"127.0.0.1", "localhost"}) {
      (void)admin.execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", kUser, host));
    }
  }

  // With all defaults this is a development profile over direct TCP. An empty user stands for
  // kUser. An absent password means nothing goes into the keyring and the matching secret flag
  // stays false, which suits kUser because it is created without a password.
  struct ProfileSpec {
    ConnectionType type = ConnectionType::direct_tcp;
    Environment environment = Environment::development;
    std::string user;
    std::optional<std::string> mysql_password;
    std::optional<std::string> ssh_password;
    // A local profile's socket in place of the server's own.
    std::optional<std::string> socket_path;
  };

  // Stores a profile on the plain server (its secrets in the keyring); answers its id.
  std::string add_profile(const std::string& name, ProfileSpec spec) {
    // The id doubles as part of the keyring account name. With process id 4711, the name "direct"
    // gives "plan4711-direct". Using one name twice in a test would write to the same profile id.
    const std::string id = kPrefix + name;
    ProfileFields fields;
    fields.name = name;
    fields.environment = spec.environment;
    fields.connection_type = spec.type;
    fields.mysql_host = service("MARIADB_HOST");
    fields.mysql_port = testing::mariadb_tcp_target().port;
    fields.mysql_username = spec.user.empty() ? kUser : spec.user;
    fields.tls_mode = TlsMode::disabled;
    fields.connect_timeout_secs = 5;
    // A local profile needs both values: the host becomes localhost and the socket path selects
    // the server. A test can pass its own path to put something else behind the socket.
    if (spec.type == ConnectionType::local) {
      fields.mysql_host = "localhost";
      fields.socket_path = spec.socket_path.value_or(service("MARIADB_SOCKET"));
    }
    SecretFlags flags;
    if (spec.type == ConnectionType::ssh_tunnel) {
      fields.mysql_host = "127.0.0.1";
      fields.ssh =
          SshConfig{service("SSH_HOST"), static_cast<std::uint16_t>(std::stoi(service("SSH_PORT"))),
                    service("SSH_USER"), SshAuthMethod::password, std::nullopt};
    }
    // The ASSERT leaves just this lambda, not add_profile, so a failed keyring write still ends
    // with a stored profile whose flag is false. The account is noted for TearDown after the write
    // succeeded, and the flag is set last, so it never claims a secret that was not stored.
    auto keep = [&](SecretKind kind, const std::optional<std::string>& secret, bool& flag) {
      if (!secret) return;
      const std::string account = secret_account(id, kind);
      ASSERT_TRUE(keyring_.set(account, *secret));
      secrets_.push_back(account);
      flag = true;
    };
    keep(SecretKind::mysql_password, spec.mysql_password, flags.mysql_password);
    keep(SecretKind::ssh_password, spec.ssh_password, flags.ssh_password);
    // The profile is written after both keep calls because they fill in the flags that are stored
    // with it.
    EXPECT_TRUE(upsert_profile(store_.db(), id, fields, flags, "2026-01-01T00:00:00.000Z"));
    return id;
  }

  // Works on a separate settings value and publishes it whole, so the engine picks up the change
  // on a later plan without being rebuilt. Changes add up within a test and are not undone.
  void change(const std::function<void(AppSettings&)>& fn) {
    AppSettings settings = clone_settings(*settings_);
    fn(settings);
    settings_->publish(settings);
  }

  // A refused clone is still a successful call here, with can_proceed false. An actual error fails
  // the test but returns an empty plan, so the caller's next lines still run; that is why callers
  // check for null or size before they dereference.
  ClonePlan plan(const std::string& source, const std::string& source_db,
                 const std::string& destination, const std::string& destination_db,
                 bool backup = false) {
    auto planned = plan_clone(*engine_, {source, source_db, destination, destination_db, backup});
    EXPECT_TRUE(planned) << planned.error().message;
    return planned ? *planned : ClonePlan{};
  }

  // The pointer leads into the given plan's own vector, so the plan must stay alive and unchanged
  // while the result is used. Callers keep the plan in a named variable or use the result at once.
  // Returns null when the planner gave no such check.
  static const ValidationCheck* find(const ClonePlan& plan, std::string_view id) {
    for (const auto& check : plan.checks) {
      if (check.id == id) return &check;
    }
    return nullptr;
  }

  // Keeps the planner's order, so comparing the result with a list tests both which checks ran and
  // in what sequence.
  static std::vector<std::string> ids(const ClonePlan& plan) {
    std::vector<std::string> out;
    for (const auto& check : plan.checks) out.push_back(check.id);
    return out;
  }

  // Takes the plan table's mutex itself, so do not call it while holding that lock.
  bool stored(const ClonePlan& plan) {
    std::lock_guard lock(engine_->plans.mutex);
    return engine_->plans.plans.count(plan.plan_id) == 1;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the engine first and of the
  // connections before the SSH manager they point to. Keep the store at the top and the engine
  // below everything it uses.
  testing::TestStore store_;
  KeychainStore keyring_{"clone-planner-test"};
  std::unique_ptr<SshManager> ssh_;
  std::shared_ptr<ConnectionManager> connections_;
  std::shared_ptr<SharedSettings> settings_ = std::make_shared<SharedSettings>(AppSettings{});
  std::shared_ptr<CloneEngine> engine_;
  std::vector<std::string> secrets_;
  bool ready_ = false;
};

// One source is planned against four destinations: a name that does not exist, an empty database,
// and one filled database reached in two ways.
TEST_F(PlannerTest, EachDestinationModeDecidesSafetyConfirmationAndStorage) {
  testing::ScratchDatabase source("tw_plan_src");
  testing::ScratchDatabase empty("tw_plan_empty");
  testing::ScratchDatabase full("tw_plan_full");
  auto admin = testing::admin_session();
  // The filled database gets exactly one table, which is where "1 object" in the message and
  // "table old" in the details come from.
  testing::run_sql(admin, {fmt::format("CREATE TABLE `{}`.t (id INT PRIMARY KEY)", source.name()),
                           fmt::format("CREATE TABLE `{}`.old (id INT)", full.name())});
  const auto direct = add_profile("direct", {});
  const auto local = add_profile("local", {ConnectionType::local, Environment::local});

  // An empty message means the wording is not compared for that row.
  struct Case {
    const char* name;
    std::string destination;
    std::string database;
    DestinationMode mode;
    CheckStatus safety;
    std::string message;
    bool proceeds;
    bool confirmation;
  };
  // The last two rows name the same database on the same server. Through the local socket it may
  // be replaced after confirmation; over direct TCP it is blocked. The difference therefore comes
  // from the connection, not from the contents.
  const Case cases[] = {
      {"create_new", direct, source.name() + "_new", DestinationMode::create_new,
       CheckStatus::passed,
       fmt::format("`{}_new` does not exist and will be created", source.name()), true, false},
      {"import_into_empty", direct, empty.name(), DestinationMode::import_into_empty,
       CheckStatus::passed, fmt::format("`{}` exists and is completely empty", empty.name()), true,
       false},
      {"replace_local", local, full.name(), DestinationMode::replace_local, CheckStatus::warning,
       fmt::format("Verified local database `{}` contains 1 object that will be PERMANENTLY "
                   "DELETED after explicit confirmation",
                   full.name()),
       true, true},
      {"blocked over direct TCP", direct, full.name(), DestinationMode::blocked,
       CheckStatus::failed, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClonePlan p = plan(direct, source.name(), c.destination, c.database);
    EXPECT_EQ(p.destination_mode, c.mode);
    const ValidationCheck* safety = find(p, "dest_safety");
    ASSERT_NE(safety, nullptr);
    EXPECT_EQ(safety->status, c.safety);
    if (!c.message.empty()) EXPECT_EQ(safety->message, c.message);
    if (c.mode == DestinationMode::replace_local || c.mode == DestinationMode::blocked) {
      EXPECT_EQ(safety->details, std::vector<std::string>{"table old"});
    }
    EXPECT_EQ(p.can_proceed, c.proceeds);
    EXPECT_EQ(p.requires_destructive_confirmation, c.confirmation);
    // The token exists exactly when confirmation is required, so a blocked plan carries none that
    // could be used to confirm it.
    EXPECT_EQ(p.destructive_token.has_value(), c.confirmation);
    if (p.destructive_token) {
      EXPECT_EQ(p.destructive_token->size(), 64u);
    }
    // A plan that cannot proceed is not kept, so its id leads to nothing in the plan table.
    EXPECT_EQ(stored(p), c.proceeds);
    // stored() has released the mutex by the time the block below locks it again to read the
    // entry.
    if (stored(p)) {
      std::lock_guard lock(engine_->plans.mutex);
      const StoredPlan& entry = engine_->plans.plans.at(p.plan_id);
      EXPECT_EQ(entry.destructive_token, p.destructive_token);
      EXPECT_EQ(entry.destination_fingerprint.size(), 64u);
      EXPECT_EQ(entry.source_profile.id, direct);
    }
  }

  // Two validations of one request: two stored plans, two tokens.
  ClonePlan first = plan(direct, source.name(), local, full.name());
  // The second validation must not replace the first: both plans have to remain stored, each with
  // its own token.
  ClonePlan second = plan(direct, source.name(), local, full.name());
  EXPECT_NE(first.plan_id, second.plan_id);
  ASSERT_TRUE(first.destructive_token && second.destructive_token);
  EXPECT_NE(*first.destructive_token, *second.destructive_token);
  EXPECT_TRUE(stored(first));
  EXPECT_TRUE(stored(second));
}

// A socket forwarded to a server (ssh -L, socat) exists on this machine, yet the server may be
// anywhere: a destination behind it with objects in it is never planned for replacement.
TEST_F(PlannerTest, ADestinationBehindAForwardedSocketIsRemote) {
  testing::ScratchDatabase source("tw_plan_fsrc");
  testing::ScratchDatabase full("tw_plan_ffull");
  auto admin = testing::admin_session();
  testing::run_sql(admin, {fmt::format("CREATE TABLE `{}`.t (id INT PRIMARY KEY)", source.name()),
                           fmt::format("CREATE TABLE `{}`.old (id INT)", full.name())});
  // Declared before the relay so that it is destroyed after it; the folder holds the relay's
  // socket for as long as the relay runs.
  testing::TempDir folder;
  const std::string relay_path = folder.file("relay.sock");
  testing::MysqlProxy relay(relay_path, testing::mariadb_tcp_target().port);
  const auto direct = add_profile("direct", {});
  // Apart from the socket path, this is the same kind of profile that gets replace_local in the
  // test above. The different outcome here is therefore due to what is behind the socket.
  ProfileSpec spec{ConnectionType::local, Environment::local};
  spec.socket_path = relay_path;
  const auto forwarded = add_profile("forwarded", spec);

  ClonePlan p = plan(direct, source.name(), forwarded, full.name());
  EXPECT_EQ(p.destination_mode, DestinationMode::blocked);
  // The profile is labelled local, yet the plan calls the destination remote: the label alone does
  // not make a database replaceable.
  EXPECT_TRUE(p.destination_is_remote);
  EXPECT_FALSE(p.can_proceed);
  EXPECT_FALSE(p.requires_destructive_confirmation);
  EXPECT_FALSE(stored(p));
  const ValidationCheck* safety = find(p, "dest_safety");
  ASSERT_NE(safety, nullptr);
  EXPECT_EQ(safety->status, CheckStatus::failed);
  EXPECT_EQ(safety->message,
            "The remote destination database already contains 1 object. Remote databases must "
            "be completely empty before import and are never wiped or overwritten.");
  // The locality check is reported as skipped rather than failed even though one of its findings
  // is negative. The refusal itself comes from dest_safety.
  const ValidationCheck* locality = find(p, "dest_locality");
  ASSERT_NE(locality, nullptr);
  EXPECT_EQ(locality->status, CheckStatus::skipped);
  // Guards the index 3 used below; an ASSERT is needed because reading past the end would be
  // undefined.
  ASSERT_GE(locality->details.size(), 4u);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // text stops at the opening quote because the name of the process that follows is not fixed.
  EXPECT_EQ(locality->details[3].rfind("\u2717 Socket is served by a local MySQL server process "
                                       "\u2014 Socket " +
                                           relay_path + " is served by '",
                                       0),
            0u)
      << locality->details[3];
}

TEST_F(PlannerTest, SourceProblemsBecomeChecksAndStopTheLaterOnes) {
  testing::ScratchDatabase source("tw_plan_srcp");
  testing::ScratchDatabase bare("tw_plan_bare");
  auto admin = testing::admin_session();
  // MyISAM has no transactions, so a dump in a single transaction gives no consistent snapshot of
  // that table. The second table uses the server's default engine and must not appear in the
  // warning.
  testing::run_sql(
      admin,
      {fmt::format("CREATE TABLE `{}`.kept (id INT PRIMARY KEY) ENGINE=MyISAM", source.name()),
       fmt::format("CREATE TABLE `{}`.rows_ok (id INT PRIMARY KEY)", source.name())});
  const auto direct = add_profile("direct", {});
  const auto tunnel = add_profile("tunnel", {ConnectionType::ssh_tunnel, Environment::development,
                                             "", std::nullopt, "not-the-password"});
  // No step creates this database, so several plans in this test can use the name as a new
  // destination.
  const std::string fresh = source.name() + "_copy";

  // A wrong SSH password: the tool check, the failed tunnel, then only the destination's.
  ClonePlan refused = plan(tunnel, source.name(), direct, fresh);
  EXPECT_EQ(ids(refused), (std::vector<std::string>{"cli_tools", "ssh_source", "dest_connect"}));
  // The list comparison above does not stop the test, so the size is asserted before the checks
  // are read by index.
  ASSERT_EQ(refused.checks.size(), 3u);
  EXPECT_EQ(refused.checks[1].label, "Source connection");
  EXPECT_EQ(refused.checks[1].status, CheckStatus::failed);
  EXPECT_EQ(refused.checks[2].status, CheckStatus::passed);
  EXPECT_FALSE(refused.can_proceed);
  // The size is zero because the source was never reached, while the destination mode below is
  // still worked out from the destination alone.
  EXPECT_EQ(refused.estimated_size_bytes, 0u);
  EXPECT_EQ(refused.destination_mode, DestinationMode::create_new);
  EXPECT_FALSE(stored(refused));

  // A missing source database: no checks past the destination connection.
  ClonePlan missing = plan(direct, "tw_plan_no_such_db", direct, fresh);
  EXPECT_EQ(ids(missing), (std::vector<std::string>{"cli_tools", "source_connect", "source_exists",
                                                    "dest_connect"}));
  EXPECT_EQ(missing.checks[1].status, CheckStatus::passed);
  EXPECT_EQ(missing.checks[1].message,
            fmt::format("{}:{}", service("MARIADB_HOST"), testing::mariadb_tcp_target().port));
  EXPECT_EQ(missing.checks[2].status, CheckStatus::failed);

  // A MyISAM table: the consistency warning names it.
  ClonePlan myisam = plan(direct, source.name(), direct, fresh);
  const ValidationCheck* consistency = find(myisam, "source_consistency");
  ASSERT_NE(consistency, nullptr);
  EXPECT_EQ(consistency->status, CheckStatus::warning);
  // Not being mandatory, the warning leaves can_proceed true.
  EXPECT_FALSE(consistency->mandatory);
  EXPECT_EQ(consistency->details, std::vector<std::string>{"kept (MyISAM)"});
  EXPECT_EQ(find(myisam, "source_readable")->status, CheckStatus::passed);
  EXPECT_TRUE(myisam.can_proceed);

  // The same database on the same server.
  ClonePlan same = plan(direct, source.name(), direct, source.name());
  ASSERT_NE(find(same, "not_identical"), nullptr);
  EXPECT_EQ(find(same, "not_identical")->status, CheckStatus::failed);
  EXPECT_FALSE(same.can_proceed);

  // A schema without tables is readable without a statement: the general log shows no probe.
  testing::run_sql(admin, {"SET GLOBAL log_output = 'TABLE'", "SET GLOBAL general_log = 1"});
  // The general log is switched on for the whole server, just around this plan, so that statements
  // sent by the planner's account are recorded.
  ClonePlan empty = plan(direct, bare.name(), direct, fresh);
  // This query contains the text it searches for and may be logged itself. The filter on user_host
  // leaves it out, since the administrator does not log in as kUser.
  auto probes = admin.query(
      fmt::format("SELECT argument FROM mysql.general_log WHERE user_host LIKE '{}%' AND "
                  "CONVERT(argument USING utf8mb4) LIKE '%LIMIT 0%'",
                  kUser));
  // Logging is switched off before the assertions, because a failing ASSERT returns from the test
  // and would leave it on.
  testing::run_sql(admin, {"SET GLOBAL general_log = 0"});
  ASSERT_TRUE(probes) << probes.error().message;
  EXPECT_TRUE(probes->empty());
  // An empty probe list would also result if the check had not run at all, so its presence and
  // status are tested too.
  const ValidationCheck* readable = find(empty, "source_readable");
  ASSERT_NE(readable, nullptr);
  EXPECT_EQ(readable->status, CheckStatus::passed);
  EXPECT_EQ(readable->message,
            "Read access confirmed. The source is only ever read (consistent snapshot via "
            "--single-transaction).");
}

// A server hides triggers and events from a source account without TRIGGER or EVENT, and the
// dump tool would leave them out: the plan fails before anyone confirms, whether the source has
// tables or not (events need none).
TEST_F(PlannerTest, ASourceAccountThatCannotSeeTriggersOrEventsCannotProceed) {
  testing::ScratchDatabase source("tw_plan_grant");
  testing::ScratchDatabase bare("tw_plan_gbare");
  testing::create_clone_fixture(source.name());
  auto admin = testing::admin_session();
  // A separate account is needed because kUser holds every privilege. TearDown does not know this
  // name, so the test drops it at the end.
  const std::string account = kUser + "_g";
  // Holds a reference to the scratch database, so both databases are declared before the cases and
  // outlive them.
  struct Case {
    std::string name;
    const testing::ScratchDatabase& database;
    std::string grants;
    std::optional<std::string> refused;  // the missing privilege
  };
  // Each refused row leaves out one privilege the check looks for, so the message can be matched
  // to a single name. The last row shows that EVENT is demanded even where there is no table to
  // read.
  const std::vector<Case> cases = {
      {"every right on the schema", source, "ALL", std::nullopt},
      {"without TRIGGER", source, "SELECT, SHOW VIEW, EVENT, LOCK TABLES", "TRIGGER"},
      {"without EVENT", source, "SELECT, SHOW VIEW, TRIGGER, LOCK TABLES", "EVENT"},
      {"without EVENT on a schema without tables", bare, "SELECT, TRIGGER", "EVENT"},
  };
  const auto destination = add_profile("direct", {});
  const auto reader =
      add_profile("grants", {ConnectionType::direct_tcp, Environment::development, account});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The account is recreated for every case, because grants add up: without the DROP, the second
    // case would still hold ALL from the first.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      testing::run_sql(admin, {fmt::format("DROP USER IF EXISTS '{}'@'{}'", account, host),
                               fmt::format("CREATE USER '{}'@'{}'", account, host),
                               fmt::format("GRANT {} ON `{}`.* TO '{}'@'{}'", c.grants,
                                           c.database.name(), account, host)});
    }
    ClonePlan planned = plan(reader, c.database.name(), destination, source.name() + "_copy");
    const ValidationCheck* readable = find(planned, "source_readable");
    ASSERT_NE(readable, nullptr) << fmt::format("{}", fmt::join(ids(planned), ","));
    // Being mandatory is what turns the failed status below into a plan that cannot proceed.
    EXPECT_TRUE(readable->mandatory);
    if (!c.refused) {
      EXPECT_EQ(readable->status, CheckStatus::passed) << readable->message;
      EXPECT_TRUE(planned.can_proceed);
      continue;
    }
    EXPECT_EQ(readable->status, CheckStatus::failed);
    EXPECT_EQ(readable->message,
              fmt::format("The source account lacks the {} privilege on `{}`, so the export would "
                          "be incomplete.",
                          *c.refused, c.database.name()));
    EXPECT_FALSE(planned.can_proceed);
    EXPECT_FALSE(stored(planned));
  }
  for (const char* host : {"127.0.0.1", "localhost"}) {
    (void)admin.execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", account, host));
  }
}

// The server applies the most specific database grant alone: SELECT on app_ro hides ALL on
// app% there, so the plan fails for app_ro and passes for a name only app% matches.
TEST_F(PlannerTest, ANarrowerDatabaseGrantHidesABroaderOneFromThePlan) {
  testing::ScratchDatabase source("tw_plan_shadow");
  testing::create_clone_fixture(source.name());
  auto admin = testing::admin_session();
  const std::string account = kUser + "_d";
  // With process id 4711 the grants cover "twps4711app%" and "twps4711app_ro". In a grant the
  // underscore matches any single character, but "twps4711app1" is too short for the narrower
  // pattern, so just the broad one applies to it.
  const std::string prefix = "twps" + std::to_string(::getpid());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    testing::run_sql(
        admin, {fmt::format("DROP USER IF EXISTS '{}'@'{}'", account, host),
                fmt::format("CREATE USER '{}'@'{}'", account, host),
                fmt::format("GRANT ALL ON `{}app%`.* TO '{}'@'{}'", prefix, account, host),
                fmt::format("GRANT SELECT ON `{}app_ro`.* TO '{}'@'{}'", prefix, account, host)});
  }
  const auto direct = add_profile("direct", {});
  const auto limited =
      add_profile("shadowed", {ConnectionType::direct_tcp, Environment::development, account});

  // Neither destination database is created; the check has to judge the grants by name.
  ClonePlan shadowed = plan(direct, source.name(), limited, prefix + "app_ro");
  const ValidationCheck* refused = find(shadowed, "dest_privileges");
  ASSERT_NE(refused, nullptr) << fmt::format("{}", fmt::join(ids(shadowed), ","));
  EXPECT_EQ(refused->status, CheckStatus::failed);
  // The list holds what the clone needs apart from SELECT, the one privilege the narrower grant
  // gives. A change to the required set or its order changes this text.
  EXPECT_EQ(refused->message,
            fmt::format("Missing privileges on `{}app_ro`: INSERT, CREATE, ALTER, INDEX, "
                        "REFERENCES, CREATE VIEW, SHOW VIEW, DROP, CREATE ROUTINE, TRIGGER, EVENT",
                        prefix));
  EXPECT_FALSE(shadowed.can_proceed);

  ClonePlan broad = plan(direct, source.name(), limited, prefix + "app1");
  const ValidationCheck* granted = find(broad, "dest_privileges");
  ASSERT_NE(granted, nullptr);
  EXPECT_EQ(granted->status, CheckStatus::passed) << granted->message;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    (void)admin.execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", account, host));
  }
}

TEST_F(PlannerTest, UnreadableTablesPrivilegesEventsDiskAndRunningClonesAreChecked) {
  testing::ScratchDatabase source("tw_plan_chk");
  testing::ScratchDatabase taken("tw_plan_taken");
  testing::create_clone_fixture(source.name());
  auto admin = testing::admin_session();
  // This account can see triggers and events but cannot read rows. That rules out the refusals for
  // TRIGGER and EVENT and leaves SELECT as the missing privilege.
  const std::string reader = kUser + "_r";
  for (const char* host : {"127.0.0.1", "localhost"}) {
    testing::run_sql(admin,
                     {fmt::format("DROP USER IF EXISTS '{}'@'{}'", reader, host),
                      fmt::format("CREATE USER '{}'@'{}'", reader, host),
                      fmt::format("GRANT INSERT, SHOW VIEW, TRIGGER, EVENT ON `{}`.* TO '{}'@'{}'",
                                  source.name(), reader, host)});
  }
  const auto direct = add_profile("direct", {});
  const auto production =
      add_profile("prod", {ConnectionType::direct_tcp, Environment::production});
  const auto no_select =
      add_profile("noselect", {ConnectionType::direct_tcp, Environment::development, reader});
  const auto select_only = add_profile(
      "selectonly", {ConnectionType::direct_tcp, Environment::development,
                     service("MARIADB_RESTRICTED_USER"), service("MARIADB_RESTRICTED_PASSWORD")});
  const std::string fresh = source.name() + "_copy";

  ClonePlan unreadable = plan(no_select, source.name(), direct, fresh);
  const ValidationCheck* readable = find(unreadable, "source_readable");
  ASSERT_NE(readable, nullptr) << fmt::format("{}", fmt::join(ids(unreadable), ","));
  EXPECT_EQ(readable->status, CheckStatus::failed);
  EXPECT_NE(readable->message.find("SELECT"), std::string::npos) << readable->message;
  EXPECT_FALSE(unreadable.can_proceed);

  ClonePlan restricted = plan(direct, source.name(), select_only, fresh);
  const ValidationCheck* privileges = find(restricted, "dest_privileges");
  ASSERT_NE(privileges, nullptr) << fmt::format("{}", fmt::join(ids(restricted), ","));
  EXPECT_EQ(privileges->status, CheckStatus::failed);
  // Just the beginning is compared, since the rest depends on the grants the test services give
  // the restricted account.
  EXPECT_EQ(privileges->message.rfind(fmt::format("Missing privileges on `{}`: ", fresh), 0), 0u)
      << privileges->message;

  // The setting is turned off to show that a remote destination gets its events disabled
  // regardless.
  change([](AppSettings& s) { s.disable_imported_events = false; });
  ClonePlan remote = plan(direct, source.name(), production, fresh);
  ASSERT_TRUE(remote.destination_is_remote);
  const ValidationCheck* events = find(remote, "events");
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->status, CheckStatus::warning);
  EXPECT_EQ(events->message,
            "1 event will be created DISABLED on the destination so it cannot run "
            "unexpectedly");

  testing::TempDir root;
  // Two levels of this path do not exist. The message below names the root folder, so the free
  // space is taken from the nearest folder that does exist: from root/not/yet up to root.
  const std::filesystem::path missing_root = std::filesystem::path(root.path()) / "not" / "yet";
  change([&](AppSettings& s) { s.export_dir = missing_root.string(); });
  std::vector<std::filesystem::path> measured;
  // Replaces the engine's measurement with a fixed 1000 bytes for any folder, which is too little
  // for the fixture and shows up as "1000 B".
  engine_->free_space = [&measured](const std::filesystem::path& folder) -> Result<std::uint64_t> {
    measured.push_back(folder);
    return std::uint64_t{1000};
  };
  ClonePlan full_disk = plan(direct, source.name(), direct, fresh);
  const ValidationCheck* disk = find(full_disk, "disk_space");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->status, CheckStatus::failed);
  EXPECT_EQ(disk->message.rfind(fmt::format("Only 1000 B available in {}, about ", root.path()), 0),
            0u)
      << disk->message;
  EXPECT_FALSE(full_disk.can_proceed);
  // Put back before the next plans, which would otherwise fail on disk space as well. The
  // replacement also refers to a local variable of this test and must not outlive it.
  engine_->free_space = statvfs_free_space;

  // This plan is made for the server identity it reports, from which the claim below is built.
  auto probe = plan(direct, source.name(), direct, taken.name());
  ASSERT_TRUE(probe.destination);
  {
    // The lock is limited to this block so that it is released before the next plan is made.
    std::lock_guard lock(engine_->running.mutex);
    // Enters a clone that is not really running. Its key combines server and database name, so it
    // matches a request for the same database on the same server.
    engine_->running.operations["op"] = RunningOperation{
        destination_claim_key(server_identity_key(probe.destination->server), taken.name()),
        CancellationToken()};
  }
  // Repeats the probe's request. The destination is an empty database, so the claim just entered
  // is what makes the difference.
  ClonePlan busy = plan(direct, source.name(), direct, taken.name());
  const ValidationCheck* concurrency = find(busy, "concurrency");
  ASSERT_NE(concurrency, nullptr);
  EXPECT_EQ(concurrency->status, CheckStatus::failed);
  EXPECT_EQ(concurrency->message, "Another clone is currently writing to this destination");
  EXPECT_FALSE(busy.can_proceed);

  // Points to a file that is never created. The tool check comes first in the plan and must carry
  // one non-empty detail about it.
  change([&](AppSettings& s) { s.mysqldump_path = root.file("gone-mysqldump"); });
  ClonePlan no_tool = plan(direct, source.name(), direct, fresh);
  ASSERT_FALSE(no_tool.checks.empty());
  EXPECT_EQ(no_tool.checks[0].id, "cli_tools");
  EXPECT_EQ(no_tool.checks[0].status, CheckStatus::failed);
  ASSERT_EQ(no_tool.checks[0].details.size(), 1u);
  EXPECT_FALSE(no_tool.checks[0].details[0].empty());
  EXPECT_FALSE(no_tool.can_proceed);

  // TearDown removes kUser but not this extra account.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    (void)admin.execute(fmt::format("DROP USER IF EXISTS '{}'@'{}'", reader, host));
  }
}

}  // namespace
}  // namespace tarnwell
