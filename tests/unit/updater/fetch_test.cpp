/*
 * Fetches a small manifest from a local HTTPS server with its own CA, then checks the refusals.
 * The fixture starts the server and stores the file anew for each test.
 */
#include "updater/fetch.h"

#include "https_server.h"

#include <gtest/gtest.h>

namespace tarnwell::updater {
namespace {

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << "openssl s_server did not start";
    server_.put("update.json", R"({"version": "1.0.0"})");
  }
  testing::HttpsServer server_;
};

TEST_F(FetchTest, FetchesOverHttpsWithTheGivenCa) {
  auto body = fetch(server_.url("update.json"), {.ca_file = server_.ca_file()});
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(*body, R"({"version": "1.0.0"})");
}

// Errors are compared by their start, as the rest may hold the TLS library's own text. The served
// body has 20 bytes, so a limit of 4 must fail. The plain http address is refused for its scheme,
// so it needs no server.
TEST_F(FetchTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    std::string url;
    FetchOptions options;
    const char* error_start;
  } cases[] = {
      {"system store does not trust the test CA",
       server_.url("update.json"),
       {},
       "couldn't reach the update server: "},
      {"plain http", "http://127.0.0.1:1/update.json", {}, "the update address must use https"},
      {"too large",
       server_.url("update.json"),
       {.ca_file = server_.ca_file(), .max_bytes = 4},
       "the update server's answer is too large"},
  };
  for (const auto& c : cases) {
    auto body = fetch(c.url, c.options);
    ASSERT_FALSE(body.ok()) << c.name;
    EXPECT_TRUE(body.error().message.starts_with(c.error_start))
        << c.name << ": " << body.error().message;
  }
}

}  // namespace
}  // namespace tarnwell::updater
