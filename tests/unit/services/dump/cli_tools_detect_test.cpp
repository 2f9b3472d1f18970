/*
 * Checks how the mysqldump and mysql command-line tools are found, run and described, mostly with
 * shell scripts written into a temporary folder. A script's path is either handed to detect_tool
 * as a custom path or found through PATH, which ScopedPath swaps for the length of a test; the
 * script's output then decides the version and flavor in the status. Help text goes a separate
 * way, through capabilities_from_help. PATH and the current folder belong to the whole process, so
 * tests that change them must put them back. Some tests need the MariaDB client tools installed in
 * /usr/bin.
 */
#include "models/settings.h"
#include "services/dump/cli_tools.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tarnwell {
namespace {

using testing::TempDir;

// A fake tool: a shell script answering --version and --help with the given texts.
std::string fake_tool(const TempDir& dir, const std::string& name, const std::string& version,
                      const std::string& help = "") {
  const auto path = dir.file(name);
  std::ofstream out(path);
  // Both texts land inside single quotes in the script, so a single quote in either would end the
  // shell string early. printf '%s' prints them as they are and adds no line feed; an argument
  // other than --help gets the version text.
  out << "#!/bin/sh\n"
      << "if [ \"$1\" = --help ]; then printf '%s' '" << help << "'; exit 0; fi\n"
      << "printf '%s' '" << version << "'\n";
  // Closing flushes the buffer and gives up the write handle, because Linux refuses to execute a
  // file that is still open for writing.
  out.close();
  ::chmod(path.c_str(), 0700);
  return path;
}

// Sets PATH for one test and puts it back afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // The value is copied before setenv runs, since setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(DetectTool, RelativeCustomPathIsRefusedWithoutSearching) {
  auto status = detect_tool(ToolKind::mysqldump, std::string("bin/mysqldump"));
  EXPECT_FALSE(status.found);
  // The refusal still counts as a custom path, which tells a bad setting apart from a tool that
  // was searched for and not found.
  EXPECT_TRUE(status.custom_path);
  EXPECT_FALSE(status.path.has_value());
  EXPECT_EQ(status.error, "The mysqldump path must be absolute");
}

TEST(DetectTool, VersionLines) {
  struct Case {
    std::string line;
    std::optional<std::string> version;
    std::string flavor;
  };
  // The value after "Distrib" wins over the one after "Ver": the first line gives 5.7.44, not
  // 10.13. Without "Distrib" the "Ver" value serves, as with 8.4.3. A line with neither gives no
  // version yet still counts as found, while "Distrib ," gives an empty version rather than none.
  const std::vector<Case> cases = {
      {"mysqldump  Ver 10.13 Distrib 5.7.44, for osx10.19 (x86_64)\\n", "5.7.44", "mysql"},
      {"mysqldump  Ver 8.4.3 for macos14.7 on arm64 (Homebrew)\\r\\nmore", "8.4.3", "mysql"},
      {"mariadb-dump from 11.4.2-MariaDB, client 10.19 for osx10.19 (arm64)", std::nullopt,
       "mariadb"},
      {"mariadb-dump  Ver 10.19 Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)\\n",
       "10.11.19-MariaDB", "mariadb"},
      {"", std::nullopt, "mysql"},
      {"tool Distrib , odd", "", "mysql"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The file name is the same for each case, so the mariadb flavor can only come from what the
    // script prints.
    auto path = fake_tool(dir, "mysqldump.sh", c.line);
    auto status = detect_tool(ToolKind::mysqldump, path);
    EXPECT_TRUE(status.found) << c.line << " " << status.error.value_or("");
    EXPECT_EQ(status.path, path);
    EXPECT_EQ(status.version, c.version) << c.line;
    EXPECT_EQ(status.flavor, c.flavor) << c.line;
    EXPECT_FALSE(status.error.has_value());
  }
}

TEST(DetectTool, MariadbNameOnPathKeepsThePrimaryName) {
  TempDir dir;
  auto path = fake_tool(dir, "mariadb-dump", "mariadb-dump  Ver 10.19 Distrib 10.11.19-MariaDB");
  // PATH now holds nothing but the test folder. The script still runs because its first line names
  // /bin/sh in full and printf is built into the shell.
  ScopedPath scoped(dir.path());
  auto status = detect_tool(ToolKind::mysqldump, std::nullopt);
  EXPECT_EQ(status.name, "mysqldump");
  EXPECT_TRUE(status.found);
  EXPECT_EQ(status.path, path);
  EXPECT_EQ(status.flavor, "mariadb");
  EXPECT_FALSE(status.custom_path);
}

TEST(DetectTool, PathLookupSkipsEmptyAndRelativeEntries) {
  TempDir dir;
  fake_tool(dir, "mysqldump", "x");
  ::mkdir(dir.file("rel").c_str(), 0700);
  fake_tool(dir, "rel/mysqldump", "x");
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // An empty PATH entry traditionally means the current folder. Moving into the test folder makes
  // both the empty and the relative entries lead to a real tool, so a lookup that honoured them
  // would return a result.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto found = find_on_path("mysqldump", ":rel:./rel:/nonexistent");
  // A mysqldump also lies in the current folder, so getting the one under rel shows that the two
  // empty entries were skipped and the search went on.
  auto absolute = find_on_path("mysqldump", "::" + dir.file("rel"));
  // The old folder is restored before the results are checked, so a failed expectation cannot
  // leave later tests in a folder that is about to vanish.
  ASSERT_EQ(::chdir(old_cwd), 0);
  EXPECT_FALSE(found.has_value());
  EXPECT_EQ(absolute, dir.file("rel") + "/mysqldump");
}

TEST(DetectTool, NotExecutableOnPathIsPassedOver) {
  TempDir first, second;
  auto skipped = fake_tool(first, "mysql", "x");
  ::chmod(skipped.c_str(), 0600);
  auto path = fake_tool(second, "mysql", "mysql  Ver 15.1 Distrib 10.11.19-MariaDB");
  // The first folder would win by order; its file is passed over only because it has no execute
  // bit.
  EXPECT_EQ(find_on_path("mysql", first.path() + ":" + second.path()), path);
}

TEST(DetectTool, ToolThatCannotRun) {
  TempDir dir;
  auto path = fake_tool(dir, "mysql", "x");
  ::chmod(path.c_str(), 0600);
  // The path is absolute, exists and has an accepted name, so it passes validation and fails only
  // when it is run. That is why the status keeps the path although found is false.
  auto status = detect_tool(ToolKind::mysql, path);
  EXPECT_FALSE(status.found);
  EXPECT_EQ(status.path, path);
  EXPECT_EQ(status.error, "Found " + path + " but could not run it: Permission denied");
  EXPECT_FALSE(status.flavor.has_value());
}

TEST(DetectTool, ToolThatNeverAnswersTimesOut) {
  TempDir dir;
  const auto path = dir.file("mysql");
  {
    std::ofstream out(path);
    // exec replaces the shell with sleep, so the process started by the caller is the one that
    // hangs, with no child left behind holding the output open. The 60 seconds must stay longer
    // than the tool timeout.
    out << "#!/bin/sh\nexec sleep 60\n";
  }
  ::chmod(path.c_str(), 0700);
  auto status = detect_tool(ToolKind::mysql, path);
  EXPECT_FALSE(status.found);
  EXPECT_EQ(status.error, "Found " + path + " but could not run it: timed out");
}

TEST(DetectTool, RunToolJoinsOutputAndErrorWhateverTheExitStatus) {
  TempDir dir;
  const auto path = dir.file("tool");
  {
    std::ofstream out(path);
    out << "#!/bin/sh\nprintf 'out \\377 '; printf 'err' >&2; exit 3\n";
  }
  ::chmod(path.c_str(), 0700);
  auto ran = run_tool(path, "--version");
  ASSERT_TRUE(ran.output.has_value()) << ran.error;
  // The octal escape \377 is the byte 0xFF, which is not valid UTF-8, so it comes back as the
  // three-byte replacement character U+FFFD. Exit status 3 does not turn the output into an error.
  EXPECT_EQ(*ran.output, "out \xEF\xBF\xBD err");
}

TEST(DumpCapabilities, FromTheDebianToolAndAMysqlLikeHelp) {
  auto debian = run_tool("/usr/bin/mariadb-dump", "--help");
  ASSERT_TRUE(debian.output.has_value()) << debian.error;
  auto caps = capabilities_from_help(*debian.output);
  EXPECT_EQ(dump_capabilities_text(caps),
            "DumpCapabilities { set_gtid_purged: false, column_statistics: false, "
            "no_tablespaces: true, ssl_mode: false, skip_generated_invisible_primary_key: false, "
            "hex_blob: true, dump_history: true }");

  // Option names must match whole: --hex-blobs and --dump-history-of must not switch on hex_blob
  // and dump_history. A name may be followed by "[", "=", a space or a line end, and may come
  // after a short form such as "-y,".
  const std::string mysql_help =
      "  --column-statistics Add an ANALYZE TABLE statement\n"
      "  --set-gtid-purged[=name]\n"
      "                      Add 'SET @@GLOBAL.GTID_PURGED' (see --ssl-mode)\n"
      "  --ssl-mode=name     SSL connection mode.\n"
      "  --skip-generated-invisible-primary-key\n"
      "  -y, --no-tablespaces  Do not dump tablespaces\n"
      "  --hex-blobs         not the option we look for\n"
      "  --dump-history-of  not the option we look for either\n";
  auto all = capabilities_from_help(mysql_help);
  EXPECT_TRUE(all.column_statistics);
  EXPECT_TRUE(all.set_gtid_purged);
  EXPECT_TRUE(all.ssl_mode);
  EXPECT_TRUE(all.skip_generated_invisible_primary_key);
  EXPECT_TRUE(all.no_tablespaces);
  EXPECT_FALSE(all.hex_blob);
  EXPECT_FALSE(all.dump_history);
  EXPECT_EQ(dump_capabilities_to_json(all).dump(),
            R"({"setGtidPurged":true,"columnStatistics":true,"noTablespaces":true,)"
            R"("sslMode":true,"skipGeneratedInvisiblePrimaryKey":true,"hexBlob":false,)"
            R"("dumpHistory":false})");
}

TEST(DetectTools, FindsTheDebianToolsAndReportsEverything) {
  ScopedPath scoped("/usr/local/bin:/usr/bin:/bin");
  auto report = detect_tools(AppSettings{});
  auto json = cli_tools_report_to_json(report);
  EXPECT_EQ(json["mysqldump"]["name"], "mysqldump");
  EXPECT_EQ(json["mysqldump"]["found"], true);
  EXPECT_EQ(json["mysqldump"]["path"], "/usr/bin/mysqldump");
  EXPECT_EQ(json["mysqldump"]["flavor"], "mariadb");
  EXPECT_EQ(json["mysqldump"]["error"], nullptr);
  EXPECT_EQ(json["mysqldump"]["customPath"], false);
  EXPECT_EQ(json["mysql"]["found"], true);
  EXPECT_TRUE(report.dump_capabilities.hex_blob);
  EXPECT_EQ(json["installHint"], std::string(kInstallHint));
  // The keys are compared in iteration order, so this also pins the order in which the fields are
  // written.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json["mysql"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "found", "path", "version", "flavor", "error",
                                            "customPath"}));
}

TEST(DetectTools, MissingDumpToolGivesNoCapabilitiesAndTheHint) {
  AppSettings settings;
  // The file name is an accepted one, so the check gets as far as looking for the file, and its
  // absence is what gets reported.
  settings.mysqldump_path = "/nonexistent/mysqldump";
  auto report = detect_tools(settings);
  EXPECT_FALSE(report.mysqldump.found);
  EXPECT_EQ(report.mysqldump.error, "/nonexistent/mysqldump does not exist");
  // With no usable dump tool there is no help text to read, so each capability keeps its default.
  EXPECT_EQ(report.dump_capabilities, DumpCapabilities{});
  EXPECT_EQ(report.install_hint, kInstallHint);
}

TEST(DetectTools, InstallFoldersServeWhenPathHasNothing) {
  ScopedPath scoped("/nonexistent");
  auto status = detect_tool(ToolKind::mysqldump, std::nullopt);
  // /usr/local/bin comes first but holds nothing here; Debian's /usr/bin is listed after the
  // macOS folders.
  EXPECT_EQ(status.path, "/usr/bin/mysqldump");
  EXPECT_TRUE(status.found);
}

}  // namespace
}  // namespace tarnwell
