/*
 * Checks how an error is built, redacted and turned into the JSON object the page gets, and how a
 * Result hands an error up through TW_TRY. The constructors put a fixed prefix before the text and
 * mask registered secrets, and with_error_details and with_error_data add the optional parts.
 * serialize_app_error then writes only the parts that are set.
 */
#include "error.h"
#include "util/redact.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Unset details and data are left out altogether; they are not written as null.
TEST(AppErrorTest, ObjectWithoutDetailsOrDataHasOnlyCodeAndMessage) {
  auto json = serialize_app_error(cancelled_error());
  EXPECT_EQ(json.dump(), R"({"code":"cancelled","message":"The operation was cancelled"})");
}

// The object's own keys are alphabetical; its data keeps the order its writer gave it.
TEST(AppErrorTest, KeysAreAlphabeticalAndDataIsKept) {
  nlohmann::ordered_json key = {{"host", "h"},
                                {"port", 22},
                                {"algorithm", "ssh-ed25519"},
                                {"fingerprint", "SHA256:x"},
                                {"publicKey", "AAAA"}};
  auto error = with_error_data(
      with_error_details(app_error_from_str(ErrorKind::ssh_unknown_host_key, "unknown"), "d"), key);
  auto json = serialize_app_error(error);
  EXPECT_EQ(json.dump(),
            R"({"code":"ssh_unknown_host_key","data":{"host":"h","port":22,)"
            R"("algorithm":"ssh-ed25519","fingerprint":"SHA256:x","publicKey":"AAAA"},)"
            R"("details":"d","message":"unknown"})");
}

TEST(AppErrorTest, ConstructorsFormatAndRedact) {
  // Must come before the errors below are built, since the masking knows only registered texts.
  register_secret("hunter2-secret");
  EXPECT_EQ(storage_error("near hunter2-secret: syntax error").message,
            "Local database error: near ****: syntax error");
  EXPECT_EQ(storage_error("x").kind, ErrorKind::storage);
  EXPECT_EQ(io_error_errno("Could not open export", ENOENT).message,
            "Could not open export: No such file or directory");
  EXPECT_EQ(serialization_error("bad").message, "Serialization error: bad");
  EXPECT_EQ(serialization_error("bad").kind, ErrorKind::internal);
  EXPECT_EQ(safety_error("no").kind, ErrorKind::safety);
  // The second call replaces the first details, and details are masked just like messages.
  auto twice = with_error_details(with_error_details(safety_error("x"), "first"), "hunter2-secret");
  EXPECT_EQ(twice.details, "****");
}

TEST(AppErrorTest, InvalidUtf8FromOutsideStillGivesAnObject) {
  // The byte FF cannot occur in UTF-8, and C3 opens a two-byte sequence that never ends. Each
  // becomes U+FFFD; left as they are, they would make dump() throw.
  auto error = with_error_details(app_error_from_str(ErrorKind::export_, "tool said \xff"), "\xc3");
  auto json = serialize_app_error(error);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json.dump(),
            "{\"code\":\"export\",\"details\":\"\xef\xbf\xbd\",\"message\":\"tool said "
            "\xef\xbf\xbd\"}");
}

TEST(ResultTest, TryPropagatesErrors) {
  auto fails = []() -> Result<int> { return app_error_from_str(ErrorKind::validation, "v"); };
  auto uses = [&]() -> Result<int> {
    // On an error TW_TRY returns it from the enclosing lambda, so x + 1 is not reached; otherwise
    // x takes the value, as in the second half, where 41 becomes 42.
    TW_TRY(int x, fails());
    return x + 1;
  };
  auto r = uses();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "v");
  auto good = []() -> Result<int> { return 41; };
  auto chained = [&]() -> Result<int> {
    TW_TRY(int x, good());
    return x + 1;
  };
  EXPECT_EQ(*chained(), 42);
}

}  // namespace
}  // namespace tarnwell
