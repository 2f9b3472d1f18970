// A test double of the desktop settings portal: owns org.freedesktop.portal.Desktop on a given
// session bus and answers org.freedesktop.appearance color-scheme through
// org.freedesktop.portal.Settings (ReadOne and Read), emitting SettingChanged when the test
// changes it. It stands in for xdg-desktop-portal, which needs a desktop session.
#pragma once

#include "bus_service.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnwell::testing {

class PortalDouble {
 public:
  PortalDouble(const std::string& bus_address, std::uint32_t color_scheme);

  // Empty when the name is ours; otherwise why it is not.
  const std::string& failure() const { return service_->failure(); }
  // 0 no preference, 1 prefer dark, 2 prefer light; announced with SettingChanged.
  void set_color_scheme(std::uint32_t scheme);

 private:
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

  std::atomic<std::uint32_t> scheme_;
  std::unique_ptr<BusService> service_;
};

}  // namespace tarnwell::testing
