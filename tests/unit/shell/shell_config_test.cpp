/*
 * Checks three separate parts of the shell: which operations a window may call, how embedded
 * assets are unpacked and served, and how window geometry is kept in a JSON file. The tests share
 * no state, and those that write files do so in a temporary folder of their own.
 */
#include "app_context.h"
#include "shell/assets.h"
#include "shell/window_state.h"

#include "test_env.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tarnwell {
namespace {

// Both names have to match in full. "main2" gets nothing although it begins with "main", and
// "event:listen " is refused for its trailing space.
TEST(AppContext, GrantsOnlyTheOperationsThePageUsesInMain) {
  AppContext context = build_app_context({});
  for (const char* op :
       {"event:listen", "event:unlisten", "dialog:open", "path:join", "path:resolve_directory",
        "window:start_dragging", "window:toggle_maximize"}) {
    EXPECT_TRUE(shell_operation_granted(context, op, "main")) << op;
    EXPECT_FALSE(shell_operation_granted(context, op, "other")) << op;
    EXPECT_FALSE(shell_operation_granted(context, op, "main2")) << op;
  }
  for (const char* op : {"dialog:message", "dialog:save", "opener:open_path",
                         "opener:reveal_item_in_dir", "updater:check", "event:listen "}) {
    EXPECT_FALSE(shell_operation_granted(context, op, "main")) << op;
  }
}

TEST(AssetServer, ServesDecompressedBytesByPath) {
  std::string page = "<!doctype html><title>x</title>";
  // Brotli can make so short a text longer, so the buffer gets 64 bytes to spare. The size
  // variable holds the capacity going in and the packed length coming out.
  std::vector<std::uint8_t> packed(page.size() + 64);
  std::size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                                    reinterpret_cast<const std::uint8_t*>(page.data()), &size,
                                    packed.data()));
  // The last member is the length expected after unpacking. The broken entry holds the same valid
  // bytes but claims one more than they give, so it is answered like a missing asset.
  const EmbeddedAsset assets[] = {{"/index.html", {packed.data(), size}, page.size()},
                                  {"/broken.js", {packed.data(), size}, page.size() + 1}};
  shell::AssetServer server(assets);
  ASSERT_NE(server.get("/"), nullptr);
  EXPECT_EQ(*server.get("/index.html"), page);
  EXPECT_EQ(server.get("/missing.css"), nullptr);
  EXPECT_EQ(server.get("/broken.js"), nullptr);
  EXPECT_EQ(shell::mime_type("/assets/index-abc.css"), "text/css");
  EXPECT_EQ(shell::mime_type("/index.html"), "text/html");
}

TEST(WindowState, RoundTripsAndKeepsOtherWindows) {
  testing::TempDir dir;
  std::string file = dir.file("cfg/.window-state.json");
  shell::WindowState state;
  state.width = 1400;
  state.height = 900;
  state.x = 10;
  state.y = 20;
  state.maximized = true;
  // The other window is saved first, so the second save has to merge into the existing file
  // instead of replacing it.
  ASSERT_TRUE(shell::save_window_state(file, "other", {800, 700, std::nullopt, std::nullopt}));
  ASSERT_TRUE(shell::save_window_state(file, "main", state));
  // The folder it made is the owner's alone, like every folder of the application.
  struct stat folder {};
  ASSERT_EQ(::stat(dir.file("cfg").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  auto loaded = shell::load_window_state(file, "main");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->width, 1400);
  EXPECT_EQ(loaded->x, 10);
  EXPECT_TRUE(loaded->maximized);
  EXPECT_FALSE(loaded->fullscreen);
  auto other = shell::load_window_state(file, "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->width, 800);
  EXPECT_FALSE(other->x);
}

TEST(WindowState, AnUnusableFileIsIgnored) {
  testing::TempDir dir;
  const char* bodies[] = {"not json", R"({"main":{"width":"wide","height":5}})",
                          R"({"main":{"width":0,"height":600}})",
                          R"({"main":{"width":900,"width":900,"height":600}})"};
  for (const char* body : bodies) {
    // The stream is a temporary that closes at the end of the statement, so the body is on disk
    // before it is loaded.
    std::ofstream(dir.file("s.json")) << body;
    EXPECT_FALSE(shell::load_window_state(dir.file("s.json"), "main")) << body;
  }
}

}  // namespace
}  // namespace tarnwell
