/*
 * Builds the program's own updater configuration and checks it against rules, not fixed values, so
 * the test holds for a build with an update source and for one without.
 */
#include "app_context.h"
#include "updater/signature.h"
#include "updater/update_checks.h"

#include <gtest/gtest.h>

namespace tarnwell::updater {
namespace {

// Whatever source the build was configured with, the program's own configuration is usable.
TEST(UpdaterConfigTest, CompiledInSourceIsUsable) {
  const AppContext context = build_app_context({});
  const UpdaterConfig config = updater_config(context, "/opt/tarnwell/tarnwell");
  EXPECT_EQ(config.running_version, context.version);
  EXPECT_EQ(config.executable, "/opt/tarnwell/tarnwell");
  EXPECT_TRUE(config.fetch.ca_file.empty()) << "the program trusts the system's CA store";
  // Endpoint and key are set together or not at all: without the key, a download could not be
  // verified.
  EXPECT_EQ(config.endpoint.empty(), config.pubkey.empty());
  if (!config.endpoint.empty()) {
    EXPECT_TRUE(config.endpoint.starts_with("https://"));
    EXPECT_TRUE(config.endpoint.ends_with("/releases/update.json"));
    auto key = decode_public_key(config.pubkey);
    EXPECT_TRUE(key.ok()) << key.error().message;
  }
}

}  // namespace
}  // namespace tarnwell::updater
