// Start-up recovery on a real store file, with real processes under the recorded ids and real
// working folders; and the process look-up it uses.
#include "services/clone/recovery.h"
#include "harness_client.h"
#include "harness_home.h"
#include "interrupted_summaries.h"
#include "models/settings.h"
#include "operation_rows.h"
#include "platform/process_table.h"
#include "services/clone/clone_engine.h"
#include "services/clone/work_dir.h"
#include "test_env.h"
#include "test_store.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/uuid.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// The kernel cuts this name to 15 bytes, which is why start() cuts its expected name too. If the
// process is gone the file cannot be opened and the result is empty, so callers can poll without
// handling an error.
std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Children of this test, each started through `program` (a link's path) with argv[0] that
// path; reaped by the test or at the end.
class Children {
 public:
  // Ends only what end_signal has not already taken out of the list. A reaped id may be given to
  // an unrelated process, so it must not be signalled here.
  ~Children() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // `args` holds the arguments after argv[0]. The pointer array borrows from `program` and `args`,
  // and it is built before the fork so that the child has nothing to do but exec or exit. Exit
  // code 127 means the exec failed; the wait below then runs to its deadline and the name check
  // fails.
  pid_t start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    // Recorded before the wait, so the destructor ends the child even when the expected name never
    // appears.
    pids_.push_back(pid);
    // The look-up must see the program, not the forked copy of this test.
    const std::string expected = fs::path(program).filename().string().substr(0, 15);
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (comm_of(pid) != expected && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(comm_of(pid), expected);
    return pid;
  }

  // The id of a child that has already been reaped.
  pid_t reaped() {
    // Yields an id that was real but has no process behind it. It never enters `pids_`, as there
    // is nothing left to stop.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }

  // The signal that ended the child, waiting for its end up to `patience` (0: it was still
  // running, and is stopped here).
  int end_signal(pid_t pid, std::chrono::milliseconds patience) {
    // Both ways out of this method reap the child, so it leaves the list first and the destructor
    // cannot signal its id again.
    std::erase(pids_, pid);
    const auto deadline = steady_clock::now() + patience;
    int status = 0;
    // With WNOHANG, 0 means the child still runs. The state is read before the deadline, so a
    // patience of 0 still reports a child that has already ended.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // -1 stands for an ordinary exit, which keeps it apart from 0, a child that had to be stopped
    // here.
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  // Children that have been started and not yet reaped.
  std::vector<pid_t> pids_;
};

// Gives each test its own store, its own working root and a copy of every log line. Tests write
// rows and folders as a cut-off run would leave them, call recover(), then check the rows, the
// disk and the captured lines.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.shared());
    ASSERT_TRUE(create_private_dir(work_root()));
    // The callback owns a share of the lines, so it stays valid for as long as the logger keeps
    // it, whatever happens to the fixture. The lock allows for lines logged from another thread.
    log::install(log::Filter::defaults(), false, [lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->text.emplace_back(line);
    });
  }
  // Replaces the capturing logger, so that what later tests log does not end up in this fixture's
  // lines.
  void TearDown() override { log::install(log::Filter::defaults(), false); }

  fs::path work_root() const { return fs::path(dir_.path()) / "tarnwell"; }

  // A working folder named after the id, with an export inside.
  fs::path make_work_dir(const std::string& id) {
    const fs::path dir = work_root() / id;
    EXPECT_TRUE(create_private_dir(dir));
    std::ofstream(dir / (id + "-export.sql")) << "-- partial\n";
    return dir;
  }

  // Each call builds a new engine over the same store, which lets one test act out several
  // start-ups in a row. The value is the number of operations marked as interrupted, not the
  // number of rows looked at.
  Result<std::uint64_t> recover(bool cleanup = true) {
    AppSettings settings;
    settings.auto_cleanup_temp_files = cleanup;
    auto engine =
        new_clone_engine(store_.shared(), nullptr, std::make_shared<SharedSettings>(settings),
                         nullptr, store_.dir().path());
    return recover_interrupted_operations(*engine);
  }

  // Matches a plain substring and returns copies taken under the lock. Lines are not cleared
  // between calls to recover(), so counts add up over a whole test.
  std::vector<std::string> log_lines_with(std::string_view text) {
    std::lock_guard lock(lines_->mutex);
    std::vector<std::string> found;
    for (const auto& line : lines_->text) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  struct LogLines {
    std::mutex mutex;
    std::vector<std::string> text;
  };
  TempDir dir_;
  TestStore store_;
  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
};

// The stage decides whether the destination may have been touched, and the remote flag only picks
// the wording after that. "exporting" with remote 1 is still unchanged with flag 0, while
// "importing" with remote 1 gives the remote summary with flag 1. An unknown stage counts as
// unchanged. A "completed" stage on a row still marked importing counts as partial, because the
// row was never finished.
TEST_F(RecoveryTest, SummaryAndPartialFlagByStageAndDestination) {
  struct Case {
    std::string id;
    std::string status;
    std::string stage;
    std::int64_t remote;
    const char* summary;
    const char* partial;
  } cases[] = {
      {"exporting", "exporting", "exporting", 1, kUnchanged, "0"},
      {"verifying-export", "verifying", "verifying_export", 0, kUnchanged, "0"},
      {"preparing-local", "importing", "preparing_destination", 0, kLocalPartial, "1"},
      {"importing-local", "importing", "importing", 0, kLocalPartial, "1"},
      {"importing-remote", "importing", "importing", 1, kRemotePartial, "1"},
      {"no-stage", "exporting", "somewhere", 0, kUnchanged, "0"},
      {"completed-stage", "importing", "completed", 0, kLocalPartial, "1"},
  };
  Children children;
  // One dead id serves all the rows: nothing can be killed, yet recovery must still clear the
  // column.
  const pid_t gone = children.reaped();
  for (const auto& c : cases) {
    insert_operation_row(store_.db(), {.id = c.id,
                                       .status = c.status,
                                       .stage = c.stage,
                                       .destination_is_remote = c.remote,
                                       .child_pid = gone});
  }
  // This row already has a final status, so it must be neither counted nor given a summary: eight
  // rows in the table, seven marked.
  insert_operation_row(store_.db(), {.id = "done-before", .status = "failed"});

  auto recovered = recover(false);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(*recovered, std::size(cases));
  for (const auto& c : cases) {
    auto& db = store_.db();
    EXPECT_EQ(column_text(db, c.id, "status"), "interrupted") << c.id;
    // The stage is kept as it was, so the row still tells how far the run got.
    EXPECT_EQ(column_text(db, c.id, "stage"), c.stage) << c.id;
    EXPECT_EQ(column_text(db, c.id, "error_summary"), c.summary) << c.id;
    EXPECT_EQ(column_text(db, c.id, "partial_import"), c.partial) << c.id;
    EXPECT_EQ(column_text(db, c.id, "child_pid"), "NULL") << c.id;
    EXPECT_NE(column_text(db, c.id, "completed_at"), "NULL") << c.id;
    EXPECT_NE(column_text(db, c.id, "duration_ms"), "NULL") << c.id;
    auto connection = db.lock();
    auto logs =
        prepare(connection, "SELECT level, message FROM operation_logs WHERE operation_id = ?1");
    ASSERT_TRUE(logs && logs->bind(1, c.id));
    // step() carries two answers: the outer result says whether the query worked, the inner value
    // whether there is a row. The second step below must give false, which proves there is a
    // single log line.
    ASSERT_TRUE(*logs->step()) << c.id;
    EXPECT_EQ(*logs->text("level"), "error");
    EXPECT_EQ(*logs->text("message"), c.summary);
    EXPECT_FALSE(*logs->step()) << c.id << ": one line only";
  }
  EXPECT_EQ(column_text(store_.db(), "done-before", "error_summary"), "NULL");
  EXPECT_TRUE(log_lines_with("killed orphaned").empty());

  // A second start finds nothing left to mark.
  auto again = recover(false);
  // The rows now read "interrupted", which is not an unfinished status, so the count is 0 and no
  // row is marked twice.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// A recorded id may since have passed to an unrelated process, so the id alone is no ground for a
// kill. The process must have a dump tool's name, in any letter case, and its first argument must
// name an option file lying directly in the row's own working folder. The cases that must survive
// each break one of these conditions: another folder, a nested folder, the option in second place,
// another program.
TEST_F(RecoveryTest, KillsOnlyTheExportersOwnDumpTool) {
  const std::string sleeper = built_program("tarnwell-sleeper");
  const fs::path links = fs::path(dir_.path()) / "bin";
  fs::create_directories(links);
  // A process takes its name from the link it was started through, not from the link's target, so
  // one sleeper can pose as either tool.
  for (const char* name : {"mysqldump", "MariaDB-Dump"}) fs::create_symlink(sleeper, links / name);
  Children children;

  struct Case {
    std::string program;
    std::string first_argument;  // {} stands for the row's working folder
    std::vector<std::string> more;
    bool killed;
    std::string logged_name;
  } cases[] = {
      {(links / "mysqldump").string(),
       "--defaults-file={}/client-x.cnf",
       {"--", "sales"},
       true,
       "mysqldump"},
      {(links / "MariaDB-Dump").string(),
       "--defaults-file={}/client-x.cnf",
       {"--", "sales"},
       true,
       "mariadb-dump"},
      {(links / "mysqldump").string(), "--defaults-file=/etc/mysql/client-x.cnf", {}, false, ""},
      {(links / "mysqldump").string(), "--defaults-file={}/nested/client-x.cnf", {}, false, ""},
      {(links / "mysqldump").string(),
       "--single-transaction",
       {"--defaults-file={}/client-x.cnf"},
       false,
       ""},
      {"/bin/sleep", "300", {}, false, ""},
  };
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    const std::string id = new_uuid_v4();
    const fs::path work_dir = make_work_dir(id);
    std::vector<std::string> args = {c.first_argument};
    args.insert(args.end(), c.more.begin(), c.more.end());
    for (auto& arg : args) {
      // For example, "--defaults-file={}/client-x.cnf" becomes
      // "--defaults-file=<work_root>/<id>/client-x.cnf". Every child gets the folder of its own
      // row, so a surviving case does not survive through a mix-up of rows.
      if (auto at = arg.find("{}"); at != std::string::npos) arg.replace(at, 2, work_dir.string());
    }
    const pid_t pid = children.start(c.program, args);
    pids.push_back(pid);
    insert_operation_row(store_.db(), {.id = id,
                                       .status = "exporting",
                                       .stage = "exporting",
                                       .work_dir = work_dir.string(),
                                       .child_pid = pid});
  }
  // A row whose process is gone is still marked, hence the + 1 in the count below, but it must
  // leave no log line about a kill.
  const pid_t reaped = children.reaped();
  insert_operation_row(
      store_.db(),
      {.id = new_uuid_v4(), .status = "exporting", .stage = "exporting", .child_pid = reaped});

  auto recovered = recover(false);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(*recovered, std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string line = fmt::format("killed orphaned {} (pid {})", c.logged_name, pids[i]);
    // A kill is sent before recovery returns; the end of the process may trail it.
    const auto patience = c.killed ? std::chrono::seconds(10) : std::chrono::seconds(0);
    EXPECT_EQ(children.end_signal(pids[i], patience), c.killed ? SIGKILL : 0)
        << c.program << " " << c.first_argument;
    // Counts every line with this id, whatever it says; the next check fixes the wording. Together
    // they show that the one line is the expected one. The closing bracket keeps id 12 from
    // matching 123.
    EXPECT_EQ(log_lines_with(fmt::format("(pid {})", pids[i])).size(), c.killed ? 1u : 0u)
        << c.first_argument;
    if (c.killed) EXPECT_EQ(log_lines_with(line).size(), 1u) << line;
  }
  EXPECT_TRUE(log_lines_with(fmt::format("(pid {})", reaped)).empty());
}

// Two of the six rows name a real working folder, one of them with a trailing slash. "/", a folder
// not named as an id and a link named as an id must be refused with a log line each, and a folder
// that no longer exists is passed over in silence.
TEST_F(RecoveryTest, CleanUpRemovesOnlyWorkingFoldersOfOperations) {
  const std::string interrupted_id = new_uuid_v4();
  const std::string finished_id = new_uuid_v4();
  const fs::path interrupted_dir = make_work_dir(interrupted_id);
  const fs::path finished_dir = make_work_dir(finished_id);
  // Links inside are removed, never followed.
  const fs::path outside = fs::path(dir_.path()) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "mine\n";
  // Deleting through this link would take keep.txt with it, which the check on that file would
  // show.
  fs::create_directory_symlink(outside, interrupted_dir / "link-to-outside");
  fs::create_directories(interrupted_dir / "nested" / "deeper");
  std::ofstream(interrupted_dir / "nested" / "deeper" / "part.sql") << "--\n";

  const fs::path not_an_id = work_root() / "not-an-id";
  fs::create_directories(not_an_id);
  const std::string link_id = new_uuid_v4();
  const fs::path link = work_root() / link_id;
  fs::create_directory_symlink(outside, link);
  const fs::path gone = work_root() / new_uuid_v4();

  struct Row {
    std::string id;
    std::string status;
    std::string work_dir;
  } rows[] = {
      {interrupted_id, "importing", interrupted_dir.string()},
      {finished_id, "completed", finished_dir.string() + "/"},
      {"root", "failed", "/"},
      {"bad-name", "cancelled", not_an_id.string()},
      {link_id, "interrupted", link.string()},
      {"gone", "completed", gone.string()},
  };

  // Off must come first: that pass leaves the folders for the second one to remove, and it logs no
  // refusals, so the running counts of the second pass are its own.
  for (const bool cleanup : {false, true}) {
    SCOPED_TRACE(cleanup ? "clean-up on" : "clean-up off");
    // The first pass turned the importing row into an interrupted one. Writing the rows afresh
    // gives each pass exactly one unfinished operation to mark.
    store_.exec("DELETE FROM clone_operations");
    for (const auto& r : rows) {
      insert_operation_row(store_.db(), {.id = r.id, .status = r.status, .work_dir = r.work_dir});
    }
    auto recovered = recover(cleanup);
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(*recovered, 1u);
    EXPECT_EQ(fs::exists(interrupted_dir), !cleanup);
    EXPECT_EQ(fs::exists(finished_dir), !cleanup);
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(not_an_id));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(log_lines_with("could not remove /: ").size(), cleanup ? 1u : 0u);
    EXPECT_EQ(log_lines_with("could not remove " + not_an_id.string() + ": ").size(),
              cleanup ? 1u : 0u);
    EXPECT_EQ(log_lines_with("could not remove " + link.string() + ": ").size(), cleanup ? 1u : 0u);
    EXPECT_TRUE(log_lines_with(gone.string()).empty());
    // The total equals the three refusals checked above, so no other removal failed.
    EXPECT_EQ(log_lines_with("could not remove").size(), cleanup ? 3u : 0u);
  }
}

// Calls the removal directly, one refusal at a time on the same folder. An id as second argument
// must match the folder's name; without one, the name must still be an id, as the export file's
// refusal shows.
TEST_F(RecoveryTest, StoredFolderRemovalRefusals) {
  const std::string id = new_uuid_v4();
  const fs::path dir = make_work_dir(id);
  struct Case {
    fs::path path;
    std::optional<std::string> operation_id;
    const char* reason;
  } kept[] = {
      {dir, new_uuid_v4(), "its name is not the id of its operation"},
      {dir, std::nullopt, "other users may write to the folder holding it"},
      {dir / (id + "-export.sql"), std::nullopt, "its name is not the id of its operation"},
      {"relative/" + id, std::nullopt, "it is not a working folder of an operation"},
      {dir, id, "a running operation holds it"},
  };
  for (const auto& c : kept) {
    // The expected reason also selects the set-up, so a change to these texts must keep "other
    // users" at the start and "holds it" at the end, or the condition is never set up.
    if (std::string(c.reason).starts_with("other users")) {
      fs::permissions(work_root(), fs::perms::group_write, fs::perm_options::add);
    }
    // As a run of another data folder sharing this working root holds its own folder.
    UniqueFd holder;
    if (std::string(c.reason).ends_with("holds it")) {
      holder.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(holder && hold_exclusive(holder.get()));
    }
    remove_stored_work_dir(c.path, c.operation_id);
    // Undone after every case, since a group-writable root would otherwise be a reason to refuse
    // the later ones. The holder closes at the end of each round for the same purpose.
    fs::permissions(work_root(), fs::perms::group_write, fs::perm_options::remove);
    EXPECT_TRUE(fs::exists(dir)) << c.path;
    EXPECT_EQ(log_lines_with("could not remove " + c.path.string() + ": " + c.reason).size(), 1u)
        << c.path << " " << c.reason;
  }
  // A file named as an id is not a folder.
  const fs::path file_named_as_id = work_root() / new_uuid_v4();
  std::ofstream(file_named_as_id) << "x";
  remove_stored_work_dir(file_named_as_id, std::nullopt);
  EXPECT_TRUE(fs::exists(file_named_as_id));
  EXPECT_EQ(log_lines_with(file_named_as_id.string() + ": it is not a folder").size(), 1u);

  // The same folder goes once no condition stands against it, so the refusals above came from
  // their conditions and not from the folder itself.
  remove_stored_work_dir(dir, id);
  EXPECT_FALSE(fs::exists(dir));
}

// With clean-up off, the option files (passwords and all) that runs cut short left behind are
// wiped wherever each run's working folder was; a stored path that does not name a working
// folder of its operation is not swept.
TEST_F(RecoveryTest, WipesOptionFilesWhereEachRunWorked) {
  const fs::path moved = fs::path(dir_.path()) / "moved" / "tarnwell-work";
  const fs::path plain = fs::path(dir_.path()) / "plain";
  ASSERT_TRUE(create_private_dir(moved));
  ASSERT_TRUE(create_private_dir(plain));
  // Every case draws its own id and password through the default initialisers, so a password found
  // on disk points to a single case. `file` is filled in when the folder is made.
  struct Case {
    std::string what;
    std::string status;
    fs::path root;
    bool named_after_its_operation;
    bool wiped;
    std::string id = new_uuid_v4();
    std::string password = "Tw-option-" + new_uuid_simple();
    fs::path file = {};
  } cases[] = {
      {"an unfinished run under an earlier export folder", "running", moved, true, true},
      {"a run an earlier start marked", "interrupted", moved, true, true},
      {"an unfinished run under the temporary root", "running", work_root(), true, true},
      {"a folder named after another operation", "running", moved, false, false},
      {"a folder outside any working root", "interrupted", plain, true, false},
  };
  for (Case& c : cases) {
    // For a case not named after its operation the folder still has a valid id as its name, just
    // not the one in the row.
    const fs::path dir = c.root / (c.named_after_its_operation ? c.id : new_uuid_v4());
    ASSERT_TRUE(create_private_dir(dir));
    c.file = dir / ("client-" + new_uuid_simple() + ".cnf");
    std::ofstream(c.file) << "[client]\nuser=\"app\"\npassword=\"" << c.password << "\"\n";
    insert_operation_row(store_.db(), {.id = c.id, .status = c.status, .work_dir = dir.string()});
  }
  auto recovered = recover(false);
  ASSERT_TRUE(recovered) << recovered.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fs::exists(c.file), !c.wiped);
    if (!c.wiped) continue;
    // Looks through the whole temporary folder and not just at the old path, so a copy of the
    // password under another name would be found as well.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(bytes.find(c.password), std::string::npos) << entry.path();
    }
  }
  // One line each for the folder named after another operation and the one outside any working
  // root.
  EXPECT_EQ(log_lines_with("Skipped the sweep for stale credentials files").size(), 2u);
}

// Rows are settled one at a time: the first keeps its new status and loses its folder although a
// later update fails. The failure ends the pass, so "later" stays pending, and the folders of
// finished runs, which come after the marking, are not touched.
TEST_F(RecoveryTest, FailingUpdateStopsAndLeavesLaterRows) {
  const std::string first = new_uuid_v4();
  const fs::path first_dir = make_work_dir(first);
  const std::string finished = new_uuid_v4();
  const fs::path finished_dir = make_work_dir(finished);
  insert_operation_row(
      store_.db(),
      {.id = first, .status = "exporting", .stage = "exporting", .work_dir = first_dir.string()});
  insert_operation_row(store_.db(), {.id = "refused", .status = "importing", .stage = "importing"});
  insert_operation_row(store_.db(), {.id = "later", .status = "pending", .stage = "connecting"});
  // The status is left to the helper's default, which recovery treats as finished.
  insert_operation_row(store_.db(), {.id = finished, .work_dir = finished_dir.string()});
  // ABORT undoes the refused statement and hands its text to the caller. That is why the row keeps
  // its old status and empty summary, and why the text appears in the error message.
  store_.exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON clone_operations WHEN NEW.id = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");

  auto recovered = recover(true);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().kind, ErrorKind::storage);
  EXPECT_EQ(recovered.error().message, "Local database error: refused by the test");
  EXPECT_EQ(column_text(store_.db(), first, "status"), "interrupted");
  EXPECT_FALSE(fs::exists(first_dir));
  EXPECT_EQ(column_text(store_.db(), "refused", "status"), "importing");
  EXPECT_EQ(column_text(store_.db(), "refused", "error_summary"), "NULL");
  EXPECT_EQ(column_text(store_.db(), "later", "status"), "pending");
  EXPECT_TRUE(fs::exists(finished_dir)) << "the finished folders are not reached";
}

// Unlike a failing update, a value of the wrong type must stop recovery before the first change.
// "plain" is a sound row inserted ahead of "odd", and it must stay as it was too.
TEST_F(RecoveryTest, MistypedColumnsChangeNothing) {
  const char* mistyped[] = {
      "UPDATE clone_operations SET destination_is_remote = 'yes' WHERE id = 'odd'",
      "UPDATE clone_operations SET work_dir = X'2F746D70' WHERE id = 'odd'",
  };
  for (const char* sql : mistyped) {
    store_.exec("DELETE FROM clone_operations");
    insert_operation_row(store_.db(), {.id = "plain", .status = "exporting", .stage = "exporting"});
    insert_operation_row(store_.db(), {.id = "odd", .status = "exporting", .stage = "exporting"});
    // SQLite keeps a value of another type in an ordinary column, so both updates succeed and the
    // mismatch only shows when recovery reads the row.
    store_.exec(sql);
    auto recovered = recover(true);
    ASSERT_FALSE(recovered) << sql;
    EXPECT_EQ(recovered.error().kind, ErrorKind::storage) << sql;
    // Only the prefix is fixed here; the rest of the message depends on the column.
    EXPECT_EQ(recovered.error().message.rfind("Local database error: ", 0), 0u);
    EXPECT_EQ(column_text(store_.db(), "plain", "status"), "exporting") << sql;
    EXPECT_EQ(column_text(store_.db(), "odd", "status"), "exporting") << sql;
  }
}

TEST(ProcessLookupTest, ReadsNameAndArgumentsOfTheLiveProcess) {
  Children children;
  TempDir dir;
  // The byte FF can never occur in UTF-8. name() must give the replacement character, bytes EF BF
  // BD, in its place, so that the name can be used as text.
  const fs::path link = fs::path(dir.path()) / "dump\xff-tool";
  fs::create_symlink(built_program("tarnwell-sleeper"), link);
  // The empty argument in the middle must come back as an empty string: dropping it would shift
  // "db" one place forward. arguments() leaves out argv[0].
  const pid_t pid = children.start(link.string(), {"--defaults-file=/x/client-1.cnf", "", "db"});
  auto process = find_process(pid);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->name(), "dump\xEF\xBF\xBD-tool");
  EXPECT_EQ(process->arguments(),
            (std::vector<std::string>{"--defaults-file=/x/client-1.cnf", "", "db"}));
  EXPECT_TRUE(process->kill());
  // Ended but not reaped: /proc still lists it, yet it is no live process.
  siginfo_t info{};
  // WNOWAIT waits for the end without reaping, so the child remains a zombie for the next check
  // and end_signal can still collect its status.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(find_process(pid));
  EXPECT_EQ(children.end_signal(pid, std::chrono::seconds(10)), SIGKILL);
  EXPECT_FALSE(find_process(pid));
  // To kill(2), 0 means the caller's process group and -1 every process it may signal, so neither
  // may ever pass as a process that was found.
  EXPECT_FALSE(find_process(0));
  EXPECT_FALSE(find_process(-1));
}

// Start-up through the real application: the outcome lines of its recovery step.
class RecoveryStartUpTest : public ::testing::Test {
 protected:
  // The harness's log once it has answered one call and ended.
  std::string start_up_log() {
    // The call must succeed and the exit code be 0 even in the case where recovery fails: such a
    // failure is logged and does not keep the application from working.
    HarnessProcess harness(harness_env(home_));
    EXPECT_TRUE(harness.call("get_settings")["ok"]);
    EXPECT_EQ(harness.finish(), 0);
    return harness.error_output();
  }
  TempDir home_;
};

TEST_F(RecoveryStartUpTest, LogsTheOutcome) {
  struct Case {
    int unfinished;
    bool refuse;
    std::string expected;
  } cases[] = {
      {0, false, ""},
      {3, false, "marked 3 interrupted operations"},
      {2, true, "recovery failed: Local database error: refused at start-up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    {
      // All cases share one home, so the rows and the trigger of the case before are cleared
      // first. The store is closed again at the end of the block, before the harness process opens
      // it.
      auto db = open_harness_store(home_);
      ASSERT_TRUE(db);
      auto connection = db->lock();
      ASSERT_TRUE(prepare(connection, "DELETE FROM clone_operations").value().execute());
      ASSERT_TRUE(prepare(connection, "DROP TRIGGER IF EXISTS refuse").value().execute());
      if (c.refuse) {
        ASSERT_TRUE(prepare(connection,
                            "CREATE TRIGGER refuse BEFORE UPDATE ON clone_operations BEGIN "
                            "SELECT RAISE(ABORT, 'refused at start-up'); END")
                        .value()
                        .execute());
      }
    }
    {
      auto db = open_harness_store(home_);
      // This row must not be counted: with no unfinished rows the store is still not empty, yet
      // nothing may be logged. The trigger refuses updates only, so these inserts go through.
      insert_operation_row(*db, {.id = "finished"});
      for (int i = 0; i < c.unfinished; ++i) {
        insert_operation_row(
            *db, {.id = fmt::format("op-{}", i), .status = "importing", .stage = "importing"});
      }
    }
    const std::string log = start_up_log();
    // Without the plural "s" the search finds a line about one operation as well as one about
    // several.
    const bool marked = log.find("interrupted operation") != std::string::npos;
    const bool failed = log.find("recovery failed") != std::string::npos;
    if (c.expected.empty()) {
      EXPECT_FALSE(marked || failed) << log;
    } else {
      EXPECT_NE(log.find(c.expected), std::string::npos) << log;
      // A refused update ends recovery, so the failure line must stand without a line about marked
      // operations.
      EXPECT_EQ(marked, !c.refuse) << log;
    }
  }
}

}  // namespace
}  // namespace tarnwell::testing
