/*
 * Runs validate_database_name over a table of names, each with the one message it must give, or an
 * empty message if it is accepted. Several names break more than one rule, so the table also fixes
 * the order in which the rules are tried. A separate test covers is_system_schema, the comparison
 * behind the system schema message.
 */
#include "models/database_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace tarnwell {
namespace {

struct NameCase {
  std::string name;
  std::string message;  // empty: accepted
};

class DatabaseNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(DatabaseNameTest, FirstBrokenRuleDecides) {
  const auto& c = GetParam();
  auto status = validate_database_name(c.name);
  if (c.message.empty()) {
    EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message;
  } else {
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().kind, ErrorKind::validation);
    EXPECT_EQ(status.error().message, c.message);
    // The message says everything; a refused name carries no details.
    EXPECT_FALSE(status.error().details.has_value());
  }
}

// A hyphen followed by 64 letters makes 65 characters and expects this text, so the length is
// tested before the leading hyphen.
const std::string kLength = "Database name must be at most 64 characters";
// A space at the end has its own message, which is tried first; a space at the front or in the
// middle falls under this rule.
const std::string kClasses = "Database name may only contain letters, digits, '_', '$' and '-'";

INSTANTIATE_TEST_SUITE_P(
    Rules, DatabaseNameTest,
    ::testing::Values(
        NameCase{"", "Database name is required"}, NameCase{std::string(64, 'a'), ""},
        NameCase{std::string(65, 'a'), kLength}, NameCase{"-" + std::string(64, 'a'), kLength},
        // 64 two-byte letters are 128 bytes but 64 characters.
        NameCase{[] {
                   std::string s;
                   for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
                   return s;
                 }(),
                 ""},
        NameCase{"-", "Database name must not start with '-'"},
        NameCase{"-shop", "Database name must not start with '-'"},
        NameCase{" ", "Database name must not end with a space"},
        NameCase{"shop ", "Database name must not end with a space"}, NameCase{" shop", kClasses},
        NameCase{"shop.orders", kClasses}, NameCase{"shop`x", kClasses},
        NameCase{"shop orders", kClasses}, NameCase{"shop'x", kClasses},
        NameCase{"shop/x", kClasses}, NameCase{"shop\tx", kClasses}, NameCase{"a-b$c_d", ""},
        NameCase{"donn\xC3\xA9"
                 "es",
                 ""},                                                              // données
        NameCase{"\xD0\xBC\xD0\xB0\xD0\xB3\xD0\xB0\xD0\xB7\xD0\xB8\xD0\xBD", ""},  // магазин
        NameCase{"shop\xFF", kClasses},                                            // not UTF-8
        NameCase{"123", "Database name must not consist only of digits"}, NameCase{"123a", ""},
        NameCase{"1e5", ""}, NameCase{"\xD9\xA1\xD9\xA2\xD9\xA3", ""},  // Arabic-Indic digits pass
        NameCase{"\xE2\x85\xA0", ""},                                   // Roman numeral one (Nl)
        NameCase{"MySQL", "'MySQL' is a MySQL system schema and cannot be used"},
        NameCase{"Performance_Schema",
                 "'Performance_Schema' is a MySQL system schema and cannot be used"},
        NameCase{"SYS", "'SYS' is a MySQL system schema and cannot be used"},
        NameCase{"information_schema",
                 "'information_schema' is a MySQL system schema and cannot be used"},
        NameCase{"sys_backup", ""}, NameCase{"mysql2", ""}),
    // A stable, readable name for each case: its position and its ASCII letters and digits.
    [](const auto& info) {
      // GoogleTest needs unique names made of letters, digits and underscores. The index makes
      // them unique; "-shop" at index 6 becomes "6__shop".
      std::string label = std::to_string(info.index) + "_";
      // Sixteen bytes keep the names of the 64-character cases short. An empty name is fine, as
      // substr(0, 16) then gives an empty string.
      for (char ch : info.param.name.substr(0, 16)) {
        // The cast is needed because isalnum is undefined for negative char values. The limit of
        // 0x80 keeps out bytes that some locales count as letters.
        label +=
            std::isalnum(static_cast<unsigned char>(ch)) && static_cast<unsigned char>(ch) < 0x80
                ? ch
                : '_';
      }
      return label;
    });

TEST(SystemSchemaTest, FoldsAsciiOnly) {
  EXPECT_TRUE(is_system_schema("mysql"));
  EXPECT_TRUE(is_system_schema("INFORMATION_SCHEMA"));
  // No trimming takes place and the whole name must match: a trailing space or a mere beginning
  // such as "sy" is not a system schema.
  EXPECT_FALSE(is_system_schema("mysql "));
  EXPECT_FALSE(is_system_schema("sy"));
  // U+017F (long s) folds to "s" under Unicode rules but not under ASCII rules.
  EXPECT_FALSE(is_system_schema("\xC5\xBFys"));
}

}  // namespace
}  // namespace tarnwell
