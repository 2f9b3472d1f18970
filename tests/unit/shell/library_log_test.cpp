/*
 * Checks that records written through GLib's g_log come out in the application's own log, with its
 * line form, level filter and redaction. Each test installs a filter whose sink gathers finished
 * lines in the fixture, logs through GLib and then compares what was gathered.
 */
#include "shell/library_log.h"

#include "util/log.h"
#include "util/redact.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tarnwell::shell {
namespace {

class LibraryLogTest : public ::testing::Test {
 protected:
  void SetUp() override { route_library_logs(); }
  // The sink installed by filter holds `this`, so logging has to be set up anew before the fixture
  // is destroyed.
  void TearDown() override { log::init_from_env(); }
  void filter(const char* directives) {
    log::install(log::Filter::from_env_value(directives), false,
                 [this](std::string_view line) { lines_.emplace_back(line); });
  }
  std::vector<std::string> lines_;
};

// Without directives the debug record is dropped, so four records give three lines. GLib's message
// level becomes INFO and critical becomes ERROR. The level is padded to five characters, hence two
// spaces before WARN and one before ERROR.
TEST_F(LibraryLogTest, RecordsTakeTheLineFormUnderTheirDomain) {
  filter(nullptr);
  g_log("Gtk", G_LOG_LEVEL_WARNING, "a widget warning %d", 7);
  g_log("libsecret", G_LOG_LEVEL_MESSAGE, "a message");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "below the default level");
  g_log(nullptr, G_LOG_LEVEL_CRITICAL, "no domain");
  ASSERT_EQ(lines_.size(), 3u);
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN a widget warning 7\n)");
  EXPECT_TRUE(std::regex_match(lines_[0], form)) << lines_[0];
  EXPECT_TRUE(lines_[1].ends_with("Z  INFO a message\n")) << lines_[1];
  EXPECT_TRUE(lines_[2].ends_with("Z ERROR no domain\n")) << lines_[2];
}

// A domain's own directive wins over the general "warn". A record without a domain is filtered as
// "glib", which is off here, so even its warning is dropped.
TEST_F(LibraryLogTest, RecordsObeyTheFilterByDomain) {
  filter("warn,Gtk=error,libnotify=debug,glib=off");
  g_log("Gtk", G_LOG_LEVEL_WARNING, "dropped");
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "kept critical");
  g_log("libnotify", G_LOG_LEVEL_DEBUG, "kept debug");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "dropped message");
  g_log(nullptr, G_LOG_LEVEL_WARNING, "dropped without domain");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(lines_[0].ends_with(" kept critical\n")) << lines_[0];
  EXPECT_TRUE(lines_[1].ends_with(" kept debug\n")) << lines_[1];
}

// A library may print what it was handed, a stored secret included.
TEST_F(LibraryLogTest, RecordsAreRedacted) {
  filter(nullptr);
  // The secret must be registered before the record is written. The password in the database URL
  // below is masked without being registered.
  register_secret("glib-record-secret-9");
  g_log("libsecret", G_LOG_LEVEL_WARNING, "item %s not saved", "glib-record-secret-9");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "loading mysql://root:typed-in@db/x");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(lines_[0].ends_with("  WARN item **** not saved\n")) << lines_[0];
  EXPECT_TRUE(lines_[1].ends_with("  INFO loading mysql://root:****@db/x\n")) << lines_[1];
}

}  // namespace
}  // namespace tarnwell::shell
