// The planner's rules that depend only on what was read: versions, disk space, the expiry text.
#include "services/clone/free_space.h"
#include "services/clone/planner.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace tarnwell {
namespace {

// Tests planner rules that work on values already read: comparing two server versions, sizing and
// judging disk space, and writing the expiry time. Most of them are plain calls with made-up
// inputs and exact expected texts; the free space test alone touches the file system, through a
// temporary folder. This helper builds the server description that the version cases use on both
// sides. Its number must match the text, as 80036 does for 8.0.36 and 101106 for 10.11.6, since
// nothing here derives one from the other.
ServerInfo server(const char* version, std::uint32_t number, ServerFlavor flavor) {
  ServerInfo info;
  info.version = version;
  info.version_number = number;
  info.flavor = flavor;
  return info;
}

TEST(VersionCompatCheck, ComparesFlavorsMinorVersionsAndCollations) {
  const auto mysql = ServerFlavor::mysql;
  const auto mariadb = ServerFlavor::mariadb;
  struct Case {
    ServerInfo source;
    ServerInfo destination;
    const char* collation;
    CheckStatus status;
    std::string message;
    std::vector<std::string> details;
  };
  const std::string collation_detail =
      "Source collation utf8mb4_0900_ai_ci is not available on MySQL < 8.0 or MariaDB.";
  // The patch level does not count: going from 8.0.36 to 8.0.12 passes, while going to 5.7.44
  // warns. When the flavors differ, the message speaks of that and not of the age. The collation
  // is judged separately: from 5.7.1 to 5.7.44 the message is the plain pair of versions, yet the
  // status is a warning because of the detail.
  const Case cases[] = {
      {server("8.0.36", 80036, mysql),
       server("8.0.12", 80012, mysql),
       "utf8mb4_general_ci",
       CheckStatus::passed,
       "8.0.36 → 8.0.12",
       {}},
      {server("8.0.36", 80036, mysql),
       server("5.7.44", 50744, mysql),
       "utf8mb4_general_ci",
       CheckStatus::warning,
       "The destination (5.7.44) is older than the source (8.0.36); newer syntax or collations "
       "may fail to import",
       {}},
      {server("10.11.6-MariaDB", 101106, mariadb),
       server("8.0.36", 80036, mysql),
       "utf8mb4_general_ci",
       CheckStatus::warning,
       "Cloning between different server flavors (10.11.6-MariaDB → 8.0.36); some features or "
       "collations may not be supported",
       {}},
      {server("8.0.36", 80036, mysql),
       server("10.11.6-MariaDB", 101106, mariadb),
       "utf8mb4_0900_ai_ci",
       CheckStatus::warning,
       "Cloning between different server flavors (8.0.36 → 10.11.6-MariaDB); some features or "
       "collations may not be supported",
       {collation_detail}},
      {server("8.0.36", 80036, mysql),
       server("8.0.40", 80040, mysql),
       "utf8mb4_0900_ai_ci",
       CheckStatus::passed,
       "8.0.36 → 8.0.40",
       {}},
      {server("5.7.1", 50701, mysql),
       server("5.7.44", 50744, mysql),
       "utf8mb4_0900_ai_ci",
       CheckStatus::warning,
       "5.7.1 → 5.7.44",
       {collation_detail}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SourceInspection source;
    source.server = c.source;
    source.collation = c.collation;
    DestinationInspection destination;
    destination.server = c.destination;
    auto check = version_compat_check(source, destination);
    EXPECT_EQ(check.id, "version_compat");
    EXPECT_EQ(check.label, "Version compatibility");
    // No outcome of this check is mandatory, the warnings included.
    EXPECT_FALSE(check.mandatory);
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.message, c.message);
    EXPECT_EQ(check.details, c.details);
  }
}

TEST(DiskSpaceCheck, NeedsTheScaledSizePlusRoomAndMeasuresTheFolder) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // With a size of 0 just the fixed room is left, 64 MiB, or 128 MiB when replacing a local
  // database with the last argument true.
  EXPECT_EQ(space_needed(0, true, DestinationMode::create_new, true), 64 * MiB);
  EXPECT_EQ(space_needed(0, true, DestinationMode::replace_local, true), 128 * MiB);
  EXPECT_EQ(space_needed(0, true, DestinationMode::replace_local, false), 64 * MiB);
  // The second argument selects the scale: 1000 bytes count as 400 when it is true and as 1200
  // when it is false, before the 64 MiB are added.
  EXPECT_EQ(space_needed(1000, true, DestinationMode::create_new, false), 400 + 64 * MiB);
  EXPECT_EQ(space_needed(1000, false, DestinationMode::create_new, false), 1200 + 64 * MiB);
  // The largest size must stay at the maximum; if the sum wrapped around, a huge database would
  // seem to need very little space.
  EXPECT_EQ(space_needed(kMax, false, DestinationMode::create_new, false), kMax);

  struct Case {
    const char* name;
    Result<std::uint64_t> free;
    CheckStatus status;
    bool mandatory;
    std::string message;
  };
  // The inputs leave the size at its default, so 64 MiB are needed. Exactly that much passes and
  // one byte less fails, although both figures then round to 64.0 MB in the message. A folder that
  // could not be measured gives a warning that is not mandatory, so it does not block the run.
  const Case cases[] = {
      {"enough", std::uint64_t{64 * MiB}, CheckStatus::passed, true,
       "64.0 MB available, about 64.0 MB needed"},
      {"short", std::uint64_t{64 * MiB - 1}, CheckStatus::failed, true,
       "Only 64.0 MB available in /work/tmp, about 64.0 MB needed"},
      {"unknown", app_error_from_str(ErrorKind::io, "Permission denied"), CheckStatus::warning,
       false, "Could not determine free space: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskSpaceInputs inputs;
    inputs.folder = "/work/tmp";
    inputs.free_bytes = c.free;
    auto check = disk_space_check(inputs);
    EXPECT_EQ(check.id, "disk_space");
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.mandatory, c.mandatory);
    EXPECT_EQ(check.message, c.message);
  }
}

TEST(FreeSpace, MeasuresTheNearestExistingAncestor) {
  testing::TempDir dir;
  // Neither `a` nor `b` exists, so the search has to climb two levels to reach the temporary
  // folder.
  EXPECT_EQ(nearest_existing_folder(std::filesystem::path(dir.path()) / "a" / "b"), dir.path());
  EXPECT_EQ(nearest_existing_folder(dir.path()), dir.path());
  EXPECT_TRUE(statvfs_free_space(dir.path()));
  // The explicit length of 6 keeps the NUL and the `x` after it in the string. A C call would stop
  // at the NUL and measure `/tmp` instead, so such a path must be refused.
  auto nul = statvfs_free_space(std::string("/tmp\0x", 6));
  EXPECT_FALSE(nul);
}

TEST(FormatExpiry, WritesTheOffsetAndOnlyTheFractionDigitsNeeded) {
  using namespace std::chrono;
  const sys_seconds base = sys_days(2026y / March / 1) + 10h + 15min + 30s;
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  // Fraction digits come in groups of three: none, 3, 6 or 9. That is why 100 ms is written `.100`
  // and not `.1`.
  const Case cases[] = {
      {0ns, "2026-03-01T10:15:30+00:00"},
      {123ms, "2026-03-01T10:15:30.123+00:00"},
      {123456us, "2026-03-01T10:15:30.123456+00:00"},
      {123456789ns, "2026-03-01T10:15:30.123456789+00:00"},
      {100ms, "2026-03-01T10:15:30.100+00:00"},
  };
  for (const Case& c : cases) {
    // Adding nanoseconds to whole seconds gives a time point in nanoseconds; the cast turns it
    // into the system clock's own unit.
    EXPECT_EQ(format_expiry(time_point_cast<system_clock::duration>(base + c.fraction)), c.text);
  }
}

}  // namespace
}  // namespace tarnwell
