// scripts/install-deps while another package manager holds apt's locks. The set-up runs the real
// apt-get, on an apt and dpkg state of the test's own (APT_CONFIG and DPKG_ADMINDIR, which both
// honour), so that nothing of the machine's package state is read or changed: every package is
// missing there and no source offers one, so the run ends at "Unable to locate package" once it
// has its locks.
#include "harness_client.h"
#include "test_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwell {
namespace {

using testing::HarnessProcess;
using testing::TempDir;

// A write lock of the kind apt takes (fcntl), held until release() or the end.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLK, &lock) == 0;
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

TEST(InstallDepsTest, WaitsForAnotherPackageManagerInsteadOfFailing) {
  if (::geteuid() != 0) GTEST_SKIP() << "install-deps runs apt-get as root here";
  if (!std::filesystem::exists("/usr/bin/apt-get")) GTEST_SKIP() << "no apt-get";
  namespace fs = std::filesystem;
  TempDir apt;
  for (const char* dir : {"state/lists/partial", "cache/archives/partial", "dpkg/updates", "log",
                          "conf.d", "sources.list.d"}) {
    fs::create_directories(apt.file(dir));
  }
  std::ofstream(apt.file("dpkg/status"));
  std::ofstream(apt.file("sources.list"));
  const std::string config = apt.file("apt.conf");
  {
    std::ofstream out(config);
    out << "Dir::State \"" << apt.file("state/") << "\";\n"
        << "Dir::State::status \"" << apt.file("dpkg/status") << "\";\n"
        << "Dir::Cache \"" << apt.file("cache/") << "\";\n"
        << "Dir::Log \"" << apt.file("log/") << "\";\n"
        << "Dir::Etc::main \"" << apt.file("none.conf") << "\";\n"
        << "Dir::Etc::Parts \"" << apt.file("conf.d/") << "\";\n"
        << "Dir::Etc::SourceList \"" << apt.file("sources.list") << "\";\n"
        << "Dir::Etc::SourceParts \"" << apt.file("sources.list.d/") << "\";\n";
  }
  const std::string lists_lock = apt.file("state/lists/lock");
  const std::string dpkg_lock = apt.file("dpkg/lock-frontend");
  HeldLock lists(lists_lock);
  HeldLock dpkg(dpkg_lock);
  ASSERT_TRUE(lists.held() && dpkg.held());

  HarnessProcess script({{"APT_CONFIG", config}, {"DPKG_ADMINDIR", apt.file("dpkg")}},
                        {std::string(TARNWELL_SOURCE_DIR) + "/scripts/install-deps"}, "/bin/bash");
  const auto bound = std::chrono::seconds(120);
  // It says what it waits for and keeps waiting while the lock is held.
  ASSERT_TRUE(script.wait_for_text(
      "another package manager holds " + lists_lock + "; waiting up to 900s for it", bound))
      << script.error_output();
  EXPECT_EQ(script.wait_for_exit(std::chrono::milliseconds(0)), -1) << script.error_output();
  lists.release();
  // The lists updated, the installation waits for dpkg's lock in turn.
  ASSERT_TRUE(script.wait_for_text(
      "another package manager holds " + dpkg_lock + "; waiting up to 900s for it", bound))
      << script.error_output();
  EXPECT_EQ(script.wait_for_exit(std::chrono::milliseconds(0)), -1) << script.error_output();
  dpkg.release();

  EXPECT_NE(script.wait_for_exit(bound), 0);
  const std::string errors = script.error_output();
  EXPECT_EQ(errors.find("E: Could not get lock"), std::string::npos) << errors;
  EXPECT_NE(errors.find("E: Unable to locate package build-essential"), std::string::npos)
      << errors;
}

}  // namespace
}  // namespace tarnwell
