/*
 * Covers trimming of Unicode white space, the optional variant built around it, and UTF-8
 * validation.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(TrimUnicodeTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // The stray byte \xff is kept while the space after it goes, so invalid UTF-8 does not stop
  // trimming.
  for (const auto& c : {Case{"  /usr/bin  ", "/usr/bin"}, Case{"\t\n/a b\r\n", "/a b"},
                        Case{"\u00a0\u2003/x\u3000", "/x"}, Case{"   ", ""}, Case{"", ""},
                        Case{"\xff ", "\xff"}, Case{"\u00e9", "\u00e9"}}) {
    EXPECT_EQ(trim_unicode(c.input), c.expected) << c.input;
  }
}

TEST(TrimUnicodeTest, OptionalTextThatBecomesEmptyIsAbsent) {
  EXPECT_EQ(trim_optional(std::nullopt), std::nullopt);
  // U+2028 is a line separator and counts as white space, so nothing remains and the result is
  // nullopt, not an empty string.
  EXPECT_EQ(trim_optional(std::string(" \u2028 ")), std::nullopt);
  EXPECT_EQ(trim_optional(std::string(" a ")), std::optional<std::string>("a"));
}

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \u00e9\U0001F600"));
  // \xc3 opens a two-byte sequence whose second byte never comes.
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
}

}  // namespace
}  // namespace tarnwell
