// Typing and clicking in the real window through the display itself (the X server's test
// extension), while every core is busy, the X server is kept busy, and the page is slow to take
// each key (tests/support/e2e_typing_driver): every key must land in the field it was typed in,
// also when a click into the next field comes right after the last key.
#include "cpu_load.h"
#include "harness_client.h"
#include "harness_home.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarnwell::testing {
namespace {

using nlohmann::json;

// 25 keys a second.
constexpr std::chrono::milliseconds kKeyGap{40};
// What the page spends on each key: longer than the gap, so keys queue up behind it.
constexpr int kPageMsPerKey = 70;

Display* open_display() {
  setenv("XAUTHORITY", service("XAUTHORITY").c_str(), 1);
  return XOpenDisplay(service("DISPLAY").c_str());
}

// A process that keeps the X server busy reading the screen back, for as long as the object
// lives (and ten minutes at most, or 100,000 reads).
class XLoader {
 public:
  XLoader() {
    pid_ = fork();
    if (pid_ != 0) return;
    alarm(600);
    Display* display = open_display();
    if (!display) _exit(1);
    const Window root = DefaultRootWindow(display);
    for (int i = 0; i < 100'000; ++i) {
      if (XImage* image = XGetImage(display, root, 0, 0, 640, 400, AllPlanes, ZPixmap)) {
        XDestroyImage(image);
      }
    }
    _exit(0);
  }
  ~XLoader() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  XLoader(const XLoader&) = delete;
  XLoader& operator=(const XLoader&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A person at the keyboard and the mouse, through the display.
class Hands {
 public:
  Hands() : display_(open_display()) {}
  ~Hands() {
    if (display_) XCloseDisplay(display_);
  }
  Hands(const Hands&) = delete;
  Hands& operator=(const Hands&) = delete;
  bool ready() const {
    int event = 0, error = 0, major = 0, minor = 0;
    return display_ && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }

  void click(const json& at) {
    XTestFakeMotionEvent(display_, -1, at["x"].get<int>(), at["y"].get<int>(), 0);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XSync(display_, False);
  }

  // Lower-case letters and digits, at 25 keys a second.
  void type(const std::string& text) {
    for (char c : text) {
      const char name[2] = {c, 0};
      const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name));
      XTestFakeKeyEvent(display_, code, True, 0);
      XTestFakeKeyEvent(display_, code, False, 0);
      XSync(display_, False);
      std::this_thread::sleep_for(kKeyGap);
    }
  }

 private:
  Display* display_;
};

TEST(WindowTypingTest, KeysTypedBeforeAClickLandInTheFieldTheyWereTypedIn) {
  TW_REQUIRE_SERVICES("Xvfb display and session bus", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  // Into the name, a click into the host and on at once, and back into the name.
  const std::string first = "northwindshop", second = "dbprimary7", third = "mirror";
  TempDir home;
  Hands hands;
  ASSERT_TRUE(hands.ready()) << "no display with the test extension";
  auto env = window_env(home);
  env["GTK_MODULES"] = built_program("tarnwell-e2e-typing-driver.so");
  env["TARNWELL_E2E_KEY_MS"] = std::to_string(kPageMsPerKey);
  env["TARNWELL_E2E_TYPED_CHARS"] = std::to_string(first.size() + second.size() + third.size());
  HarnessProcess window(env, {}, built_program("tarnwell"));

  // Bounds against a hang on a loaded machine only.
  const auto fields = window.wait_for_records("probe", "fields", 1, std::chrono::minutes(3));
  ASSERT_EQ(fields.size(), 1u) << json(window.records()).dump() << window.error_output();
  CpuBurners burners;
  XLoader x_loader;
  ASSERT_GT(burners.count(), 0u);
  ASSERT_TRUE(x_loader.started());

  hands.click(fields[0]["first"]);
  ASSERT_EQ(window.wait_for_records("probe", "focused", 1, std::chrono::minutes(2)).size(), 1u)
      << json(window.records()).dump() << window.error_output();
  hands.type(first);
  hands.click(fields[0]["second"]);
  hands.type(second);
  hands.click(fields[0]["first"]);
  hands.type(third);

  const auto typed = window.wait_for_records("probe", "typed", 1, std::chrono::minutes(3));
  ASSERT_EQ(typed.size(), 1u) << json(window.records()).dump() << window.error_output();
  EXPECT_EQ(typed[0]["first"], first + third);
  EXPECT_EQ(typed[0]["second"], second);
  window.signal(SIGTERM);
  window.finish(std::chrono::minutes(1));
}

}  // namespace
}  // namespace tarnwell::testing
