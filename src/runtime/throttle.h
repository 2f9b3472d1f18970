// Lets progress through at most once per interval: due() is true when strictly more than the
// interval has passed since the last report (exactly the interval is not enough).
#pragma once

#include <chrono>

namespace tarnwell {

class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressThrottle(Clock::duration interval = std::chrono::milliseconds(200),
                            Clock::time_point start = Clock::now())
      : interval_(interval), last_(start) {}

  // True (and now becomes the last report) when a report is due at now.
  bool due(Clock::time_point now = Clock::now()) {
    if (now - last_ <= interval_) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::duration interval_;
  Clock::time_point last_;
};

}  // namespace tarnwell
