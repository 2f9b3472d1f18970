// A Secret Service of one test's own: a private session bus with an unlocked gnome-keyring, so
// that what the test stores, and what an application's start-up sweeps away, touch no other
// test running beside it. Nothing on the bus can show a prompt: one the keyring raises (to
// unlock it) is dismissed at once, as a user's Cancel dismisses it.
#pragma once

#include "test_env.h"

#include <sys/types.h>

#include <string>

namespace tarnwell::testing {

class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // The Secret Service answers on the bus.
  bool ready() const { return ready_; }
  const std::string& bus_address() const { return address_; }
  // Locks the login keyring, where items are stored, through the Secret Service; true once it
  // reports itself locked.
  bool lock();
  // Whether the login keyring reports itself locked.
  bool locked() const;

 private:
  TempDir dir_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  bool ready_ = false;
};

}  // namespace tarnwell::testing
