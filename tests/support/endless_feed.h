// A dump that never ends inside one statement, fed through a named pipe at about 50 MB/s: how
// soon a pass over it ends on cancel shows whether it looks at the cancel inside a statement.
#pragma once

#include "runtime/cancellation.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tarnwell::testing {

class EndlessStatementFeed {
 public:
  // Makes the pipe at `path` and writes `head` to it, then 'x' until destroyed.
  EndlessStatementFeed(std::string path, std::string head);
  ~EndlessStatementFeed();
  EndlessStatementFeed(const EndlessStatementFeed&) = delete;
  EndlessStatementFeed& operator=(const EndlessStatementFeed&) = delete;

  const std::string& path() const { return path_; }
  bool made() const { return made_; }

 private:
  std::string path_;
  bool made_ = false;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// Cancels a token after a delay, from a thread of its own.
class DelayedCancel {
 public:
  DelayedCancel(const CancellationToken& token, std::chrono::milliseconds delay);
  ~DelayedCancel();
  DelayedCancel(const DelayedCancel&) = delete;
  DelayedCancel& operator=(const DelayedCancel&) = delete;

  // Waits for the cancel and tells when it was made.
  std::chrono::steady_clock::time_point cancelled_at();

 private:
  std::chrono::steady_clock::time_point at_;
  std::thread thread_;
};

}  // namespace tarnwell::testing
