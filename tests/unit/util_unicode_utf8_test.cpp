/*
 * Checks which byte sequences is_valid_utf8 accepts, empty text included.
 */
#include "util/unicode.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \u00e9\U0001F600"));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  // These two bytes would decode to "/", which must be written as one byte.
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}

}  // namespace
}  // namespace tarnwell
