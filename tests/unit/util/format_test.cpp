#include "util/format.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(FormatSizeTest, Boundaries) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {MiB - 1, "1024.0 KB"},  // 1023.999 KB rounds up but stays in KB
      {MiB, "1.0 MB"},
      {GiB + GiB / 2, "1.5 GB"},
      {TiB, "1.0 TB"},
      {1024 * TiB, "1024.0 TB"},  // at most four divisions
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(SafeFileStemTest, OneUnderscorePerCharacter) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"shop_db-2", "shop_db-2"},
      {"my db.prod", "my_db_prod"},
      {"caf\xc3\xa9", "caf_"},                   // é: two bytes, one character
      {"\xe2\x82\xac\xf0\x9f\x98\x80x", "__x"},  // € and an emoji
      {"../etc/passwd", "___etc_passwd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_stem(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnwell
