// What the real window under Xvfb keeps apart: content of another origin (a scheme of the probe's
// own stands for one) from the bridge, which it can neither open, nor be navigated to, nor reach
// from a frame or as the top document; and the descriptors the window process holds from the
// programs it starts.
#include "file_bytes.h"
#include "harness_client.h"
#include "harness_home.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tarnwell::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(BridgeOriginTest, OnlyTheApplicationsOwnPageReachesTheBridge) {
  TW_REQUIRE_SERVICES("Xvfb display and session bus", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  TempDir home;
  HarnessProcess probe(window_env(home), {}, built_program("tarnwell-e2e-origin-probe"));
  ASSERT_EQ(probe.finish(std::chrono::seconds(120)), 0) << probe.error_output();
  auto finding = [&](const char* name) {
    for (const auto& r : probe.records()) {
      if (r.value("probe", "") == name) return r;
    }
    ADD_FAILURE() << "no finding " << name << "\n" << probe.error_output();
    return json::object();
  };

  // A link to a new window and window.open, each clicked by the user: both refused by the shell.
  const json windows = finding("new_windows");
  EXPECT_EQ(windows["refused"], 2);
  EXPECT_EQ(windows["opened"], "null");
  EXPECT_EQ(windows["windows"], 1);
  const std::string log = probe.error_output();
  EXPECT_NE(log.find("new window refused uri=elsewhere://other/linked.html"), std::string::npos);
  EXPECT_NE(log.find("new window refused uri=elsewhere://other/opened.html"), std::string::npos);

  const json navigation = finding("navigation");
  EXPECT_EQ(navigation["outcome"], "refused");
  EXPECT_EQ(navigation["uri"], "tarnwell://localhost/index.html");

  // With the navigation rules set aside, a frame of the other origin inside our page, and that
  // origin's page as the top document, find neither the handler nor the page's bridge.
  const json nothing = {{"handler", "undefined"}, {"ipc", "undefined"}};
  json frame = finding("foreign_frame")["found"];
  EXPECT_EQ(frame["top"], "out of reach");
  frame.erase("top");
  EXPECT_EQ(frame, nothing);
  const json top = finding("foreign_top");
  EXPECT_EQ(top["uri"], "elsewhere://other/top.html");
  EXPECT_EQ(top["found"], nothing);

  // Nor is the bridge's own script there; a call made from its world on that page is dropped
  // by the shell unanswered.
  const json world = finding("bridge_world");
  EXPECT_EQ(world["carrier"], "undefined");
  EXPECT_EQ(world["outcome"], "dropped");
  EXPECT_EQ(world["answer"].get<std::string>().find("\"ok\""), std::string::npos) << world;
}

std::string link_target(const fs::path& link) {
  std::error_code error;
  return fs::read_symlink(link, error).string();
}

// The command line of a process, its arguments joined by spaces, for a failure's message.
std::string command_line(pid_t pid) {
  std::string text = read_file_bytes("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Every process below `pid`, children first.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      found.push_back(child);
      for (pid_t below : descendants(child)) found.push_back(below);
    }
  }
  return found;
}

// The started program stands for any the window starts: the desktop's folder handler (reached
// through GLib once no file manager answers on the bus) writes what it holds.
TEST(WindowChildrenTest, NoChildOfTheWindowInheritsALibrarysDescriptor) {
  TW_REQUIRE_SERVICES("Xvfb display and session bus", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  TempDir home;
  const std::string held = home.file("held-by-a-library");
  std::ofstream(held) << "";
  const std::string listing = home.file("listing");
  const std::string lister = home.file("list-descriptors");
  std::ofstream(lister) << "#!/bin/sh\nls -l /proc/$$/fd > '" << listing << ".tmp'\nmv '" << listing
                        << ".tmp' '" << listing << "'\n";
  ::chmod(lister.c_str(), 0755);
  fs::create_directories(home.file("data/applications"));
  fs::create_directories(home.file("config"));
  std::ofstream(home.file("data/applications/tarnwell-test-files.desktop"))
      << "[Desktop Entry]\nType=Application\nName=Test Files\nExec=" << lister
      << " %u\nMimeType=inode/directory;\nNoDisplay=true\n";
  std::ofstream(home.file("config/mimeapps.list"))
      << "[Default Applications]\ninode/directory=tarnwell-test-files.desktop\n";

  // As a library would: a descriptor without close-on-exec, open before the window starts.
  HarnessProcess probe(window_env(home),
                       {"-c", "exec 7>>'" + held + "'; exec \"$0\" \"$@\"",
                        built_program("tarnwell-e2e-origin-probe"), "--children"},
                       "/bin/sh");
  auto opened = probe.wait_for_records("probe", "open_folder", 1, std::chrono::seconds(60));
  ASSERT_EQ(opened.size(), 1u) << probe.error_output();
  EXPECT_EQ(opened[0]["result"], "opened");
  for (int i = 0; i < 500 && !fs::exists(listing); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(listing)) << probe.error_output();
  const std::string fds = read_file_bytes(listing);
  EXPECT_NE(fds.find(" 2 -> "), std::string::npos) << fds;
  EXPECT_EQ(fds.find(held), std::string::npos) << fds;

  // The window's own processes (the web engine's) do not hold it either; the window does.
  EXPECT_EQ(link_target("/proc/" + std::to_string(probe.pid()) + "/fd/7"), held);
  const std::vector<pid_t> children = descendants(probe.pid());
  EXPECT_FALSE(children.empty());
  const std::string window_program = link_target("/proc/" + std::to_string(probe.pid()) + "/exe");
  for (pid_t child : children) {
    // A child still running the window's own program has been forked and not yet started its
    // program: its copy of the descriptors closes at that exec, as the spawn tests show.
    if (link_target("/proc/" + std::to_string(child) + "/exe") == window_program) continue;
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", error)) {
      EXPECT_NE(link_target(fd.path()), held)
          << "process " << child << " (" << command_line(child) << ") descriptor " << fd.path();
    }
  }
  EXPECT_EQ(probe.finish(std::chrono::seconds(30)), 0) << probe.error_output();
}

// Without a file manager on the bus and without a folder handler the desktop's opener fails;
// the page is told so once, with the opener's own reason.
TEST(WindowOpenerTest, AFolderThatCannotBeOpenedIsReportedOnce) {
  TW_REQUIRE_SERVICES("Xvfb display and session bus", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  TempDir home;
  fs::create_directories(home.file("data/applications"));
  fs::create_directories(home.file("config"));
  std::ofstream(home.file("config/mimeapps.list")) << "[Default Applications]\n";
  HarnessProcess probe(window_env(home), {"--children"},
                       built_program("tarnwell-e2e-origin-probe"));
  auto opened = probe.wait_for_records("probe", "open_folder", 1, std::chrono::seconds(60));
  ASSERT_EQ(opened.size(), 1u) << probe.error_output();
  const std::string result = opened[0]["result"];
  const std::string prefix = "failed: ";
  ASSERT_EQ(result.rfind(prefix, 0), 0u) << result;
  const json error = json::parse(result.substr(prefix.size()));
  const std::string message = error["message"];
  EXPECT_EQ(error["code"], "internal");
  EXPECT_EQ(message.rfind("Could not open folder: ", 0), 0u) << message;
  EXPECT_EQ(message.find("Could not open", 1), std::string::npos) << message;
  EXPECT_GT(message.size(), std::string("Could not open folder: ").size()) << message;
  EXPECT_EQ(probe.finish(std::chrono::seconds(30)), 0) << probe.error_output();
}

}  // namespace
}  // namespace tarnwell::testing
