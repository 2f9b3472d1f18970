/*
 * Checks which configured tool paths validate_tool_path accepts and the exact message for each
 * refusal. The first test creates files, folders and a link in a temporary folder and runs a table
 * of paths against them; the second uses fixed paths that fail on their form. Together they show
 * the order of the checks: the path must be absolute, then its last part must be an accepted name
 * for the kind of tool, and then it must lead to a file.
 */
#include "services/dump/cli_tools.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

struct PathCase {
  ToolKind kind;
  std::string path;            // relative names are made inside the test folder
  const char* expected_error;  // "{}" stands for the full path; nullptr: accepted
};

TEST(ValidateToolPathTest, ChecksAbsoluteNameAndFile) {
  testing::TempDir dir;
  // The accepted names are compared without regard to case and without the extension: "MYSQL.EXE"
  // becomes "mysql", whereas "mysqldump-8.0" only loses ".0" and leaves "mysqldump-8", which is
  // refused.
  for (const char* name : {"mysqldump", "mysqldump.sh", "MySQLDump", "mysqldump-8.0", "dump",
                           "mariadb-dump", "mariadb", "MYSQL.EXE", ".mysql"}) {
    // The files get no execute bit, so acceptance here says nothing about whether a tool can run;
    // that shows up only when it is started.
    std::ofstream(dir.file(name)) << "#!/bin/sh\n";
  }
  fs::create_directory(dir.file("sub"));
  // A folder with an accepted name passes the name check, which leaves the file check to refuse
  // it.
  fs::create_directory(dir.file("sub/mysqldump"));
  fs::create_symlink(dir.file("mysqldump"), dir.file("sub/mysql"));

  const char* named_dump =
      "The mysqldump path must point to an executable named mysqldump or "
      "mariadb-dump";
  const char* named_mysql = "The mysql path must point to an executable named mysql or mariadb";
  const std::vector<PathCase> cases = {
      {ToolKind::mysqldump, "mysqldump", nullptr},
      {ToolKind::mysqldump, "mysqldump.sh", nullptr},
      {ToolKind::mysqldump, "MySQLDump", nullptr},
      {ToolKind::mysqldump, "mariadb-dump", nullptr},
      {ToolKind::mysql, "mariadb", nullptr},
      {ToolKind::mysql, "MYSQL.EXE", nullptr},
      {ToolKind::mysql, "sub/mysql", nullptr},  // a symbolic link to a file
      {ToolKind::mysqldump, "mysqldump-8.0", named_dump},
      {ToolKind::mysqldump, "dump", named_dump},
      {ToolKind::mysql, "mysqldump", named_mysql},
      {ToolKind::mysql, ".mysql", named_mysql},  // its stem is ".mysql"
      {ToolKind::mysqldump, "missing/mysqldump", "{} does not exist"},
      {ToolKind::mysqldump, "sub/mysqldump", "{} does not exist"},  // a folder
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.path);
    auto result = validate_tool_path(c.kind, path);
    if (!c.expected_error) {
      ASSERT_TRUE(result.ok()) << path << ": " << result.error().message;
      // The accepted path comes back unchanged; for sub/mysql that means the link itself, not the
      // mysqldump file it leads to.
      EXPECT_EQ(*result, path);
      continue;
    }
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_EQ(result.error().kind, ErrorKind::validation);
    std::string expected = c.expected_error;
    // Only messages about a missing file carry the placeholder; the naming messages pass through
    // unchanged.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_EQ(result.error().message, expected) << path;
  }
}

// The root folder and "/usr/bin/.." both exist, yet they get the naming message, because the name
// is checked before the file. The tilde is not expanded here, so "~/bin/mysql" counts as relative.
TEST(ValidateToolPathTest, RefusesPathsThatAreNotAbsoluteOrNotNames) {
  struct Case {
    ToolKind kind;
    std::string path;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {ToolKind::mysqldump, "", "The mysqldump path must be absolute"},
           {ToolKind::mysqldump, "bin/mysqldump", "The mysqldump path must be absolute"},
           {ToolKind::mysql, "~/bin/mysql", "The mysql path must be absolute"},
           {ToolKind::mysql, "/",
            "The mysql path must point to an executable named mysql or "
            "mariadb"},
           {ToolKind::mysql, "/usr/bin/..",
            "The mysql path must point to an executable named "
            "mysql or mariadb"},
           {ToolKind::mysql, std::string("/etc/passwd\0/mysql", 18), nullptr},
       }) {
    auto result = validate_tool_path(c.kind, c.path);
    ASSERT_FALSE(result.ok()) << c.path;
    if (c.expected) {
      EXPECT_EQ(result.error().message, c.expected);
    } else {
      // The explicit length 18 keeps the zero byte inside the string: 11 characters, the zero,
      // then 6 more. The last part is "mysql", but a C file call would stop at the zero and see
      // the existing /etc/passwd, so the path has to be refused as a whole.
      EXPECT_EQ(result.error().message, c.path + " does not exist");
    }
  }
}

}  // namespace
}  // namespace tarnwell
