// The headless shell with its loop running on a thread of its own, keeping every record it
// writes (events, notifications, opener calls) for a test to read.
#pragma once

#include "app_context.h"
#include "shell/headless_shell.h"

#include <mutex>
#include <thread>
#include <vector>

namespace tarnwell::testing {

class HeadlessRecorder {
 public:
  HeadlessRecorder();
  ~HeadlessRecorder();
  HeadlessRecorder(const HeadlessRecorder&) = delete;
  HeadlessRecorder& operator=(const HeadlessRecorder&) = delete;

  shell::Shell& shell() { return shell_; }
  // Every record written so far, once the loop has run everything queued before this call.
  std::vector<nlohmann::ordered_json> records();

 private:
  AppContext context_;
  std::mutex mutex_;
  std::vector<nlohmann::ordered_json> records_;
  shell::HeadlessShell shell_;
  std::thread loop_;
};

}  // namespace tarnwell::testing
