#include "services/dump/database_exporter.h"

#include "platform/user_folders.h"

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
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c'd#e f\ng\th\ri", R"("a\"b\\c'd#e f\ng\th\ri")"},
      {"J\xc3\xbcrgen \x01", "\"J\xc3\xbcrgen \x01\""},
  };
  for (const auto& [value, quoted] : cases) EXPECT_EQ(quote_option_value(value), quoted);
}

std::string option_file_for(const MysqlTarget& target, bool ssl_mode) {
  TempDir dir;
  auto guard = write_client_option_file(dir.path(), target, ssl_mode);
  EXPECT_TRUE(guard.ok());
  if (!guard.ok()) return {};
  auto name = std::filesystem::path(guard->path()).filename().string();
  EXPECT_EQ(name.size(), std::string("client-.cnf").size() + 32) << name;
  EXPECT_EQ(name.rfind("client-", 0), 0u);
  struct stat st {};
  EXPECT_EQ(::stat(guard->path().c_str(), &st), 0);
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
  no_ca.password = "";
  EXPECT_EQ(option_file_for(no_ca, false),
            "[client]\nuser=\"app\"\npassword=\"\"\nprotocol=TCP\nhost=\"db.example\"\n"
            "port=3307\nssl\nssl-verify-server-cert\n");

  auto socket = tcp;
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
  EXPECT_FALSE(std::filesystem::exists(path));

  auto missing = write_client_option_file(dir.file("nope"), target, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::io);
  EXPECT_EQ(missing.error().message.rfind("Could not create " + dir.file("nope") + "/client-", 0),
            0u);
}

TEST(RemoveStaleOptionFiles, WipesOnlyOptionFiles) {
  TempDir root;
  std::filesystem::create_directories(root.file("op-1/deeper"));
  const std::string stale = root.file("op-1/client-0123456789abcdef0123456789abcdef.cnf");
  const std::string deep = root.file("op-1/deeper/client-fedcba9876543210fedcba9876543210.cnf");
  const std::string other = root.file("op-1/client-notahexname.cnf");
  const std::string outside = root.file("secret.txt");
  for (const auto& p : {stale, deep, other, outside}) std::ofstream(p) << "password=x\n";
  const std::string link = root.file("op-1/client-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.cnf");
  std::filesystem::create_symlink(outside, link);

  remove_stale_option_files(root.path());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(deep));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(read_file_bytes(outside), "password=x\n");  // a link is never followed
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(RemoveStaleOptionFiles, OnlyTheTopOfAFolderThatIsNotOurs) {
  TempDir root;
  std::filesystem::create_directories(root.file("album"));
  const std::string top = root.file("client-0123456789abcdef0123456789abcdef.cnf");
  const std::string below = root.file("album/client-fedcba9876543210fedcba9876543210.cnf");
  for (const auto& p : {top, below}) std::ofstream(p) << "password=x\n";
  remove_stale_option_files(root.path(), false);
  EXPECT_FALSE(std::filesystem::exists(top));
  EXPECT_TRUE(std::filesystem::exists(below));
}

TEST(MysqldumpArguments, FixedOptionalAndLast) {
  DumpRequest request;
  request.database = "-x";
  auto args = mysqldump_arguments(request, "/w/client-1.cnf");
  EXPECT_EQ(args,
            (std::vector<std::string>{
                "--defaults-file=/w/client-1.cnf", "--single-transaction", "--quick", "--routines",
                "--triggers", "--events", "--default-character-set=utf8mb4", "--skip-add-locks",
                "--skip-lock-tables", "--skip-add-drop-table", "--skip-dump-date",
                "--create-options", "--extended-insert", "--net-buffer-length=1048576",
                "--max-allowed-packet=1073741824", "--", "-x"}));

  request.capabilities = {true, true, true, true, true, true};
  request.server_version = 80030;
  auto mysql = mysqldump_arguments(request, "f");
  EXPECT_EQ(std::vector<std::string>(mysql.begin() + 15, mysql.end()),
            (std::vector<std::string>{"--hex-blob", "--no-tablespaces", "--set-gtid-purged=OFF",
                                      "--column-statistics=0",
                                      "--skip-generated-invisible-primary-key", "--", "-x"}));
  request.server_version = 80029;
  auto older = mysqldump_arguments(request, "f");
  EXPECT_EQ(std::count(older.begin(), older.end(), "--skip-generated-invisible-primary-key"), 0);

  request.is_mariadb = true;
  request.server_version = 110402;
  auto mariadb = mysqldump_arguments(request, "f");
  EXPECT_EQ(std::count(mariadb.begin(), mariadb.end(), "--set-gtid-purged=OFF"), 0);
  EXPECT_EQ(std::count(mariadb.begin(), mariadb.end(), "--column-statistics=0"), 1);
  EXPECT_EQ(std::count(mariadb.begin(), mariadb.end(), "--skip-generated-invisible-primary-key"),
            0);
}

TEST(FilterDumpStderr, ErrorLines) {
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
