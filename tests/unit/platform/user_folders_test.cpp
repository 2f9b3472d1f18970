/*
 * Sets HOME to a fixed folder and checks which spellings of a leading tilde are replaced by it,
 * then puts the earlier value back.
 */
#include "platform/user_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tarnwell {
namespace {

TEST(UserFoldersTest, ExpandTilde) {
  const char* saved = std::getenv("HOME");
  std::string home = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(expand_tilde("~"), "~");
  EXPECT_EQ(expand_tilde("~/"), "/home/someone");
  EXPECT_EQ(expand_tilde("~/ca.pem"), "/home/someone/ca.pem");
  // A backslash after the tilde also counts as the separator and comes out as a slash.
  EXPECT_EQ(expand_tilde("~\\ca.pem"), "/home/someone/ca.pem");
  EXPECT_EQ(expand_tilde("~other/ca.pem"), "~other/ca.pem");
  EXPECT_EQ(expand_tilde("/etc/ca.pem"), "/etc/ca.pem");
  ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace tarnwell
