/*
 * Checks the pieces around running mysqldump: the option file that carries the connection details,
 * the sweep that removes such files when they were left behind, the argument list, and the
 * filtering of the tool's error output. Credentials go into a file readable by its owner alone,
 * whose path then becomes the first argument, and a guard deletes the file when it goes out of
 * scope. The sweep tests read the log as well as the disk, since a skipped or failed removal is
 * reported only there. The tests that hand files to another user depend on running as root.
 */
#include "services/dump/database_exporter.h"

#include "platform/user_folders.h"
#include "util/log.h"

#include "file_bytes.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tarnwell {
namespace {

using testing::read_file_bytes;
using testing::TempDir;

TEST(QuoteOptionValue, Escapes) {
  // Quotes, backslashes, line feeds, tabs and carriage returns are escaped; "#", the single quote,
  // UTF-8 bytes and other control bytes stay as they are. An empty value still gets its pair of
  // quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c'd#e f\ng\th\ri", R"("a\"b\\c'd#e f\ng\th\ri")"},
      {"J\xc3\xbcrgen \x01", "\"J\xc3\xbcrgen \x01\""},
  };
  for (const auto& [value, quoted] : cases) EXPECT_EQ(quote_option_value(value), quoted);
}

// Writes the option file, checks its name and mode, and returns its text. The text must be read
// while the guard is alive, because the file is gone once the function returns.
std::string option_file_for(const MysqlTarget& target, bool ssl_mode) {
  TempDir dir;
  auto guard = write_client_option_file(dir.path(), target, ssl_mode);
  EXPECT_TRUE(guard.ok());
  if (!guard.ok()) return {};
  auto name = std::filesystem::path(guard->path()).filename().string();
  // The name is "client-", 32 characters and ".cnf", 43 in all. The sweep recognises leftovers by
  // this shape, so the two must change together.
  EXPECT_EQ(name.size(), std::string("client-.cnf").size() + 32) << name;
  EXPECT_EQ(name.rfind("client-", 0), 0u);
  struct stat st {};
  EXPECT_EQ(::stat(guard->path().c_str(), &st), 0);
  // Only the owner may read or write the file, as it can hold a password in plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  return read_file_bytes(guard->path());
}

TEST(ClientOptionFile, Contents) {
  MysqlTarget tcp;
  tcp.host = "db.example";
  tcp.port = 3307;
  tcp.user = "app";
  tcp.password = "p\"w\\x\ny";
  tcp.tls_ca_path = "/etc/ca.pem";

  struct Case {
    TlsMode mode;
    bool ssl_mode;
    std::string tls_lines;
  };
  // The flag tells whether the tool knows ssl-mode. If not, the older switches are used, and these
  // cannot tell preferred from required: both become "ssl". The CA file is written only for
  // verify_identity, although each case has one set.
  const std::vector<Case> cases = {
      {TlsMode::disabled, true, "ssl-mode=DISABLED\n"},
      {TlsMode::preferred, true, "ssl-mode=PREFERRED\n"},
      {TlsMode::required, true, "ssl-mode=REQUIRED\n"},
      {TlsMode::verify_identity, true, "ssl-mode=VERIFY_IDENTITY\nssl-ca=\"/etc/ca.pem\"\n"},
      {TlsMode::disabled, false, "skip-ssl\n"},
      {TlsMode::preferred, false, "ssl\n"},
      {TlsMode::required, false, "ssl\n"},
      {TlsMode::verify_identity, false, "ssl\nssl-verify-server-cert\nssl-ca=\"/etc/ca.pem\"\n"},
  };
  for (const auto& c : cases) {
    auto target = tcp;
    target.tls_mode = c.mode;
    EXPECT_EQ(option_file_for(target, c.ssl_mode),
              "[client]\nuser=\"app\"\npassword=\"p\\\"w\\\\x\\ny\"\nprotocol=TCP\n"
              "host=\"db.example\"\nport=3307\n" +
                  c.tls_lines);
  }

  auto no_ca = tcp;
  no_ca.tls_mode = TlsMode::verify_identity;
  no_ca.tls_ca_path.reset();
  // An empty password still writes a password line, unlike an absent one, which writes none.
  no_ca.password = "";
  EXPECT_EQ(option_file_for(no_ca, false),
            "[client]\nuser=\"app\"\npassword=\"\"\nprotocol=TCP\nhost=\"db.example\"\n"
            "port=3307\nssl\nssl-verify-server-cert\n");

  auto socket = tcp;
  // A socket takes precedence over host and port, which are still set here. The TLS lines are
  // dropped as well, even though verify_identity is asked for.
  socket.socket = "/run/my sql.sock";
  socket.password.reset();
  socket.tls_mode = TlsMode::verify_identity;
  EXPECT_EQ(option_file_for(socket, true),
            "[client]\nuser=\"app\"\nprotocol=SOCKET\nsocket=\"/run/my sql.sock\"\n");
}

TEST(ClientOptionFile, CaPathIsTildeExpanded) {
  MysqlTarget target;
  target.host = "h";
  target.user = "u";
  target.tls_mode = TlsMode::verify_identity;
  target.tls_ca_path = "~/ca.pem";
  auto text = option_file_for(target, true);
  // The tilde must be expanded before the path is written, because normally a shell does that and
  // no shell reads this file.
  EXPECT_NE(text.find("ssl-ca=\"" + expand_tilde("~/ca.pem") + "\"\n"), std::string::npos);
  EXPECT_EQ(text.find("~"), std::string::npos);
}

TEST(ClientOptionFile, GuardWipesAndDeletes) {
  TempDir dir;
  MysqlTarget target;
  target.user = "u";
  std::string path;
  {
    auto guard = write_client_option_file(dir.path(), target, false);
    ASSERT_TRUE(guard.ok());
    path = guard->path();
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  // Leaving the block destroyed the guard, and that alone removed the file.
  EXPECT_FALSE(std::filesystem::exists(path));

  auto missing = write_client_option_file(dir.file("nope"), target, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::io);
  // The rest of the name differs from run to run, so only the start of the message is compared;
  // rfind from position 0 is a prefix test.
  EXPECT_EQ(missing.error().message.rfind("Could not create " + dir.file("nope") + "/client-", 0),
            0u);
}

// Captures log lines for the sweep tests. The sink holds a pointer to the fixture, so TearDown has
// to replace it before the fixture is destroyed.
class RemoveStaleOptionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    log::install(log::Filter::defaults(), false,
                 [this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { log::init_from_env(); }
  bool logged(std::string_view text) const {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The sweep matches only hexadecimal names, so fill must be a hexadecimal digit for the file to
  // count as an option file.
  static std::string option_name(char fill) { return "client-" + std::string(32, fill) + ".cnf"; }
  std::vector<std::string> lines_;
};

TEST_F(RemoveStaleOptionFiles, WipesOptionFilesOfTheRootAndItsOperationFolders) {
  TempDir root;
  std::filesystem::create_directories(root.file("op-1/deeper"));
  const std::string top = root.file(option_name('1'));
  const std::string stale = root.file("op-1/" + option_name('0'));
  const std::string deep = root.file("op-1/deeper/" + option_name('f'));
  const std::string other = root.file("op-1/client-notahexname.cnf");
  const std::string outside = root.file("secret.txt");
  for (const auto& p : {top, stale, deep, other, outside}) std::ofstream(p) << "password=x\n";
  const std::string link = root.file("op-1/" + option_name('a'));
  // The link has a matching name but leads to a file outside the pattern; wiping through it would
  // destroy that file's contents.
  std::filesystem::create_symlink(outside, link);
  // Opening a FIFO for writing blocks until a reader appears, so a sweep that did so without
  // checking the file type would hang this test.
  ASSERT_EQ(::mkfifo(root.file("op-1/" + option_name('b')).c_str(), 0600), 0);

  remove_stale_option_files(root.path());
  EXPECT_FALSE(std::filesystem::exists(top));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(deep));  // operations write one level down, no deeper
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(read_file_bytes(outside), "password=x\n");  // a link is never followed
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(logged("Removed a stale credentials file path=" + stale));
}

TEST_F(RemoveStaleOptionFiles, OnlyTheTopOfAFolderThatIsNotOurs) {
  TempDir root;
  std::filesystem::create_directories(root.file("album"));
  const std::string top = root.file(option_name('0'));
  const std::string below = root.file("album/" + option_name('f'));
  for (const auto& p : {top, below}) std::ofstream(p) << "password=x\n";
  // With false the sweep stays in the folder itself; with the default it would also have removed
  // the file in album, one level down.
  remove_stale_option_files(root.path(), false);
  EXPECT_FALSE(std::filesystem::exists(top));
  EXPECT_TRUE(std::filesystem::exists(below));
}

// A working root someone else could have planted: a link to their folder, a link into a large
// tree, a folder others may write to, a folder of another user. Nothing in it is touched.
TEST_F(RemoveStaleOptionFiles, AnUntrustedRootIsLeftAloneWithAReason) {
  TempDir base;
  std::filesystem::create_directories(base.file("target/op"));
  const std::string victim = base.file("target/" + option_name('0'));
  const std::string victim_below = base.file("target/op/" + option_name('1'));
  for (const auto& p : {victim, victim_below}) std::ofstream(p) << "password=x\n";
  std::filesystem::create_symlink(base.file("target"), base.file("link"));
  std::filesystem::create_symlink("/usr", base.file("usr-link"));
  // The copies hold matching option files too, so a sweep that went ahead would find something to
  // remove, and only the mode or owner of the root can be what stops it.
  std::filesystem::copy(base.file("target"), base.file("shared"),
                        std::filesystem::copy_options::recursive);
  ::chmod(base.file("shared").c_str(), 0777);
  std::filesystem::copy(base.file("target"), base.file("foreign"),
                        std::filesystem::copy_options::recursive);
  ::chmod(base.file("foreign").c_str(), 0755);

  struct Case {
    std::string root;
    std::string reason;
  };
  std::vector<Case> cases = {
      {base.file("link"), "is a symbolic link"},
      {base.file("usr-link"), "is a symbolic link"},
      {base.file("shared"), "is writable by group or others"},
  };
  // Handing a folder to another user needs root (as under CI).
  if (::chown(base.file("foreign").c_str(), 65534, 65534) == 0) {
    cases.push_back({base.file("foreign"), "is not owned by the current user"});
  }
  for (const auto& c : cases) {
    // Lines from the case before are dropped, so that its reason cannot satisfy the checks for
    // this one.
    lines_.clear();
    remove_stale_option_files(c.root);
    EXPECT_TRUE(logged("Skipped the sweep for stale credentials files path=" + c.root)) << c.root;
    EXPECT_TRUE(logged(c.reason)) << c.root;
    EXPECT_FALSE(logged("Removed")) << c.root;
  }
  EXPECT_EQ(read_file_bytes(victim), "password=x\n");
  EXPECT_EQ(read_file_bytes(victim_below), "password=x\n");
  EXPECT_EQ(read_file_bytes(base.file("shared/" + option_name('0'))), "password=x\n");

  lines_.clear();
  remove_stale_option_files(base.file("missing"));
  // A root that does not exist is no cause for a message: there is nothing to sweep, and nothing
  // was skipped.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(RemoveStaleOptionFiles, OnlyAFileThatIsGoneIsLoggedAsRemoved) {
  // Root could delete these files whoever owns them, so their survival shows that the sweep checks
  // ownership itself rather than relying on the system to refuse.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  TempDir root;
  const std::string foreign = root.file(option_name('0'));
  std::ofstream(foreign) << "password=x\n";
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  std::filesystem::create_directories(root.file("op"));
  ASSERT_EQ(::chown(root.file("op").c_str(), 65534, 65534), 0);
  // This file belongs to the current user, but its folder does not, and that is enough to leave it
  // alone.
  std::ofstream(root.file("op/" + option_name('1'))) << "password=x\n";

  remove_stale_option_files(root.path());
  EXPECT_EQ(read_file_bytes(foreign), "password=x\n");
  EXPECT_TRUE(std::filesystem::exists(root.file("op/" + option_name('1'))));
  EXPECT_TRUE(logged("Could not remove a stale credentials file path=" + foreign));
  EXPECT_FALSE(logged("Removed"));
}

TEST(MysqldumpArguments, FixedOptionalAndLast) {
  DumpRequest request;
  // The name looks like an option on purpose: the "--" before it makes the tool take it as a
  // database name.
  request.database = "-x";
  auto args = mysqldump_arguments(request, "/w/client-1.cnf");
  // --defaults-file has to come first, since MySQL client programs accept it only as the first
  // argument.
  EXPECT_EQ(args,
            (std::vector<std::string>{
                "--defaults-file=/w/client-1.cnf", "--single-transaction", "--quick", "--routines",
                "--triggers", "--events", "--default-character-set=utf8mb4", "--skip-add-locks",
                "--skip-lock-tables", "--skip-add-drop-table", "--skip-dump-date",
                "--create-options", "--extended-insert", "--net-buffer-length=1048576",
                "--max-allowed-packet=1073741824", "--", "-x"}));

  request.capabilities = {true, true, true, true, true, true};
  // The version packs major, minor and patch into one number: 80030 is 8.0.30, the first that gets
  // --skip-generated-invisible-primary-key, and 80029 just misses it.
  request.server_version = 80030;
  auto mysql = mysqldump_arguments(request, "f");
  // The first 15 entries are the fixed arguments compared above; what the tool's capabilities add
  // goes between them and the closing "--".
  EXPECT_EQ(std::vector<std::string>(mysql.begin() + 15, mysql.end()),
            (std::vector<std::string>{"--hex-blob", "--no-tablespaces", "--set-gtid-purged=OFF",
                                      "--column-statistics=0",
                                      "--skip-generated-invisible-primary-key", "--", "-x"}));
  request.server_version = 80029;
  auto older = mysqldump_arguments(request, "f");
  EXPECT_EQ(std::count(older.begin(), older.end(), "--skip-generated-invisible-primary-key"), 0);

  request.is_mariadb = true;
  // 110402 is above 80030, so the number alone would let the primary key option through; the
  // MariaDB flag must rule it out. --column-statistics=0 stays, because it depends on the tool and
  // not on the server.
  request.server_version = 110402;
  auto mariadb = mysqldump_arguments(request, "f");
  EXPECT_EQ(std::count(mariadb.begin(), mariadb.end(), "--set-gtid-purged=OFF"), 0);
  EXPECT_EQ(std::count(mariadb.begin(), mariadb.end(), "--column-statistics=0"), 1);
  EXPECT_EQ(std::count(mariadb.begin(), mariadb.end(), "--skip-generated-invisible-primary-key"),
            0);

  // The tool's offer alone carries no history: the caller decides for each export.
  request.capabilities.dump_history = true;
  auto offered = mysqldump_arguments(request, "f");
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "--dump-history"), 0);
  // History needs both the tool's offer and the caller's request, and its option still has to come
  // before "--".
  request.dump_history = true;
  auto history = mysqldump_arguments(request, "f");
  EXPECT_EQ(std::vector<std::string>(history.end() - 3, history.end()),
            (std::vector<std::string>{"--dump-history", "--", "-x"}));
}

TEST(FilterDumpStderr, ErrorLines) {
  // Lines that report a failure are kept whatever the case of "error", with the carriage return
  // cut off. A [Warning] line is dropped even when it mentions an error, and a last line without a
  // line feed still counts.
  const std::string text =
      "mysqldump: [Warning] Using a password on the command line\n"
      "mysqldump: Got error: 1146: Table 'x' doesn't exist\r\n"
      "[Warning] an error that is only a warning\n"
      "mysqldump: Couldn't execute 'SHOW'\n"
      "Got errno 28 on write\n"
      "\n"
      "all fine\n"
      "last ERROR without a line feed";
  EXPECT_EQ(filter_dump_stderr(text),
            (std::vector<std::string>{"mysqldump: Got error: 1146: Table 'x' doesn't exist",
                                      "mysqldump: Couldn't execute 'SHOW'", "Got errno 28 on write",
                                      "last ERROR without a line feed"}));
  EXPECT_TRUE(filter_dump_stderr("").empty());
}

}  // namespace
}  // namespace tarnwell
