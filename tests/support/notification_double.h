// A test double of the desktop notification service: owns org.freedesktop.Notifications on a
// given session bus (the private bus of scripts/test-services) and keeps every Notify call.
// It stands in for a notification daemon, which needs a desktop session to show anything.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::testing {

struct PostedNotification {
  std::string app_name;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::vector<std::string> hints;  // the hint names
};

class NotificationDouble {
 public:
  explicit NotificationDouble(const std::string& bus_address);
  ~NotificationDouble();
  NotificationDouble(const NotificationDouble&) = delete;
  NotificationDouble& operator=(const NotificationDouble&) = delete;

  // Empty when the name is ours; otherwise why it is not.
  const std::string& failure() const { return failure_; }
  std::vector<PostedNotification> posted() const;

 private:
  struct Loop;
  void serve(const std::string& address);

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::string failure_;
  std::vector<PostedNotification> posted_;
  Loop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace tarnwell::testing
