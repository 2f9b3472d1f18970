// A test double of the desktop notification service: owns org.freedesktop.Notifications on a
// given session bus (the private bus of scripts/test-services) and keeps every Notify call.
// It stands in for a notification daemon, which needs a desktop session to show anything.
#pragma once

#include "bus_service.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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
  const std::string& failure() const { return service_->failure(); }
  std::vector<PostedNotification> posted() const;

 private:
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

  mutable std::mutex mutex_;
  std::vector<PostedNotification> posted_;
  std::unique_ptr<BusService> service_;
};

}  // namespace tarnwell::testing
