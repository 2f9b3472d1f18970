#include "util/paths.h"

#include "test_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using testing::TmpdirGuard;

TEST(FolderPathsTest, WorkingRoot) {
  TmpdirGuard guard;
  ::setenv("TMPDIR", "/var/tmp/me", 1);
  EXPECT_EQ(work_dir_path(std::nullopt), fs::path("/var/tmp/me/tarnwell"));
  EXPECT_EQ(work_dir_path(std::string("/srv/exports")), fs::path("/srv/exports/tarnwell-work"));
  EXPECT_EQ(system_temp_dir(), fs::path("/var/tmp/me"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(work_dir_path(std::nullopt), fs::path("/tmp/tarnwell-" + std::to_string(geteuid())));
  EXPECT_EQ(system_temp_dir(), fs::path("/tmp"));
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(work_dir_path(std::nullopt), fs::path("/tmp/tarnwell-" + std::to_string(geteuid())));
}

TEST(FolderPathsTest, BackupFolder) {
  EXPECT_EQ(backup_dir_path("/data", std::nullopt), fs::path("/data/backups"));
  EXPECT_EQ(backup_dir_path("/data", std::string("/mnt/b")), fs::path("/mnt/b"));
}

TEST(FolderKindTest, JsonNamesAndRefusal) {
  EXPECT_EQ(nlohmann::json(FolderKind::exports), "exports");
  EXPECT_EQ(nlohmann::json("backups").get<FolderKind>(), FolderKind::backups);
  EXPECT_EQ(nlohmann::json("data").get<FolderKind>(), FolderKind::data);
  EXPECT_THROW(nlohmann::json("Data").get<FolderKind>(), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json(2).get<FolderKind>(), nlohmann::json::type_error);
}

class CreatePrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  testing::TempDir tmp_;
};

TEST_F(CreatePrivateDirTest, CreatesParentsOwnerOnly) {
  auto leaf = tmp_.file("a/b/c");
  ASSERT_TRUE(create_private_dir(leaf).ok());
  EXPECT_EQ(mode_of(leaf), 0700);
  EXPECT_EQ(mode_of(tmp_.file("a")), 0700);
  EXPECT_TRUE(create_private_dir(leaf).ok());  // existing is no error
}

TEST_F(CreatePrivateDirTest, TightensAnExistingFolderAndKeepsParents) {
  auto parent = tmp_.file("p");
  auto leaf = tmp_.file("p/q");
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(leaf.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(leaf.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_dir(leaf).ok());
  EXPECT_EQ(mode_of(leaf), 0700);
  EXPECT_EQ(mode_of(parent), 0755);
}

TEST_F(CreatePrivateDirTest, BelowAPlainFileNamesThePath) {
  std::ofstream(tmp_.file("file")) << "x";
  auto target = tmp_.file("file/sub");
  auto result = create_private_dir(target);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::io);
  EXPECT_EQ(result.error().message, "Could not create " + target + ": Not a directory");
}

// Every folder the program writes into, made by it or chosen by the user, under one rule. A
// refusal names the folder being created and the one that is not to be trusted.
TEST_F(CreatePrivateDirTest, RefusesFoldersOthersCouldTamperWith) {
  TmpdirGuard guard;
  auto target_dir = tmp_.file("elsewhere");
  ASSERT_EQ(::mkdir(target_dir.c_str(), 0700), 0);
  auto link = tmp_.file("link");
  ASSERT_EQ(::symlink(target_dir.c_str(), link.c_str()), 0);
  auto group_writable = tmp_.file("gw");
  ASSERT_EQ(::mkdir(group_writable.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(group_writable.c_str(), 0770), 0);
  auto other_writable = tmp_.file("ow");
  ASSERT_EQ(::mkdir(other_writable.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(other_writable.c_str(), 0703), 0);
  auto sticky = tmp_.file("sticky");
  ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  // Working roots that are links this user could have placed, to a folder of this user.
  auto planted_exports = tmp_.file("planted");
  ASSERT_EQ(::mkdir(planted_exports.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target_dir.c_str(), (planted_exports + "/tarnwell-work").c_str()), 0);
  auto planted_tmp = tmp_.file("tmp");
  ASSERT_EQ(::mkdir(planted_tmp.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target_dir.c_str(), (planted_tmp + "/tarnwell").c_str()), 0);
  const std::string id = "0b7e5f43-7c1e-4f0e-9d55-0e4b2c5d6a11";

  struct Case {
    std::string what;
    std::function<Status()> use;
    std::string path;
    std::string offender;
    const char* why;
  };
  auto made = [](const std::string& path) { return [path] { return create_private_dir(path); }; };
  auto exports = [](const std::string& folder) {
    return [folder] { return prepare_work_root(folder); };
  };
  auto backups = [](const std::string& folder) {
    return [folder] { return prepare_backup_dir("/data", folder); };
  };
  std::vector<Case> cases = {
      {"a link", made(link), link, link, "is a symbolic link"},
      {"group-writable", made(group_writable), group_writable, group_writable,
       "is writable by group or others"},
      {"below a group-writable folder", made(group_writable + "/child"), group_writable + "/child",
       group_writable, "is writable by group or others"},
      {"writable by others", made(other_writable), other_writable, other_writable,
       "is writable by group or others"},
      {"working root a link under the export folder", exports(planted_exports),
       planted_exports + "/tarnwell-work", planted_exports + "/tarnwell-work",
       "is a symbolic link"},
      {"operation folder below that link",
       [&]() -> Status {
         auto created = create_operation_dir(work_dir_path(planted_exports) / id, planted_exports);
         if (!created) return std::move(created).error();
         return ok_status();
       },
       planted_exports + "/tarnwell-work", planted_exports + "/tarnwell-work",
       "is a symbolic link"},
      {"temporary working root a link",
       [&] {
         ::setenv("TMPDIR", planted_tmp.c_str(), 1);
         return prepare_work_root(std::nullopt);
       },
       planted_tmp + "/tarnwell", planted_tmp + "/tarnwell", "is a symbolic link"},
      {"group-writable export folder", exports(group_writable), group_writable + "/tarnwell-work",
       group_writable, "is writable by group or others"},
      {"sticky shared export folder", exports(sticky), sticky + "/tarnwell-work", sticky,
       "is writable by group or others"},
      {"group-writable backup folder", backups(group_writable), group_writable, group_writable,
       "is writable by group or others"},
      {"sticky shared backup folder", backups(sticky), sticky, sticky,
       "is writable by group or others"},
  };
  if (geteuid() == 0) {
    auto foreign = tmp_.file("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back(
        {"another user's", made(foreign), foreign, foreign, "is not owned by the current user"});
    cases.push_back({"below another user's", made(foreign + "/child"), foreign + "/child", foreign,
                     "is not owned by the current user"});
    cases.push_back({"another user's export folder", exports(foreign), foreign + "/tarnwell-work",
                     foreign, "is not owned by the current user"});
  }
  for (const auto& c : cases) {
    auto result = c.use();
    if (result.ok()) {
      ADD_FAILURE() << c.what << " was accepted";
      continue;
    }
    EXPECT_EQ(result.error().kind, ErrorKind::io) << c.what;
    EXPECT_EQ(result.error().message,
              "Could not create " + c.path + ": " + c.offender + " " + c.why)
        << c.what;
  }
  EXPECT_EQ(mode_of(target_dir), 0700);
  EXPECT_TRUE(fs::is_empty(target_dir));
  EXPECT_FALSE(fs::exists(group_writable + "/child"));
  EXPECT_FALSE(fs::exists(sticky + "/tarnwell-work"));
}

// The folder a user chose keeps the mode its owner gave it and may be reached through a link
// its owner placed; the folders the program makes in it are owner-only.
TEST_F(CreatePrivateDirTest, AChosenExportFolderKeepsItsModeAndBackupsAreTheOwnersAlone) {
  auto chosen = tmp_.file("chosen");
  ASSERT_EQ(::mkdir(chosen.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(chosen.c_str(), 0755), 0);
  auto backups = tmp_.file("backups");
  ASSERT_EQ(::mkdir(backups.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(backups.c_str(), 0755), 0);
  auto alias = tmp_.file("alias");
  ASSERT_EQ(::symlink(chosen.c_str(), alias.c_str()), 0);
  auto backups_alias = tmp_.file("backups-alias");
  ASSERT_EQ(::symlink(backups.c_str(), backups_alias.c_str()), 0);
  for (const auto& folder : {chosen, alias}) {
    EXPECT_TRUE(check_export_dir(folder)) << folder;
    auto operation = create_operation_dir(work_dir_path(folder) / "op", folder);
    ASSERT_TRUE(operation) << operation.error().message;
  }
  for (const auto& folder : {backups, backups_alias}) {
    EXPECT_TRUE(check_backup_dir(folder)) << folder;
    EXPECT_TRUE(prepare_backup_dir("/data", folder)) << folder;
  }
  // The export folder keeps its mode; what the program makes in it, and the folder that holds
  // the backups, are the owner's alone.
  EXPECT_EQ(mode_of(chosen), 0755);
  EXPECT_EQ(mode_of(chosen + "/tarnwell-work"), 0700);
  EXPECT_EQ(mode_of(chosen + "/tarnwell-work/op"), 0700);
  EXPECT_EQ(mode_of(backups), 0700);
  // A backup folder that has gone is made again, as the program's own.
  EXPECT_TRUE(prepare_backup_dir("/data", tmp_.file("gone/backups")));
  EXPECT_EQ(mode_of(tmp_.file("gone/backups")), 0700);
}

// The plan judges the working root by the rule the run applies and says what the run would
// say, creating nothing; folders still missing on the way pass, as the run makes them.
TEST_F(CreatePrivateDirTest, CheckingTheWorkingRootRefusesWhatPreparingItWould) {
  TmpdirGuard guard;
  auto elsewhere = tmp_.file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  auto folder = [&](const std::string& name, mode_t mode) {
    auto path = tmp_.file(name);
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  auto linked_tmp = folder("linked-tmp", 01777);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (linked_tmp + "/tarnwell").c_str()), 0);
  auto file_tmp = folder("file-tmp", 0700);
  std::ofstream(file_tmp + "/tarnwell") << "x";
  auto open_root_tmp = folder("open-root-tmp", 0700);
  ASSERT_EQ(::mkdir((open_root_tmp + "/tarnwell").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((open_root_tmp + "/tarnwell").c_str(), 0770), 0);
  auto linked_exports = folder("linked-exports", 0700);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (linked_exports + "/tarnwell-work").c_str()), 0);
  auto shared_exports = folder("shared-exports", 01777);

  struct Case {
    std::string what;
    std::string tmpdir;
    std::optional<std::string> export_dir;
    bool refused;
  };
  std::vector<Case> cases = {
      {"a temporary folder not made yet", tmp_.file("new-tmp/inner"), std::nullopt, false},
      {"a shared sticky temporary folder", folder("sticky-tmp", 01777), std::nullopt, false},
      {"a root that is a link", linked_tmp, std::nullopt, true},
      {"a root that is a file", file_tmp, std::nullopt, true},
      {"a root others may write to", open_root_tmp, std::nullopt, true},
      {"an export folder without its root yet", tmp_.path(), folder("exports", 0755), false},
      {"an export folder whose root is a link", tmp_.path(), linked_exports, true},
      {"a shared export folder", tmp_.path(), shared_exports, true},
  };
  if (geteuid() == 0) {
    auto foreign_tmp = folder("foreign-tmp", 01777);
    ASSERT_EQ(::mkdir((foreign_tmp + "/tarnwell").c_str(), 0700), 0);
    ASSERT_EQ(::chown((foreign_tmp + "/tarnwell").c_str(), 65534, 65534), 0);
    cases.push_back({"another user's root", foreign_tmp, std::nullopt, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    const fs::path root = work_dir_path(c.export_dir);
    const bool existed = fs::exists(fs::symlink_status(root));
    const Status checked = check_work_root(c.export_dir);
    EXPECT_EQ(fs::exists(fs::symlink_status(root)), existed);
    const Status prepared = prepare_work_root(c.export_dir);
    ASSERT_EQ(checked.ok(), !c.refused) << (checked ? "" : checked.error().message);
    ASSERT_EQ(prepared.ok(), !c.refused);
    if (c.refused) EXPECT_EQ(checked.error().message, prepared.error().message);
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(CreatePrivateDirTest, SymlinkInASharedStickyFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  auto shared = tmp_.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  auto planted = shared + "/tarnwell-0";
  ASSERT_EQ(::symlink(tmp_.path().c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  auto result = create_private_dir(planted + "/op");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "Could not create " + planted + "/op: " + planted + " is a symbolic link");
  // A folder of ours inside the sticky folder is fine.
  EXPECT_TRUE(create_private_dir(shared + "/mine/op").ok());
}

TEST_F(CreatePrivateDirTest, FollowsALinkOnlyATrustedUserCouldPlace) {
  auto real = tmp_.file("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  auto alias = tmp_.file("alias");
  ASSERT_EQ(::symlink(real.c_str(), alias.c_str()), 0);
  ASSERT_TRUE(create_private_dir(alias + "/inner").ok());
  EXPECT_EQ(mode_of(real + "/inner"), 0700);
}

}  // namespace
}  // namespace tarnwell
