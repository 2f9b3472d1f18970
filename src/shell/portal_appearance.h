// Follows the desktop's colour scheme through the settings portal: GTK's prefer-dark flag is set
// exactly while org.freedesktop.appearance color-scheme is 1 (prefer dark), at start and on every
// change. WebKitGTK derives the page's prefers-color-scheme from that flag. Without a portal
// GTK's default stays.
#pragma once

#include <memory>

namespace tarnwell::shell {

class PortalAppearance {
 public:
  // Main thread, after gtk_init.
  PortalAppearance();
  ~PortalAppearance();
  PortalAppearance(const PortalAppearance&) = delete;
  PortalAppearance& operator=(const PortalAppearance&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwell::shell
