/*
 * Serves the object from one thread that owns the connection, its GLib context and its main loop.
 * The constructor blocks until that thread has connected and asked for the name, so the outcome in
 * failure_ is settled before any caller can read it. The loop runs even after a failed start,
 * which leaves the destructor a single path: quit the loop, then join. mutex_ guards bus_, which
 * emit uses from other threads.
 */
#include "bus_service.h"

namespace tarnwell::testing {

BusService::BusService(const std::string& bus_address, const char* name, const char* path,
                       const char* interface_xml, const GDBusInterfaceVTable* vtable,
                       void* user_data)
    : path_(path) {
  // The lambda copies the address but only the pointers of the rest; user_data must stay valid
  // until the destructor has joined the thread.
  thread_ =
      std::thread([=, this] { serve(bus_address, name, path, interface_xml, vtable, user_data); });
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return started_; });
}

BusService::~BusService() {
  // Quitting from a source inside the context matters: a direct g_main_loop_quit that came before
  // g_main_loop_run would be lost and the join would hang.
  g_main_context_invoke(
      context_,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

void BusService::emit(const char* interface, const char* signal, GVariant* parameters) {
  std::lock_guard lock(mutex_);
  if (!bus_) {
    // A floating variant is normally consumed by the emit call; sinking and releasing it here
    // frees it when there is no connection.
    g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), interface, signal, parameters,
                                nullptr);
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

void BusService::serve(const std::string& address, const char* name, const char* path,
                       const char* interface_xml, const GDBusInterfaceVTable* vtable,
                       void* user_data) {
  GMainContext* context = g_main_context_new();
  // GDBus dispatches an object's calls in the context that is thread-default at registration, so
  // this push must come first.
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  std::string failure;
  guint registration = 0;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
  if (!bus) {
    failure = std::string("cannot reach the bus: ") + (error ? error->message : "");
  } else {
    registration = g_dbus_connection_register_object(bus, path, node->interfaces[0], vtable,
                                                     user_data, nullptr, &error);
    // Do not queue: a name already owned means another service would see the test's calls.
    GVariant* reply =
        registration == 0
            ? nullptr
            : g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "RequestName",
                                          g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    // RequestName answers 1 for the primary owner. An answer of 3 (name taken) sets no error,
    // hence the second message; a failed registration leaves answer at 0 with error set.
    if (answer != 1) {
      failure = error ? std::string("cannot own the name: ") + error->message
                      : std::string(name) + " already has an owner";
    }
  }
  if (error) g_error_free(error);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  {
    std::lock_guard lock(mutex_);
    failure_ = failure;
    context_ = context;
    loop_ = loop;
    bus_ = bus;
    started_ = true;
  }
  ready_.notify_all();
  g_main_loop_run(loop);
  {
    // Clearing bus_ under the lock waits for a running emit and turns later ones into no-ops
    // before the connection closes.
    std::lock_guard lock(mutex_);
    bus_ = nullptr;
  }
  if (registration) g_dbus_connection_unregister_object(bus, registration);
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_dbus_node_info_unref(node);
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace tarnwell::testing
