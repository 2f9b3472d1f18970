// Serves one D-Bus object under a well-known name on a given session bus (the private bus of
// scripts/test-services), on a thread of its own, for the desktop-service doubles.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwell::testing {

class BusService {
 public:
  // The vtable's calls get `user_data`; they run on the service's thread.
  BusService(const std::string& bus_address, const char* name, const char* path,
             const char* interface_xml, const GDBusInterfaceVTable* vtable, void* user_data);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Empty when the name is ours; otherwise why it is not.
  const std::string& failure() const { return failure_; }
  // Emits a signal of the object's interface and flushes it; any thread.
  void emit(const char* interface, const char* signal, GVariant* parameters);

 private:
  void serve(const std::string& address, const char* name, const char* path,
             const char* interface_xml, const GDBusInterfaceVTable* vtable, void* user_data);

  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::string failure_;
  std::string path_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
};

}  // namespace tarnwell::testing
