/*
 * Runs install_update against a real package download and real minisign signatures, with a small
 * shell script as the installed program. The fixture prepares an offer that would install, and
 * each test changes one thing: the served bytes, the signed comment, the folder's rights or the
 * owner. Each refusal must leave the old program in place and no temporary file beside it.
 */
#include "updater/install.h"

#include "file_bytes.h"
#include "https_server.h"
#include "minisign_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace tarnwell::updater {
namespace {

using testing::read_file_bytes;

// The two scripts differ in content, so comparing bytes shows which one is installed.
constexpr const char* kOld = "#!/bin/sh\necho old\n";
constexpr const char* kNew = "#!/bin/sh\necho new\n";

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << "openssl s_server did not start";
    ASSERT_TRUE(signer_.ok()) << "minisign could not make keys";
    auto parsed = parse_public_key(signer_.public_key_file());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    key_ = *parsed;

    std::filesystem::create_directory(install_dir());
    std::ofstream(executable(), std::ios::binary) << kOld;
    ::chmod(executable().c_str(), 0755);

    // The signature is made from this file while the server hands out kNew from memory. Both must
    // hold the same bytes or the good package would fail too.
    std::ofstream(keys_.file("pkg"), std::ios::binary) << kNew;
    offer_.version = "2.0.0";
    offer_.url = server_.url("pkg");
    offer_.signature = signer_.sign(keys_.file("pkg"), "version:2.0.0");
    server_.put("pkg", kNew);
  }

  std::string install_dir() const { return work_.file("app"); }
  std::string executable() const { return install_dir() + "/tarnwell"; }
  FetchOptions options() const { return {.ca_file = server_.ca_file()}; }

  // The folder holds the executable alone, so a count of 1 also shows that no partial download
  // remains.
  void expect_untouched() const {
    EXPECT_EQ(read_file_bytes(executable()), kOld);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_dir()), {}), 1)
        << "a temporary file was left behind";
  }

  testing::HttpsServer server_;
  // This must stay above signer_, whose initializer uses its path. Keys and package live apart
  // from work_, so they don't add to the count in the install folder.
  testing::TempDir keys_;
  testing::TempDir work_;
  testing::MinisignKey signer_{keys_.path(), "release"};
  PublicKey key_;
  UpdateOffer offer_;
};

TEST_F(InstallTest, GoodPackageReplacesTheExecutable) {
  auto status = install_update(offer_, key_, executable(), options());
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(read_file_bytes(executable()), kNew);
  struct stat st {};
  ASSERT_EQ(::stat(executable().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must still be 0755 or the
  // new program could not be started.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_dir()), {}), 1);
}

TEST_F(InstallTest, TamperedPackageInstallsNothing) {
  // Only the served bytes change. The offer keeps the signature of the real package.
  server_.put("pkg", "#!/bin/sh\necho evil\n");
  auto status = install_update(offer_, key_, executable(), options());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "file signature invalid");
  expect_untouched();
}

// A validly signed package counts only for the version its signed comment names, so an older
// release cannot be replayed under a newer manifest version.
TEST_F(InstallTest, SignedCommentMustNameTheOfferedVersion) {
  const struct {
    const char* trusted_comment;
    bool installs;
  } cases[] = {
      {"version:2.0.0", true},
      {"timestamp:1700000000\tversion:2.0.0\tfile:pkg", true},
      {"file:pkg version:2.0.0", true},
      {"version:1.0.0", false},
      {"timestamp:1700000000\tfile:pkg\thashed", false},
      {"version:2.0.0-rc.1", false},
      {"version:2.0.0.1", false},
      {"preversion:2.0.0", false},
      {"version: 2.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trusted_comment);
    // An earlier case may have installed the new script, so each one starts from the old script
    // again.
    std::ofstream(executable(), std::ios::binary | std::ios::trunc) << kOld;
    // The package is signed afresh with each comment, so the signature is valid and the comment
    // alone decides.
    offer_.signature = signer_.sign(keys_.file("pkg"), c.trusted_comment);
    auto status = install_update(offer_, key_, executable(), options());
    if (c.installs) {
      ASSERT_TRUE(status.ok()) << status.error().message;
      EXPECT_EQ(read_file_bytes(executable()), kNew);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, "the package is not signed as version 2.0.0");
      expect_untouched();
    }
  }
}

TEST_F(InstallTest, FolderTheUserCannotChangeIsRefusedBeforeDownloading) {
  // Gives a plain bool because it may run in a forked child, whose googletest failures would not
  // reach the parent.
  auto check = [this] {
    auto status = install_update(offer_, key_, executable(), options());
    return !status.ok() && status.error().message.starts_with("Tarnwell is installed in " +
                                                              install_dir() + ", which");
  };
  if (::geteuid() == 0) {
    // Root may write anywhere: try as an unprivileged user on this root-owned folder.
    ::chmod(work_.path().c_str(), 0755);
    // Rights are dropped in a child because the test process could not get root back afterwards.
    // Exit code 0 means refused as expected, 1 a wrong answer and 2 that the rights could not be
    // dropped.
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first, since the process may no longer change it once it has given up root.
      // _exit skips destructors, so the child doesn't remove the folders the parent still uses.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(check() ? 0 : 1);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  } else {
    ::chmod(install_dir().c_str(), 0555);
    EXPECT_TRUE(check());
    ::chmod(install_dir().c_str(), 0755);
  }
  expect_untouched();
}

// Even root (as `make run` may be) replaces only a program that is its own and that no package
// manager installed.
TEST_F(InstallTest, AProgramThatIsNotOursIsNeverReplaced) {
  const std::string fake_bin = keys_.file("bin");
  std::filesystem::create_directory(fake_bin);
  // A package database that knows only our executable.
  std::ofstream(fake_bin + "/dpkg-query")
      << "#!/bin/sh\n[ \"$3\" = '" << executable() << "' ] && echo \"tarnwell: $3\" && exit 0\n"
      << "echo \"dpkg-query: no path found matching pattern $3\" >&2\nexit 1\n";
  ::chmod((fake_bin + "/dpkg-query").c_str(), 0755);
  // Copied into a string because the pointer from getenv may not survive the setenv calls below.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";

  struct Case {
    std::string what;
    std::function<bool()> arrange;  // false: cannot be arranged here
    std::function<void()> undo;
  };
  const Case cases[] = {
      {"registered with the package manager",
       [&] { return ::setenv("PATH", (fake_bin + ":" + path).c_str(), 1) == 0; },
       [&] { ::setenv("PATH", path.c_str(), 1); }},
      {"owned by another user", [&] { return ::chown(executable().c_str(), 65534, 65534) == 0; },
       [&] { (void)::chown(executable().c_str(), ::geteuid(), ::getegid()); }},
      {"in a folder of another user",
       [&] { return ::chown(install_dir().c_str(), 65534, 65534) == 0; },
       [&] { (void)::chown(install_dir().c_str(), ::geteuid(), ::getegid()); }},
  };
  for (const auto& c : cases) {
    if (!c.arrange()) continue;  // handing a file to another user needs root (as under CI)
    auto status = install_update(offer_, key_, executable(), options());
    // Undone before the checks, since a failed ASSERT returns at once and would leave the changed
    // PATH to later tests.
    c.undo();
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_TRUE(
        status.error().message.starts_with("Tarnwell is installed in " + install_dir() + ", which"))
        << c.what << ": " << status.error().message;
    expect_untouched();
  }
  // The same program, ours and unregistered, is replaced.
  ASSERT_TRUE(install_update(offer_, key_, executable(), options()).ok());
  // With each change undone the same offer installs, so the refusals came from the arranged
  // conditions and not from a broken offer.
  EXPECT_EQ(read_file_bytes(executable()), kNew);
}

}  // namespace
}  // namespace tarnwell::updater
