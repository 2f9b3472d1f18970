// A fresh local store and SSH host-key manager in a private folder, for the SSH tests.
#pragma once

#include "services/ssh/ssh_manager.h"
#include "storage/sqlite.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace tarnwell::testing {

class HostKeyStoreTest : public ::testing::Test {
 protected:
  // The manager reads its known_hosts from dir_.file("known_hosts"), absent until written.
  void SetUp() override;
  void write_known_hosts(const std::string& text) const;

  TempDir dir_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<SshManager> manager_;
};

// A loopback TCP port that nothing listens on (bound once, then released).
std::uint16_t unused_loopback_port();

}  // namespace tarnwell::testing
