// Profiles and their secrets against the real Secret Service keyring of scripts/test-services.
#include "app/dispatch.h"
#include "app_context.h"
#include "commands/app_state.h"
#include "commands/connections.h"
#include "harness_client.h"
#include "harness_home.h"
#include "keyring_fixture.h"
#include "mysql_fixture.h"
#include "profile_inputs.h"
#include "services/credential_store.h"
#include "shell/headless_shell.h"
#include "storage/profiles.h"
#include "storage/sqlite.h"
#include "storage/store_identity.h"
#include "test_env.h"
#include "util/log.h"
#include "util/redact.h"
#include "util/uuid.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

// The tests here save, read, change and delete connection profiles whose row goes to a SQLite
// store and whose secrets go to a Secret Service keyring, and check that the two agree. They do so
// at three depths: by calling the storage functions, through the dispatcher with JSON arguments,
// and by driving a separate harness process. KeyringTest gives a test a private keyring and points
// the bus address of this process at it, so that child programs reach the same one. What the store
// claims is compared with what secret-tool finds by itself. The later tests lock the keyring after
// secrets are saved, or offer a bus without a Secret Service, and expect errors instead of
// connections made without a secret.
extern char** environ;

namespace tarnwell {
namespace {

using testing::direct_profile_input;
using testing::service;
using testing::TempDir;
using testing::tunnel_profile_input;

// Two things hang on this text: the service attribute of the keyring items the helpers look up,
// and the folder name under XDG_DATA_HOME in HarnessProfiles::data_dir. If it differed from what
// the application uses, lookups would find nothing and checks for an absent secret would pass for
// the wrong reason.
constexpr const char* kService = "com.brenmoor.tarnwell";

struct ProcessResult {
  // Stays -1 when the pipes or the spawn fail, and is -1 too when the program was ended by a
  // signal, so 0 means it ran and exited with success.
  int status = -1;
  std::string output;  // stdout and stderr together
};

// Runs a program with the environment of this process plus overrides; stdin gets input.
ProcessResult run_program(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& overrides = {},
                          const std::string& input = {}) {
  // An inherited entry is dropped when it starts with an override's key and the equals sign. With
  // an override for HOME, "HOME=/root" is replaced while "HOMEDIR=/x" stays, because the
  // comparison includes the "=".
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced |= entry.rfind(key + "=", 0) == 0;
    if (!replaced) env_texts.push_back(entry);
  }
  for (const auto& [key, value] : overrides) env_texts.push_back(key + "=" + value);
  // posix_spawn wants an array of char pointers ended by a null one. The pointers lead into
  // env_texts, so that vector must not change or go away before the spawn.
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  // The arguments are copied because argv needs pointers to writable characters and args is const.
  std::vector<std::string> arg_texts(args);
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int in_pipe[2];
  // Close-on-exec keeps the child from inheriting the pipe ends themselves; the copies that dup2
  // makes on 0, 1 and 2 do not carry the flag and stay open. Without it the child would hold the
  // write end of its own stdin and would never see its end.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends. As long as it held the write end of the output pipe
  // itself, the read loop below could not reach the end of the output.
  close(out_pipe[1]);
  close(in_pipe[0]);
  ProcessResult result;
  if (rc == 0) {
    // The write end is closed even when there is no input, so that a program reading stdin sees
    // its end instead of waiting.
    if (!input.empty()) (void)!write(in_pipe[1], input.data(), input.size());
    close(in_pipe[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
    // The child is waited for only after its output has been read to the end. The other way round,
    // a child that fills the pipe would block on its write while the parent blocks here.
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    close(in_pipe[1]);
  }
  close(out_pipe[0]);
  return result;
}

// Asks secret-tool, a route independent of KeychainStore, and gives nothing when it exits with an
// error, as it does when no item matches. The query names no store, so an item is found whichever
// store marked it. The private keyring is reached because run_program copies the environment that
// SetUp changed.
std::optional<std::string> keyring_lookup(const std::string& account) {
  auto result =
      run_program({"/usr/bin/secret-tool", "lookup", "service", kService, "account", account});
  if (result.status != 0) return std::nullopt;
  return result.output;
}

// Without a store the item is one written before items named the store that wrote them.
void keyring_store(const std::string& account, const std::string& secret,
                   const std::string& store = {}) {
  // The secret is not among the arguments: it goes in through stdin, without a newline added, so a
  // later lookup must give back exactly the same bytes.
  std::vector<std::string> args = {
      "/usr/bin/secret-tool", "store", "--label=test", "service", kService, "account", account};
  if (!store.empty()) args.insert(args.end(), {"store", store});
  auto result = run_program(args, {}, secret);
  // A failed ASSERT leaves only this helper. The calling test goes on with the failure recorded.
  ASSERT_EQ(result.status, 0) << result.output;
}

// The id the store of a harness home marks its items with.
std::string store_id_of(const TempDir& home) {
  // Opens the harness's own database file from this process. Any failure gives an empty string,
  // which the callers reject with an ASSERT before they mark items with it.
  auto db = open_store((testing::harness_data_dir(home) / "tarnwell.db").string());
  if (!db) return {};
  auto id = credential_store_id(**db);
  return id ? *id : std::string();
}

// Every item under the application's service, secrets included.
std::string keyring_dump() {
  return run_program({"/usr/bin/secret-tool", "search", "--all", "--unlock", "service", kService})
      .output;
}

// Random for each call, so a hit in a log, a file or a keyring dump can only stem from the test
// that made it. It is also longer than the four characters below which redaction leaves a secret
// alone.
std::string unique_secret() {
  return "Tw-secret-" + new_uuid_simple();
}

// Each test gets its own keyring, data folder, open database and store. Tests work on db_ and
// store_ directly, or pass bus() to a harness process that opens a data folder of its own on the
// same keyring.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_SERVICES("keyring", "DBUS_SESSION_BUS_ADDRESS", "KEYRING_HOME");
    // A keyring of this test's own: every start-up sweeps the keyring it finds of items
    // without a profile row, which would take the items of tests running beside it.
    keyring_ = std::make_unique<testing::PrivateKeyring>();
    ASSERT_TRUE(keyring_->ready()) << "the private keyring did not start";
    // libsecret binds to the session bus of the process on first use.
    setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address().c_str(), 1);
    // The database is opened directly here, without the application's start-up, so no sweep of
    // orphaned items runs in tests that use only db_ and store_.
    auto db = open_store(dir_.file("tarnwell.db"));
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_ = *db;
  }

  // The store's files on disk (the database and any journal beside it) hold the text.
  bool store_files_contain(const std::string& text) const {
    // Reads each file in the folder as raw bytes, so text is found in free pages and journals too
    // and not only in rows a query would return. The walk does not enter subfolders.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Holds the connection's lock while the statement runs. It serves to plant states that the
  // storage functions offer no way to reach, such as a recorded test result or a trigger that
  // refuses inserts.
  void exec_sql(const std::string& sql) {
    auto connection = db_->lock();
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(connection.handle(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
  }

  const std::string& bus() const { return keyring_->bus_address(); }

  // Members are destroyed from the last to the first, so the store and the database handle go
  // before the folder that holds the database file, and the keyring goes last.
  std::unique_ptr<testing::PrivateKeyring> keyring_;
  TempDir dir_;
  std::shared_ptr<Database> db_;
  // A fresh random store id for each test. Items planted with another id are therefore foreign to
  // store_, while those it writes are listed by its accounts().
  KeychainStore store_{new_uuid_v4()};
};

// Checks each step from both sides: through the store and through secret-tool. An absent item is a
// successful read without a value, not an error, and removing it again succeeds, so callers can
// clear a secret without asking first whether it exists.
TEST_F(KeyringTest, StoreReadsWritesReplacesAndDeletes) {
  const std::string account = "profile:" + new_uuid_v4() + ":mysql-password";
  auto missing = store_.get(account);
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());

  const std::string first = unique_secret();
  ASSERT_TRUE(store_.set(account, first).ok());
  EXPECT_EQ(store_.get(account).value(), first);
  EXPECT_EQ(keyring_lookup(account), first);

  const std::string second = unique_secret();
  ASSERT_TRUE(store_.set(account, second).ok());
  EXPECT_EQ(store_.get(account).value(), second);
  // A lookup returns a single item, so it would not reveal an older one left beside the new. The
  // dump lists them all, which is what proves that the second set replaced the first.
  const std::string dump = keyring_dump();
  EXPECT_EQ(dump.find(first), std::string::npos) << "the first secret must be replaced";

  ASSERT_TRUE(store_.remove(account).ok());
  EXPECT_FALSE(store_.get(account).value().has_value());
  EXPECT_FALSE(keyring_lookup(account).has_value());
  EXPECT_TRUE(store_.remove(account).ok()) << "deleting a missing item succeeds";
  EXPECT_EQ(store_.backend_name(), "Secret Service");
}

// The bytes FF, FE and FD do not occur in valid UTF-8. The read must report them as a store error
// instead of handing on a damaged password, and removal must still work, or such an item could not
// be got rid of.
TEST_F(KeyringTest, SecretThatIsNotUtf8IsAReadFailure) {
  const std::string account = "profile:" + new_uuid_v4() + ":ssh-password";
  keyring_store(account, "\xFF\xFE\xFD");
  auto result = store_.get(account);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::credential_store);
  EXPECT_EQ(result.error().message.rfind("Could not read from the secure credential store: ", 0),
            0u)
      << result.error().message;
  EXPECT_TRUE(store_.remove(account).ok());
}

// The flags on the profile row decide which items are read at all; the keyring is not searched for
// secrets that no flag announces.
TEST_F(KeyringTest, ReadsOnlyKindsWhoseFlagIsSet) {
  const std::string id = new_uuid_v4();
  const std::string secret = unique_secret();
  keyring_store(secret_account(id, SecretKind::ssh_password), secret);

  // The item exists, yet the flag is false, so the answer is a success without a value.
  auto unflagged = read_profile_secret(store_, id, false, SecretKind::ssh_password);
  ASSERT_TRUE(unflagged.ok());
  EXPECT_FALSE(unflagged->has_value());

  // The flags stand for the MySQL password, the SSH password and the key passphrase, in that
  // order. The first is set although no item was planted for it, which gives no value and no
  // error.
  auto secrets = load_profile_secrets(store_, id, true, true, false);
  ASSERT_TRUE(secrets.ok()) << secrets.error().message;
  EXPECT_FALSE(secrets->mysql_password.has_value()) << "a flagged but missing item gives none";
  EXPECT_EQ(secrets->ssh_password, secret);
  EXPECT_EQ(redact("pw " + secret), "pw ****") << "a secret read is registered";
  // Takes no flags: it removes whatever the profile id has, which is why the SSH password goes
  // although no row ever recorded it.
  ASSERT_TRUE(delete_profile_secrets(store_, id).ok());
  EXPECT_FALSE(keyring_lookup(secret_account(id, SecretKind::ssh_password)).has_value());
}

// The value that apply_secret_update returns is the new state of the row's flag. A caller that
// stores it keeps the row and the keyring in step, so each answer is checked here together with
// what the keyring then holds.
TEST_F(KeyringTest, AppliesKeepSetAndClear) {
  const std::string id = new_uuid_v4();
  const auto kind = SecretKind::mysql_password;
  const std::string account = secret_account(id, kind);

  // Nothing has been stored under this random id, and true still comes back. Keep passes the flag
  // on without checking it against the keyring.
  EXPECT_TRUE(apply_secret_update(store_, id, kind, SecretUpdate::keep(), true).value())
      << "keep answers the previous flag even without an item";
  EXPECT_FALSE(apply_secret_update(store_, id, kind, SecretUpdate::keep(), false).value());

  const std::string secret = unique_secret();
  EXPECT_TRUE(apply_secret_update(store_, id, kind, SecretUpdate::set(secret), false).value());
  EXPECT_EQ(keyring_lookup(account), secret);
  EXPECT_EQ(redact(secret), "****");

  EXPECT_FALSE(apply_secret_update(store_, id, kind, SecretUpdate::set(""), true).value());
  EXPECT_FALSE(keyring_lookup(account).has_value()) << "set with an empty value deletes";

  // Three characters are stored and read back like any other secret; only the redaction leaves
  // them out.
  EXPECT_TRUE(apply_secret_update(store_, id, kind, SecretUpdate::set("abc"), false).value());
  EXPECT_EQ(keyring_lookup(account), "abc");
  EXPECT_EQ(redact("xabcx"), "xabcx") << "secrets under four characters are not registered";

  EXPECT_FALSE(apply_secret_update(store_, id, kind, SecretUpdate::clear(), true).value());
  EXPECT_FALSE(keyring_lookup(account).has_value());
}

// After a save the password may be in one place only. The JSON for the page carries flags instead
// of secrets, and the raw bytes of the store's files are searched as well.
TEST_F(KeyringTest, SaveKeepsThePasswordOnlyInTheKeyring) {
  ProfileInput input = direct_profile_input();
  const std::string password = unique_secret();
  input.mysql_password = SecretUpdate::set(password);
  auto saved = save_profile_record(*db_, store_, std::nullopt, input);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->created_at, saved->updated_at);
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(saved->id.size(), 36u);

  auto listed = list_profiles(*db_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  const auto json = profiles_to_json(*listed);
  EXPECT_EQ(json[0]["hasMysqlPassword"], true);
  EXPECT_EQ(json[0]["hasSshPassword"], false);
  EXPECT_EQ(json.dump().find(password), std::string::npos);

  EXPECT_EQ(keyring_lookup(secret_account(saved->id, SecretKind::mysql_password)), password);
  EXPECT_FALSE(store_files_contain(password));
  ASSERT_TRUE(delete_profile(*db_, store_, saved->id).ok());
}

// Takes one profile through keep, set and clear under the same id. After each save the flag in the
// row and the item in the keyring must tell the same story.
TEST_F(KeyringTest, ResaveFollowsEachUpdateAndKeepsHistoryFields) {
  ProfileInput input = direct_profile_input();
  const std::string first = unique_secret();
  input.mysql_password = SecretUpdate::set(first);
  auto saved = save_profile_record(*db_, store_, std::nullopt, input);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  const std::string id = saved->id;
  const std::string account = secret_account(id, SecretKind::mysql_password);
  // Written with plain SQL to stand for an earlier connection test, so that the next save has
  // history to keep or to drop.
  exec_sql(
      "UPDATE profiles SET server_version = '10.11.19-MariaDB', last_tested_at = "
      "'2026-01-01T00:00:00.000Z', last_test_ok = 1 WHERE id = '" +
      id + "'");
  // Time stamps are kept to the millisecond, as in the value planted above. Without the pause both
  // saves could fall into the same one, and the check that updated_at changed would fail now and
  // then.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));

  input.mysql_password = SecretUpdate::keep();
  auto kept = save_profile_record(*db_, store_, id, input);
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  EXPECT_TRUE(kept->has_mysql_password);
  EXPECT_EQ(keyring_lookup(account), first);
  EXPECT_EQ(kept->created_at, saved->created_at);
  EXPECT_NE(kept->updated_at, saved->updated_at);
  // A save keeps the server version that was found but drops the time and the result of the last
  // test, so an edited profile does not show a test that ran before the edit.
  EXPECT_EQ(kept->server_version, "10.11.19-MariaDB");
  EXPECT_FALSE(kept->last_tested_at.has_value());
  EXPECT_FALSE(kept->last_test_ok.has_value());

  const std::string second = unique_secret();
  input.mysql_password = SecretUpdate::set(second);
  auto replaced = save_profile_record(*db_, store_, id, input);
  ASSERT_TRUE(replaced.ok());
  EXPECT_TRUE(replaced->has_mysql_password);
  EXPECT_EQ(keyring_lookup(account), second);

  input.mysql_password = SecretUpdate::clear();
  auto cleared = save_profile_record(*db_, store_, id, input);
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->has_mysql_password);
  EXPECT_FALSE(keyring_lookup(account).has_value());
  ASSERT_TRUE(delete_profile(*db_, store_, id).ok());
}

// The connection type outranks the request for each secret. The second save asks to keep both SSH
// secrets and still carries the ssh block, yet as a direct profile it must lose the block, both
// flags and both items, while the MySQL password stays.
TEST_F(KeyringTest, LeavingTheTunnelClearsTheSshSecrets) {
  ProfileInput input = tunnel_profile_input();
  input.ssh_password = SecretUpdate::set(unique_secret());
  input.ssh_passphrase = SecretUpdate::set(unique_secret());
  const std::string mysql = unique_secret();
  input.mysql_password = SecretUpdate::set(mysql);
  auto saved = save_profile_record(*db_, store_, std::nullopt, input);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_TRUE(saved->has_ssh_password && saved->has_ssh_passphrase);
  ASSERT_TRUE(saved->ssh.has_value());

  input.connection_type = ConnectionType::direct_tcp;
  input.mysql_password = SecretUpdate::keep();
  input.ssh_password = SecretUpdate::keep();
  input.ssh_passphrase = SecretUpdate::keep();
  auto direct = save_profile_record(*db_, store_, saved->id, input);
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  EXPECT_FALSE(direct->ssh.has_value());
  EXPECT_FALSE(direct->has_ssh_password);
  EXPECT_FALSE(direct->has_ssh_passphrase);
  EXPECT_TRUE(direct->has_mysql_password);
  EXPECT_FALSE(keyring_lookup(secret_account(saved->id, SecretKind::ssh_password)).has_value());
  EXPECT_FALSE(
      keyring_lookup(secret_account(saved->id, SecretKind::ssh_key_passphrase)).has_value());
  EXPECT_EQ(keyring_lookup(secret_account(saved->id, SecretKind::mysql_password)), mysql);
  ASSERT_TRUE(delete_profile(*db_, store_, saved->id).ok());
}

// After the delete neither half may remain: the row answers not_found and the items are gone from
// the keyring.
TEST_F(KeyringTest, DeleteRemovesRowAndSecrets) {
  ProfileInput input = tunnel_profile_input();
  input.mysql_password = SecretUpdate::set(unique_secret());
  input.ssh_password = SecretUpdate::set(unique_secret());
  auto saved = save_profile_record(*db_, store_, std::nullopt, input);
  ASSERT_TRUE(saved.ok()) << saved.error().message;

  ASSERT_TRUE(delete_profile(*db_, store_, saved->id).ok());
  auto gone = get_profile(*db_, saved->id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  EXPECT_EQ(gone.error().message, "Connection profile not found");
  for (auto kind : {SecretKind::mysql_password, SecretKind::ssh_password}) {
    EXPECT_FALSE(keyring_lookup(secret_account(saved->id, kind)).has_value());
  }
}

// An item is planted under an id that has no row. Both delete and save must find out that the row
// is absent before they touch the keyring, or they would destroy or overwrite this item.
TEST_F(KeyringTest, UnknownIdsTouchNoSecret) {
  const std::string id = new_uuid_v4();
  const std::string account = secret_account(id, SecretKind::mysql_password);
  const std::string secret = unique_secret();
  keyring_store(account, secret);

  auto deleted = delete_profile(*db_, store_, id);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().kind, ErrorKind::not_found);
  EXPECT_EQ(keyring_lookup(account), secret) << "delete of an unknown id deletes nothing";

  ProfileInput input = direct_profile_input();
  input.mysql_password = SecretUpdate::set(unique_secret());
  // Passing an id makes this an update. An id without a row is refused and not turned into a new
  // profile.
  auto saved = save_profile_record(*db_, store_, id, input);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "Connection profile not found");
  EXPECT_EQ(keyring_lookup(account), secret) << "save of an unknown id writes nothing";
  EXPECT_TRUE(delete_profile_secrets(store_, id).ok());
}

// Each profile owns its items, since the account name contains the profile id. A copy therefore
// needs secrets of its own, or deleting one of the two would take the password from the other.
TEST_F(KeyringTest, DuplicateCopiesTheSecretsUnderTheNewId) {
  ProfileInput input = tunnel_profile_input();
  input.name = "Prod";
  const std::string mysql = unique_secret();
  const std::string ssh = unique_secret();
  input.mysql_password = SecretUpdate::set(mysql);
  input.ssh_password = SecretUpdate::set(ssh);
  auto original = save_profile_record(*db_, store_, std::nullopt, input);
  ASSERT_TRUE(original.ok()) << original.error().message;

  auto copy = duplicate_profile(*db_, store_, original->id);
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  EXPECT_NE(copy->id, original->id);
  EXPECT_EQ(copy->name, "Prod (copy)");
  EXPECT_EQ(copy->ssh, original->ssh);
  EXPECT_TRUE(copy->has_mysql_password && copy->has_ssh_password);
  // The original had no passphrase, so the copy must not claim one.
  EXPECT_FALSE(copy->has_ssh_passphrase);
  EXPECT_EQ(keyring_lookup(secret_account(copy->id, SecretKind::mysql_password)), mysql);
  EXPECT_EQ(keyring_lookup(secret_account(copy->id, SecretKind::ssh_password)), ssh);
  // Looks at the original again: the secret has to be copied and not moved.
  EXPECT_EQ(keyring_lookup(secret_account(original->id, SecretKind::mysql_password)), mysql);

  ASSERT_TRUE(delete_profile(*db_, store_, copy->id).ok());
  ASSERT_TRUE(delete_profile(*db_, store_, original->id).ok());
}

TEST_F(KeyringTest, DuplicateOfALongNameFailsValidation) {
  // The suffix " (copy)" adds 7 characters, so 114 becomes 121, one more than the limit of 120. A
  // name of 113 characters would just fit.
  auto original =
      save_profile_record(*db_, store_, std::nullopt, direct_profile_input(std::string(114, 'n')));
  ASSERT_TRUE(original.ok()) << original.error().message;
  auto copy = duplicate_profile(*db_, store_, original->id);
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error().kind, ErrorKind::validation);
  EXPECT_EQ(copy.error().message, "Profile name is too long (max 120 characters)");
}

// Plain byte order would put "Alpha" and "Gamma" before "alpha2" and "beta", as capitals sort
// first. The expected list mixes the cases, and "Alpha" precedes "alpha2" because it is its
// beginning.
TEST_F(KeyringTest, ListsByNameWithoutRegardToCase) {
  EXPECT_TRUE(list_profiles(*db_).value().empty());
  for (const char* name : {"beta", "Alpha", "alpha2", "Gamma"}) {
    ASSERT_TRUE(save_profile_record(*db_, store_, std::nullopt, direct_profile_input(name)).ok());
  }
  auto listed = list_profiles(*db_);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  std::vector<std::string> names;
  for (const auto& profile : *listed) names.push_back(profile.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "Gamma"}));
}

TEST_F(KeyringTest, NewProfileWhoseRowFailsLeavesNoSecret) {
  // The trigger makes SQLite abort each insert into profiles, which lets the row fail while the
  // keyring works.
  exec_sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON profiles BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  ProfileInput input = direct_profile_input();
  const std::string password = unique_secret();
  input.mysql_password = SecretUpdate::set(password);
  auto saved = save_profile_record(*db_, store_, std::nullopt, input);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, ErrorKind::storage);
  EXPECT_EQ(saved.error().message.rfind("Local database error: ", 0), 0u) << saved.error().message;
  // The dump covers the whole service. The failed save returns no id, so there is no account name
  // to look up.
  EXPECT_EQ(keyring_dump().find(password), std::string::npos);
}

// The keyring cannot be made to refuse one write on demand, so this wrapper refuses the writes
// of one secret kind and hands everything else to the real store.
class RefusingStore final : public CredentialStore {
 public:
  // The suffix is the last part of an account name together with its colon, as in
  // "profile:<id>:ssh-password", so a kind is matched whole and not by the tail of a longer name.
  // The real store is held by reference and must outlive this object.
  RefusingStore(const CredentialStore& real, SecretKind refused)
      : real_(real), suffix_(std::string(":") + std::string(secret_kind_text(refused))) {}
  Result<std::optional<std::string>> get(std::string_view account) const override {
    return real_.get(account);
  }
  Status set(std::string_view account, std::string_view secret) const override {
    // Uses the application's own error builder, so the message a caller sees has the same wording
    // as a true write failure.
    if (account.ends_with(suffix_)) return credential_store_error("write to", "refused");
    return real_.set(account, secret);
  }
  // Removal must reach the real store for the refused kind as well: undoing a half-finished save
  // depends on it.
  Status remove(std::string_view account) const override { return real_.remove(account); }
  Result<std::vector<std::string>> accounts() const override { return real_.accounts(); }
  std::string_view backend_name() const override { return real_.backend_name(); }

 private:
  const CredentialStore& real_;
  std::string suffix_;
};

TEST_F(KeyringTest, NewProfileWhoseLaterSecretFailsLeavesNoSecret) {
  // Only the passphrase is refused; the other two writes go through to the keyring. Whatever was
  // stored before the refusal has to be taken back, since no row will ever point to it.
  RefusingStore refusing(store_, SecretKind::ssh_key_passphrase);
  ProfileInput input = tunnel_profile_input();
  const std::string mysql = unique_secret();
  const std::string ssh = unique_secret();
  input.mysql_password = SecretUpdate::set(mysql);
  input.ssh_password = SecretUpdate::set(ssh);
  input.ssh_passphrase = SecretUpdate::set(unique_secret());
  auto saved = save_profile_record(*db_, refusing, std::nullopt, input);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, ErrorKind::credential_store);
  EXPECT_EQ(saved.error().message,
            "Could not write to the secure credential store: refused. Secrets are never stored "
            "in plaintext; make sure your OS keychain / Secret Service is available and "
            "unlocked.");
  const std::string dump = keyring_dump();
  EXPECT_EQ(dump.find(mysql), std::string::npos);
  EXPECT_EQ(dump.find(ssh), std::string::npos);
  EXPECT_TRUE(list_profiles(*db_).value().empty());
}

// The five commands as the page calls them: through the dispatcher, with JSON arguments.
class ProfileCommandsTest : public KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    // A skip or a fatal failure in the base class returns only from its own SetUp. Without this
    // check the code below would go on with a null database.
    if (IsSkipped() || HasFatalFailure()) return;
    // The commands get the fixture's database but a store with an id of its own. The tests can
    // still see its items, because keyring_lookup does not ask for a store.
    auto state = std::make_shared<AppState>();
    state->db = db_;
    state->credentials = std::make_shared<KeychainStore>(new_uuid_v4());
    states_.manage(state);
    // Everything any layer logs, at every level, to look for secrets in it. The capture is
    // shared: a dispatcher thread may still be writing a line when the fixture goes away.
    log::install(*log::Filter::parse("trace"), false, [log = log_](std::string_view line) {
      std::lock_guard lock(log->mutex);
      log->text += line;
    });
  }
  // Puts the logging set by the environment in place of the capture, so that later tests in this
  // process do not keep writing into it.
  void TearDown() override { log::init_from_env(); }

  struct Answer {
    bool ok = false;
    nlohmann::json value;
  };

  // Sends one command and waits for its answer, which may arrive on another thread. The responder
  // shares ownership of the promise, so an answer that comes after the 60 seconds still finds a
  // live object instead of a stack frame that is gone.
  Answer call(const std::string& command, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Responder responder([promise](bool ok, nlohmann::json value) {
      promise->set_value(Answer{ok, std::move(value)});
    });
    // The dispatcher's return value only says whether it took the call; the result of the command
    // comes through the responder.
    EXPECT_TRUE(dispatcher_(shell::Call{command, std::move(args), false, "main", responder}));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was not answered";
      return {};
    }
    return future.get();
  }

  // Copies the text under the lock, since dispatcher threads may be adding lines at the same
  // moment.
  std::string log_text() {
    std::lock_guard lock(log_->mutex);
    return log_->text;
  }

  // The order of these members counts: the shell is built from the context, and the dispatcher
  // from the shell and the state registry, so each must exist before the one that uses it.
  AppContext context_ = build_app_context({});
  shell::HeadlessShell shell_{context_, [](const nlohmann::json&) {}};
  StateRegistry states_;
  Dispatcher dispatcher_{default_command_table(), shell_, states_};
  struct CapturedLog {
    std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
};

// A complete direct profile with a password to set; other tests change single fields of it. The
// secret is an object with an action and a value, and a bare string in its place is refused.
nlohmann::json input_json(const std::string& password) {
  return {{"name", "Prod"},
          {"environment", "production"},
          {"connectionType", "direct_tcp"},
          {"mysqlHost", "db.example.com"},
          {"mysqlPort", 3306},
          {"mysqlUsername", "app"},
          {"connectTimeoutSecs", 10},
          {"mysqlPassword", {{"action", "set"}, {"value", password}}}};
}

// Follows one password through the commands and then looks for it where it must not be: in the
// database files and in everything logged on the way.
TEST_F(ProfileCommandsTest, SaveListDuplicateAndDeleteThroughTheDispatcher) {
  const std::string password = unique_secret();
  auto saved = call("save_profile", {{"id", nullptr}, {"input", input_json(password)}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // The number of fields in the answer. A field added to the profile's JSON changes it, which is a
  // prompt to check that the new field gives away no secret.
  EXPECT_EQ(saved.value.size(), 22u);
  EXPECT_EQ(saved.value["hasMysqlPassword"], true);
  const std::string id = saved.value["id"];

  auto listed = call("list_profiles", nlohmann::json::object());
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["id"], id);
  EXPECT_EQ(listed.value[0]["hasMysqlPassword"], true);
  EXPECT_EQ(keyring_lookup(secret_account(id, SecretKind::mysql_password)), password);

  auto copy = call("duplicate_profile", {{"id", id}});
  ASSERT_TRUE(copy.ok) << copy.value.dump();
  EXPECT_EQ(copy.value["name"], "Prod (copy)");
  const std::string copy_id = copy.value["id"];
  EXPECT_EQ(keyring_lookup(secret_account(copy_id, SecretKind::mysql_password)), password);

  for (const auto& each : {id, copy_id}) {
    auto deleted = call("delete_profile", {{"id", each}});
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    EXPECT_TRUE(deleted.value.is_null());
    EXPECT_FALSE(keyring_lookup(secret_account(each, SecretKind::mysql_password)).has_value());
  }
  auto gone = call("get_profile", {{"id", id}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value,
            (nlohmann::json{{"code", "not_found"}, {"message", "Connection profile not found"}}));

  EXPECT_FALSE(store_files_contain(password));
  EXPECT_EQ(log_text().find(password), std::string::npos);
}

// Arguments are checked while the call is being decoded. Such an error is a plain text, unlike the
// object with code and message that a command returns when it fails.
TEST_F(ProfileCommandsTest, UnreadableArgumentsAreRefusedBeforeTheCommandRuns) {
  auto missing = call("get_profile", nlohmann::json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "command get_profile missing required key id");

  nlohmann::json bad_name = input_json("unused-pw");
  bad_name["name"] = 5;
  // The call has no id, and the error is still about the input: a missing id is accepted and means
  // a new profile.
  auto wrong_type = call("save_profile", {{"input", bad_name}});
  EXPECT_FALSE(wrong_type.ok);
  EXPECT_EQ(wrong_type.value,
            "invalid args `input` for command `save_profile`: invalid type: integer, expected "
            "a string");

  // The password stands where an object is expected. The error may describe the wrong type but
  // must not repeat the value, as it would then reach the page and the log.
  const std::string password = unique_secret();
  nlohmann::json bare = input_json("unused-pw");
  bare["mysqlPassword"] = password;
  auto bare_secret = call("save_profile", {{"input", bare}});
  EXPECT_FALSE(bare_secret.ok);
  EXPECT_EQ(bare_secret.value.dump().find(password), std::string::npos);

  auto invalid = call("save_profile", {{"input", input_json("unused-pw")}, {"id", 7}});
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(
      invalid.value.get<std::string>().rfind("invalid args `id` for command `save_profile`", 0),
      0u);
  // None of the refused saves may have left a row.
  EXPECT_TRUE(call("list_profiles", nlohmann::json::object()).value.empty());
}

// A session bus of its own without a Secret Service on it.
class BusWithoutSecrets {
 public:
  BusWithoutSecrets() {
    // The socket's path lies in this object's own folder. The same address goes into the
    // configuration and to the clients, and the appearance of that file shows that the daemon is
    // up.
    address_ = "unix:path=" + dir_.file("bus");
    std::ofstream(dir_.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    std::string program = "/usr/bin/dbus-daemon";
    std::string config = "--config-file=" + dir_.file("bus.conf");
    std::string nofork = "--nofork";
    char* argv[] = {program.data(), config.data(), nofork.data(), nullptr};
    // Its start-up warnings (fd limits) are of no interest here.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // On failure pid_ is set back to -1. The loop below, the destructor and ready() all take that
    // to mean that there is no process.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // A bound against a daemon that never comes up, as long as the keyring fixture's: a loaded
    // machine can take seconds to start it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Looks every 10 milliseconds for the socket file and gives up at the deadline without an
    // error. The caller has to ask ready().
    while (pid_ > 0 && !std::filesystem::exists(dir_.file("bus")) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~BusWithoutSecrets() {
    if (pid_ > 0) {
      // The daemon is ended and waited for while its folder still exists, because members are
      // destroyed only after this body.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return pid_ > 0 && std::filesystem::exists(dir_.file("bus")); }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// A tunnel profile that signs in through the SSH agent and carries no MySQL password, so saving it
// needs nothing from the keyring.
nlohmann::json tunnel_json() {
  nlohmann::json input = input_json("unused-pw");
  input.erase("mysqlPassword");
  input["connectionType"] = "ssh_tunnel";
  input["ssh"] = {{"host", "bastion.example.com"},
                  {"port", 22},
                  {"username", "deploy"},
                  {"authMethod", "agent"}};
  return input;
}

// The real start-up behind tarnwell-harness, with its own data folder and the given bus.
class HarnessProfiles {
 public:
  // The initialiser reads home_, which must therefore be declared before harness_. That order also
  // makes the process object go before the folder it works in. All folders of the application are
  // moved into that folder, so the tests do not touch the user's data.
  explicit HarnessProfiles(const std::string& bus)
      : harness_({{"HOME", home_.path()},
                  {"XDG_DATA_HOME", home_.file("data")},
                  {"XDG_CONFIG_HOME", home_.file("config")},
                  {"DBUS_SESSION_BUS_ADDRESS", bus},
                  {"TARNWELL_LOG", "trace"},
                  {"DISPLAY", ""}}) {}

  testing::HarnessProcess& operator*() { return harness_; }
  testing::HarnessProcess* operator->() { return &harness_; }
  std::filesystem::path data_dir() const {
    return std::filesystem::path(home_.file("data")) / kService;
  }

 private:
  TempDir home_;
  testing::HarnessProcess harness_;
};

// Like store_files_contain but with all subfolders, since the harness lays out its data folder
// itself.
bool folder_contains(const std::filesystem::path& folder, const std::string& text) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(KeyringTest, HarnessSavesThePasswordOnlyInTheKeyring) {
  HarnessProfiles harness(bus());
  const std::string password = unique_secret();
  auto saved = harness->call("save_profile", {{"id", nullptr}, {"input", input_json(password)}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const std::string id = saved["value"]["id"];

  auto listed = harness->call("list_profiles");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["value"].size(), 1u);
  EXPECT_EQ(listed["value"][0]["hasMysqlPassword"], true);
  EXPECT_EQ(keyring_lookup(secret_account(id, SecretKind::mysql_password)), password);

  ASSERT_EQ(harness->call("delete_profile", {{"id", id}})["ok"], true);
  // The process has to be finished before its files and its error output are searched; until then
  // either could still grow.
  EXPECT_EQ(harness->finish(), 0);
  EXPECT_FALSE(folder_contains(harness.data_dir(), password));
  EXPECT_EQ(harness->error_output().find(password), std::string::npos);
  EXPECT_FALSE(keyring_lookup(secret_account(id, SecretKind::mysql_password)).has_value());
}

// A new profile with a password, saved through the harness; its id (empty on failure).
std::string save_new(testing::HarnessProcess& harness) {
  // Without an id the call creates a profile. A failure is recorded here, and the empty id makes
  // the caller stop with its own ASSERT.
  auto saved = harness.call("save_profile", {{"input", input_json(unique_secret())}});
  EXPECT_EQ(saved["ok"], true) << saved.dump();
  return saved["ok"] == true ? saved["value"]["id"].get<std::string>() : std::string();
}

// Empty when there is no item, so a comparison with "" checks that the password is gone.
std::string password_of(const std::string& id) {
  return keyring_lookup(secret_account(id, SecretKind::mysql_password)).value_or("");
}

// Sends a save and a delete of the same profile without waiting in between. Two outcomes are
// right: the save wins and is then deleted, or the delete wins and the save answers not_found.
// What must not happen is a save that writes its row or its secret after the delete. The race is
// run 100 times because one round may hit only one order.
TEST_F(KeyringTest, ASaveRacingADeleteNeverBringsTheProfileBack) {
  HarnessProfiles harness(bus());
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const std::string id = save_new(*harness);
    ASSERT_FALSE(id.empty());
    const int save =
        harness->send("save_profile", {{"id", id}, {"input", input_json(unique_secret())}});
    const int remove = harness->send("delete_profile", {{"id", id}});
    // Answers are fetched by the number that send returned, so it does not matter which command
    // finishes first.
    auto save_answer = harness->answer(save);
    auto delete_answer = harness->answer(remove);
    ASSERT_TRUE(save_answer && delete_answer);
    EXPECT_EQ((*delete_answer)["ok"], true) << delete_answer->dump();
    if ((*save_answer)["ok"] != true) {
      EXPECT_EQ(
          (*save_answer)["error"],
          (nlohmann::json{{"code", "not_found"}, {"message", "Connection profile not found"}}));
    }
    auto after = harness->call("get_profile", {{"id", id}});
    EXPECT_EQ(after["error"]["code"], "not_found") << after.dump();
    EXPECT_EQ(password_of(id), "") << "a secret outlived its deleted profile";
  }
}

// Sends 50 saves of one profile at once, each with its own name and password. Any of them may come
// last, but row and keyring must come from the same one: if the row says "Prod 7", the keyring
// must hold the password sent with "Prod 7".
TEST_F(KeyringTest, ConcurrentUpdatesLeaveRowAndPasswordFromOneRequest) {
  HarnessProfiles harness(bus());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string id = save_new(*harness);
    ASSERT_FALSE(id.empty());
    std::map<std::string, std::string> password_by_name;
    std::vector<int> calls;
    for (int i = 0; i < 50; ++i) {
      nlohmann::json input = input_json(unique_secret());
      input["name"] = "Prod " + std::to_string(i);
      password_by_name[input["name"]] = input["mysqlPassword"]["value"];
      calls.push_back(harness->send("save_profile", {{"id", id}, {"input", input}}));
    }
    for (int call : calls) {
      auto answer = harness->answer(call);
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    }
    auto row = harness->call("get_profile", {{"id", id}});
    ASSERT_EQ(row["ok"], true) << row.dump();
    const std::string name = row["value"]["name"];
    EXPECT_EQ(password_of(id), password_by_name[name]) << "row and password from different saves";
    ASSERT_EQ(harness->call("delete_profile", {{"id", id}})["ok"], true);
  }
}

// Of 20 deletes sent together exactly one may find the profile; the other 19 must answer
// not_found. Two successes would mean that the check and the removal are not one step.
TEST_F(KeyringTest, ConcurrentDeletesAnswerOkOnceAndNotFoundAfter) {
  HarnessProfiles harness(bus());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string id = save_new(*harness);
    ASSERT_FALSE(id.empty());
    std::vector<int> calls;
    for (int i = 0; i < 20; ++i) calls.push_back(harness->send("delete_profile", {{"id", id}}));
    int deleted = 0;
    for (int call : calls) {
      auto answer = harness->answer(call);
      ASSERT_TRUE(answer);
      if ((*answer)["ok"] == true) {
        ++deleted;
      } else {
        EXPECT_EQ((*answer)["error"]["code"], "not_found") << answer->dump();
      }
    }
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(password_of(id), "");
  }
}

// Saving writes to two places, and a kill can fall between them. The next start has to remove
// items of its own store that have no row, and must leave every saved row with its password.
TEST_F(KeyringTest, AStartAfterAKillLeavesNoSecretWithoutItsRow) {
  TempDir home;
  const std::map<std::string, std::string> env = {{"HOME", home.path()},
                                                  {"XDG_DATA_HOME", home.file("data")},
                                                  {"XDG_CONFIG_HOME", home.file("config")},
                                                  {"DBUS_SESSION_BUS_ADDRESS", bus()},
                                                  {"DISPLAY", ""}};
  {
    testing::HarnessProcess harness(env);
    std::vector<int> calls;
    for (int i = 0; i < 40; ++i) {
      calls.push_back(harness.send("save_profile", {{"input", input_json(unique_secret())}}));
    }
    // Waits for the fourth save only. By then some saves are done, and the others may be at any
    // stage when the signal comes.
    ASSERT_TRUE(harness.answer(calls[3]));
    // SIGKILL cannot be caught, so the process gets no chance to undo a save it has begun.
    harness.signal(SIGKILL);
    harness.finish();
  }
  // Planted as a cut-short save would leave it, beside an item that is not a profile's.
  const std::string store_id = store_id_of(home);
  ASSERT_FALSE(store_id.empty());
  // Whether the kill itself left an orphan depends on timing. This one makes sure that the sweep
  // has something to find, so that the check of the log line at the end does not depend on luck.
  const std::string orphan = secret_account(new_uuid_v4(), SecretKind::ssh_password);
  keyring_store(orphan, unique_secret(), store_id);
  keyring_store("not-a-profile-account", "kept", store_id);

  testing::HarnessProcess harness(env);
  auto listed = harness.call("list_profiles");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  std::set<std::string> rows;
  for (const auto& profile : listed["value"]) rows.insert(profile["id"].get<std::string>());
  // Opened with the harness's store id, so it lists the items that store has marked, the planted
  // ones included.
  auto accounts = KeychainStore(store_id).accounts();
  ASSERT_TRUE(accounts.ok()) << accounts.error().message;
  for (const std::string& account : *accounts) {
    // Gives no id for an account that does not belong to a profile, and such an item is passed
    // over here as the sweep must pass over it.
    auto id = secret_account_profile(account);
    if (id) EXPECT_TRUE(rows.contains(*id)) << account << " has no row";
  }
  EXPECT_FALSE(keyring_lookup(orphan).has_value());
  EXPECT_EQ(keyring_lookup("not-a-profile-account"), "kept");
  // The opposite direction: the sweep must not take a secret whose row was completed before the
  // kill.
  for (const std::string& id : rows) {
    EXPECT_NE(password_of(id), "") << "a saved profile lost its password";
  }
  EXPECT_EQ(harness.finish(), 0);
  EXPECT_NE(harness.error_output().find("orphaned secret"), std::string::npos);
}

// Two data folders of one user share the keyring: each start sweeps away only the orphans of
// its own store, and leaves items written before items named their store.
TEST_F(KeyringTest, TwoDataFoldersOnOneKeyringKeepEachOthersSecrets) {
  // The folder is kept apart from the process, so that the same home can be started several times.
  struct Home {
    TempDir dir;
    std::map<std::string, std::string> env;
    std::string profile;
    std::string password = unique_secret();
  };
  std::array<Home, 2> homes;
  for (Home& home : homes) {
    home.env = testing::harness_env(home.dir);
    home.env["DBUS_SESSION_BUS_ADDRESS"] = bus();
    testing::HarnessProcess harness(home.env);
    auto saved = harness.call("save_profile", {{"input", input_json(home.password)}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    home.profile = saved["value"]["id"];
    EXPECT_EQ(harness.finish(), 0);
  }
  const std::string first_store = store_id_of(homes[0].dir);
  ASSERT_FALSE(first_store.empty());
  ASSERT_NE(first_store, store_id_of(homes[1].dir));
  // Marked with the first home's store id, so only a start of that home may remove it.
  const std::string orphan = secret_account(new_uuid_v4(), SecretKind::mysql_password);
  keyring_store(orphan, unique_secret(), first_store);
  const std::string older = secret_account(new_uuid_v4(), SecretKind::mysql_password);
  // Carries no store, so neither home can tell whose it is, and both have to leave it alone.
  keyring_store(older, "kept");

  // The second home starts before and after the first, so each of them starts while the other's
  // secrets lie in the keyring. A sweep that ignored the store id would take the other profile's
  // password.
  for (int i : {1, 0, 1}) {
    testing::HarnessProcess harness(homes[i].env);
    auto listed = harness.call("list_profiles");
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    ASSERT_EQ(listed["value"].size(), 1u);
    EXPECT_EQ(listed["value"][0]["hasMysqlPassword"], true);
    EXPECT_EQ(harness.finish(), 0);
  }
  for (const Home& home : homes) EXPECT_EQ(password_of(home.profile), home.password);
  EXPECT_FALSE(keyring_lookup(orphan).has_value()) << "the orphan of the first store stayed";
  EXPECT_EQ(keyring_lookup(older), "kept");
}

// Items written before items named their store are still read, and a new secret for their
// account replaces them; an item of another store is not this store's to read.
TEST_F(KeyringTest, ItemsWithoutAStoreAreReadAndReplaced) {
  const std::string account = secret_account(new_uuid_v4(), SecretKind::mysql_password);
  keyring_store(account, "written-before");
  EXPECT_EQ(store_.get(account).value(), "written-before");
  // The item can be read but is not listed: accounts() reports only what carries this store's id.
  // That keeps items of unknown origin out of reach of anything that works from the list.
  EXPECT_TRUE(store_.accounts().value().empty());

  const std::string secret = unique_secret();
  ASSERT_TRUE(store_.set(account, secret).ok());
  EXPECT_EQ(store_.get(account).value(), secret);
  EXPECT_EQ(keyring_dump().find("written-before"), std::string::npos)
      << "the older item outlived its replacement";
  // The new item is marked with the store's id and therefore listed now.
  EXPECT_EQ(store_.accounts().value(), std::vector<std::string>{account});

  const std::string elsewhere = secret_account(new_uuid_v4(), SecretKind::ssh_password);
  keyring_store(elsewhere, unique_secret(), new_uuid_v4());
  // An item of another store counts as absent, which is a success without a value and not an
  // error.
  EXPECT_FALSE(store_.get(elsewhere).value().has_value());
  ASSERT_TRUE(store_.remove(account).ok());
  EXPECT_FALSE(keyring_lookup(account).has_value());
}

// A keyring that stays locked: the prompt that would unlock it is dismissed (nothing on the
// private bus can show one, as with a user's Cancel), and every read of a stored secret then
// fails with the store's error before anything connects with the secret missing.
constexpr const char* kLocked =
    "Could not read from the secure credential store: the keyring that holds the secret is "
    "locked and was not unlocked. Secrets are never stored in plaintext; make sure your OS "
    "keychain / Secret Service is available and unlocked.";

// A loopback port that listens and never accepts: a connection attempt stays in its queue.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which asks the system for a free one. getsockname
    // then reads back the port that was chosen.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      // port_ stays 0 when a step fails, and the test checks for that before it uses the port.
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The descriptor has one owner. A copy would close it a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Asks without waiting. A listening socket is readable when a connection stands in its queue,
  // and as nothing here accepts one, an attempt made earlier in the test still shows.
  bool reached() const {
    pollfd pending{fd_, POLLIN, 0};
    return ::poll(&pending, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(KeyringTest, EveryKindOfStoredSecretIsAReadFailureWhileTheKeyringStaysLocked) {
  const std::string id = new_uuid_v4();
  constexpr std::array<SecretKind, 3> kinds = {SecretKind::mysql_password, SecretKind::ssh_password,
                                               SecretKind::ssh_key_passphrase};
  for (SecretKind kind : kinds) {
    // The secrets have to be stored before the lock, as a locked keyring could not take them.
    ASSERT_TRUE(store_.set(secret_account(id, kind), unique_secret()).ok());
  }
  ASSERT_TRUE(keyring_->lock());
  for (SecretKind kind : kinds) {
    SCOPED_TRACE(std::string(secret_kind_text(kind)));
    // Exactly one flag is true in each round, so the failure must come from the kind under test
    // and not from one read before it.
    auto secrets = load_profile_secrets(store_, id, kind == SecretKind::mysql_password,
                                        kind == SecretKind::ssh_password,
                                        kind == SecretKind::ssh_key_passphrase);
    ASSERT_FALSE(secrets.ok());
    EXPECT_EQ(secrets.error().kind, ErrorKind::credential_store);
    EXPECT_EQ(secrets.error().message, kLocked);
  }
  EXPECT_TRUE(keyring_->locked()) << "the prompt was dismissed, not answered";
}

// A profile to the port with the one secret of its kind ("mysql", "ssh-password", "passphrase").
nlohmann::json locked_profile_json(const std::string& kind, int port) {
  // The same port serves as the MySQL port and as the SSH port. Whichever connection would be
  // opened first, directly or through the tunnel, it lands at the listener.
  nlohmann::json input = {{"name", "Locked " + kind},
                          {"environment", "local"},
                          {"connectionType", kind == "mysql" ? "direct_tcp" : "ssh_tunnel"},
                          {"mysqlHost", "127.0.0.1"},
                          {"mysqlPort", port},
                          {"mysqlUsername", "app"},
                          {"connectTimeoutSecs", 5}};
  const nlohmann::json secret = {{"action", "set"}, {"value", unique_secret()}};
  nlohmann::json ssh = {{"host", "127.0.0.1"}, {"port", port}, {"username", "deploy"}};
  if (kind == "mysql") {
    input["mysqlPassword"] = secret;
  } else if (kind == "ssh-password") {
    ssh["authMethod"] = "password";
    input["ssh"] = ssh;
    input["sshPassword"] = secret;
  } else {
    ssh["authMethod"] = "private_key";
    ssh["privateKeyPath"] = "~/.ssh/id_ed25519";
    input["ssh"] = ssh;
    input["sshPassphrase"] = secret;
  }
  return input;
}

// The test of a saved profile: its form as saved, every secret kept.
nlohmann::json saved_test(const std::string& id, nlohmann::json input) {
  // Replaces the secret that the saved form carried with a request to keep it. If the value stayed
  // in the form, the command could use that and would not have to read the locked keyring.
  for (const char* secret : {"mysqlPassword", "sshPassword", "sshPassphrase"}) {
    input[secret] = {{"action", "keep"}};
  }
  return {{"input", {{"profileId", id}, {"profile", input}}}};
}

TEST_F(KeyringTest, TestsListsAndValidationAnswerTheLockedStoreAndConnectNowhere) {
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  HarnessProfiles harness(bus());
  // For each kind the id of the saved profile and the form it was saved with; saved_test needs
  // both.
  std::map<std::string, std::pair<std::string, nlohmann::json>> saved;
  for (const std::string kind : {"mysql", "ssh-password", "passphrase"}) {
    nlohmann::json input = locked_profile_json(kind, listener.port());
    auto answer = harness->call("save_profile", {{"id", nullptr}, {"input", input}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    saved[kind] = {answer["value"]["id"], input};
  }
  ASSERT_TRUE(keyring_->lock());

  const nlohmann::json refusal = {{"code", "credential_store"}, {"message", kLocked}};
  const auto& [mysql_id, mysql_input] = saved["mysql"];
  // Each command here needs a stored secret before it can connect. All must give the identical
  // error object, so none may hide the store's failure behind a connection error.
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"test_mysql_connection", saved_test(mysql_id, mysql_input)},
      {"list_databases", {{"profileId", mysql_id}}},
      {"inspect_source_database", {{"profileId", mysql_id}, {"database", "app"}}},
      {"test_ssh_connection",
       saved_test(saved["ssh-password"].first, saved["ssh-password"].second)},
      {"test_ssh_connection", saved_test(saved["passphrase"].first, saved["passphrase"].second)},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command + " " + args.dump());
    auto answer = harness->call(command, args);
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_EQ(answer["error"], refusal) << answer.dump();
  }

  // Validation differs from the other commands: the call itself succeeds, and the failures are
  // reported as checks, one for each side of the clone.
  auto validated =
      harness->call("validate_clone", {{"request",
                                        {{"sourceProfileId", mysql_id},
                                         {"sourceDatabase", "app"},
                                         {"destinationProfileId", saved["ssh-password"].first},
                                         {"destinationDatabase", "app_copy"}}}});
  ASSERT_EQ(validated["ok"], true) << validated.dump();
  EXPECT_EQ(validated["value"]["canProceed"], false);
  // Collects the messages of the failed checks by id. A check that did not fail reads as an empty
  // string below and so does not match.
  std::map<std::string, std::string> failed;
  for (const auto& check : validated["value"]["checks"]) {
    if (check["status"] == "failed") failed[check["id"]] = check["message"];
  }
  EXPECT_EQ(failed["source_connect"], kLocked) << validated.dump(1);
  EXPECT_EQ(failed["dest_connect"], kLocked) << validated.dump(1);

  // The error messages alone would not show whether a connection was tried first. The empty queue
  // does.
  EXPECT_FALSE(listener.reached()) << "a connection went out without its secret";
  EXPECT_TRUE(keyring_->locked());
  EXPECT_EQ(harness->finish(), 0);
}

// The run reads the secrets again: a keyring locked after the validation fails it there.
TEST_F(KeyringTest, ARunWhoseKeyringWasLockedAfterValidationFailsWithTheStoreError) {
  TW_REQUIRE_MARIADB();
  testing::ScratchDatabase source("tw_locked_run");
  auto admin = testing::admin_session();
  testing::run_sql(admin, {fmt::format("CREATE TABLE `{}`.t (id INT PRIMARY KEY)", source.name())});
  // Only a name: nothing creates this database beforehand, so finding it at the end would mean
  // that the run had changed the server.
  const std::string destination = source.name() + "_copy";
  const MysqlTarget server = testing::mariadb_tcp_target();
  const nlohmann::json input = {
      {"name", "Local server"},
      {"environment", "local"},
      {"connectionType", "direct_tcp"},
      {"mysqlHost", server.host},
      {"mysqlPort", server.port},
      {"mysqlUsername", server.user},
      {"connectTimeoutSecs", 10},
      {"tlsMode", "disabled"},
      {"mysqlPassword", {{"action", "set"}, {"value", server.password.value_or("")}}}};
  HarnessProfiles harness(bus());
  auto saved = harness->call("save_profile", {{"id", nullptr}, {"input", input}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const std::string id = saved["value"]["id"];
  auto validated = harness->call("validate_clone", {{"request",
                                                     {{"sourceProfileId", id},
                                                      {"sourceDatabase", source.name()},
                                                      {"destinationProfileId", id},
                                                      {"destinationDatabase", destination}}}});
  ASSERT_EQ(validated["ok"], true) << validated.dump();
  ASSERT_EQ(validated["value"]["canProceed"], true) << validated["value"]["checks"].dump(1);

  // The lock falls between the validation, which had to read the password, and the run, which must
  // read it anew.
  ASSERT_TRUE(keyring_->lock());
  auto started = harness->call(
      "start_clone", {{"planId", validated["value"]["planId"]}, {"confirmation", nullptr}});
  // The start is accepted although the keyring is locked. The failure arrives later, in the event
  // that reports the end of the run.
  ASSERT_EQ(started["ok"], true) << started.dump();
  auto finished = harness->wait_for_records("event", "clone://finished", 1);
  ASSERT_EQ(finished.size(), 1u) << harness->error_output();
  EXPECT_EQ(finished[0]["payload"]["status"], "failed") << finished[0].dump(1);
  EXPECT_EQ(finished[0]["payload"]["errorSummary"],
            std::string(kLocked) + " The destination was not modified.")
      << finished[0].dump(1);
  auto created = admin.query_value(fmt::format(
      "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '{}'", destination));
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ(*created, "0");
  EXPECT_EQ(harness->finish(), 0);
}

struct UnavailableCase {
  // Also the suffix of the test's name, so it may hold only letters, digits and underscores, and
  // each case needs a different one.
  std::string what;
  bool private_bus;  // false: no bus at all
};

class UnavailableStoreTest : public ::testing::TestWithParam<UnavailableCase> {};

TEST_P(UnavailableStoreTest, SecretsFailWhileProfilesWithoutThemSave) {
  // Started in both cases, though only one of them uses its address.
  BusWithoutSecrets bus;
  ASSERT_TRUE(bus.ready()) << "dbus-daemon did not start";
  // An empty folder. The address built from it names a socket that does not exist, so connecting
  // to the bus fails outright.
  TempDir nothing;
  HarnessProfiles harness(GetParam().private_bus ? bus.address()
                                                 : "unix:path=" + nothing.file("no-bus-here"));

  auto tunnel = harness->call("save_profile", {{"input", tunnel_json()}});
  EXPECT_EQ(tunnel["ok"], true) << tunnel.dump();

  const std::string password = unique_secret();
  nlohmann::json with_password = tunnel_json();
  with_password["mysqlPassword"] = {{"action", "set"}, {"value", password}};
  auto refused = harness->call("save_profile", {{"input", with_password}});
  ASSERT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], "credential_store");
  const std::string message = refused["error"]["message"];
  const std::string prefix = "The OS credential store is unavailable: ";
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  // The reason after the prefix differs between the two cases, so the test only asks that there is
  // one. The complete message is kept to compare the later errors and the log line with it.
  EXPECT_GT(message.size(), prefix.size());

  auto direct_with_password = harness->call("save_profile", {{"input", input_json(password)}});
  EXPECT_EQ(direct_with_password["error"],
            (nlohmann::json{{"code", "credential_store"}, {"message", message}}));

  // A profile that holds no secret needs no keyring: the SSH secrets a direct profile drops
  // are not held, so clearing them asks nothing.
  nlohmann::json plain = input_json(password);
  plain.erase("mysqlPassword");
  auto direct = harness->call("save_profile", {{"input", plain}});
  ASSERT_EQ(direct["ok"], true) << direct.dump();
  const std::string id = direct["value"]["id"];
  // An update of a profile without secrets has to work as well. It runs the same secret handling
  // as the first save, this time against an existing row.
  plain["name"] = "Renamed";
  auto resaved = harness->call("save_profile", {{"id", id}, {"input", plain}});
  ASSERT_EQ(resaved["ok"], true) << resaved.dump();
  auto loaded = harness->call("get_profile", {{"id", id}});
  ASSERT_EQ(loaded["ok"], true) << loaded.dump();
  EXPECT_EQ(loaded["value"]["name"], "Renamed");
  EXPECT_EQ(loaded["value"]["hasMysqlPassword"], false);

  auto listed = harness->call("list_profiles");
  // The tunnel profile and the renamed direct one. The two saves that were refused for their
  // password must have left no row.
  EXPECT_EQ(listed["value"].size(), 2u);
  EXPECT_EQ(harness->call("delete_profile", {{"id", id}})["ok"], true);
  EXPECT_EQ(harness->finish(), 0);

  // Logged once, at error level, by the start-up.
  std::size_t lines = 0;
  // The harness has finished, so its error output is complete and the lines can be counted.
  std::istringstream log(harness->error_output());
  for (std::string line; std::getline(log, line);) {
    if (line.find("credential store unavailable: " + message) != std::string::npos) {
      ++lines;
      EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    }
  }
  // Two saves failed on the store, yet the line may appear only once: they answer with the message
  // from the start-up and do not log it again.
  EXPECT_EQ(lines, 1u) << harness->error_output();
  EXPECT_EQ(harness->error_output().find(password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Buses, UnavailableStoreTest,
                         ::testing::Values(UnavailableCase{"bus_without_secret_service", true},
                                           UnavailableCase{"no_bus", false}),
                         [](const auto& info) { return info.param.what; });

}  // namespace
}  // namespace tarnwell
