/*
 * Tests version parsing and ordering first, then parse_manifest, which relies on that order to
 * decide whether there is an update. Its result has two layers: an error means a bad manifest,
 * while success with an empty optional means there is nothing newer to offer.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwell::updater {
namespace {

// "untrusted comment: x\n" in Base64.
constexpr const char* kSig = "dW50cnVzdGVkIGNvbW1lbnQ6IHgK";

// The notes argument is a piece of JSON that must bring its own trailing comma, so an empty string
// leaves the member out.
std::string manifest(const std::string& version,
                     const std::string& notes = R"("notes": "Fixes",)") {
  return R"({"version": ")" + version + R"(", )" + notes +
         R"( "platforms": {"linux-x86_64": {"url": "https://u.example/p", "signature": ")" + kSig +
         R"("}}})";
}

TEST(VersionTest, PrecedenceFollowsSemanticVersioning) {
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0"};
  // Neighbours are compared in both directions. Numeric parts count as numbers, so beta.2 comes
  // before beta.11, and a release comes after its own rc.1.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_version(ascending[i]);
    auto b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata after the plus sign plays no part in the order.
  EXPECT_EQ(compare_versions(*parse_version("1.2.3+b1"), *parse_version("1.2.3+b2")), 0);
}

// Leading zeros are refused in the numbers and in numeric pre-release parts. The last text has a
// number of 20 digits, more than 64 bits can hold, and must fail and not wrap round.
TEST(VersionTest, MalformedVersionsAreRefused) {
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
        "1.-2.3", "1.2.3 ", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_version(text)) << text;
  }
}

TEST(ManifestTest, OnlyAStrictlyGreaterVersionIsOffered) {
  auto newer = parse_manifest(manifest("1.3.0"), "1.2.3");
  ASSERT_TRUE(newer.ok()) << newer.error().message;
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->version, "1.3.0");
  EXPECT_EQ((*newer)->notes, "Fixes");
  EXPECT_EQ((*newer)->url, "https://u.example/p");
  // The manifest carries the signature in Base64, and the offer holds it decoded.
  EXPECT_EQ((*newer)->signature, "untrusted comment: x\n");

  // Equal versions count as not newer, including 1.2.3+rebuild against 1.2.3, so a rebuild alone
  // is never offered.
  struct Case {
    const char* offered;
    const char* running;
  } not_newer[] = {{"1.2.3", "1.2.3"},
                   {"1.2.2", "1.2.3"},
                   {"0.9.9", "1.2.3"},
                   {"1.2.3+rebuild", "1.2.3"},
                   {"1.3.0-rc.1", "1.3.0"}};
  for (const auto& c : not_newer) {
    auto result = parse_manifest(manifest(c.offered), c.running);
    ASSERT_TRUE(result.ok()) << c.offered << ": " << result.error().message;
    EXPECT_FALSE(result->has_value()) << c.offered;
  }
}

// A missing member and an explicit null both leave the notes empty, while a number is refused
// below.
TEST(ManifestTest, NotesAreOptional) {
  for (const char* notes : {"", R"("notes": null,)"}) {
    auto result = parse_manifest(manifest("2.0.0", notes), "1.2.3");
    ASSERT_TRUE(result.ok() && result->has_value()) << notes;
    EXPECT_FALSE((*result)->notes) << notes;
  }
}

TEST(ManifestTest, BadManifestsAreRefused) {
  const std::string cases[] = {
      "not json",
      "[]",
      R"({"version": 2})",
      R"({"version": "two"})",
      R"({"version": "2.0.0"})",
      R"({"version": "2.0.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})",
      R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "u"}}})",
      R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "u", "signature": "%%"}}})",
      manifest("2.0.0", R"("notes": 5,)"),
      R"({"version": "2.0.0", "version": "3.0.0"})",
  };
  for (const auto& body : cases) {
    // The platform is named here so that the manifest with only a Windows entry fails on any
    // machine.
    auto result = parse_manifest(body, "1.2.3", "linux-x86_64");
    ASSERT_FALSE(result.ok()) << body;
    EXPECT_TRUE(result.error().message.starts_with("invalid update manifest: ")) << body;
  }
}

}  // namespace
}  // namespace tarnwell::updater
