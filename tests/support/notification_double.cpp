#include "notification_double.h"

#include <gio/gio.h>

namespace tarnwell::testing {

namespace {

constexpr const char* kInterface = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)XML";

}  // namespace

struct NotificationDouble::Loop {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

NotificationDouble::NotificationDouble(const std::string& bus_address) {
  thread_ = std::thread([this, bus_address] { serve(bus_address); });
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return started_; });
}

NotificationDouble::~NotificationDouble() {
  {
    std::lock_guard lock(mutex_);
    if (loop_) {
      g_main_context_invoke(
          loop_->context,
          +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_->loop);
    }
  }
  thread_.join();
}

std::vector<PostedNotification> NotificationDouble::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

void NotificationDouble::serve(const std::string& address) {
  Loop loop;
  loop.context = g_main_context_new();
  g_main_context_push_thread_default(loop.context);
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  std::string failure;
  guint registration = 0;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  if (!bus) {
    failure = std::string("cannot reach the bus: ") + (error ? error->message : "");
  } else {
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          auto* double_ = static_cast<NotificationDouble*>(self);
          std::string name(method);
          if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
          } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "double", "tarnwell tests", "1", "1.2"));
          } else if (name == "CloseNotification") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
          } else {
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            gint32 timeout = 0;
            GVariantIter* actions = nullptr;
            GVariantIter* hints = nullptr;
            g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary,
                          &body, &actions, &hints, &timeout);
            PostedNotification posted{app, icon, summary, body, {}, {}};
            const gchar* action = nullptr;
            while (g_variant_iter_loop(actions, "&s", &action)) posted.actions.emplace_back(action);
            const gchar* hint = nullptr;
            GVariant* value = nullptr;
            while (g_variant_iter_loop(hints, "{&sv}", &hint, &value))
              posted.hints.emplace_back(hint);
            g_variant_iter_free(actions);
            g_variant_iter_free(hints);
            guint32 id = 0;
            {
              std::lock_guard lock(double_->mutex_);
              double_->posted_.push_back(std::move(posted));
              id = static_cast<guint32>(double_->posted_.size());
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
          }
        },
        nullptr,
        nullptr,
        {}};
    registration = g_dbus_connection_register_object(
        bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this, nullptr, &error);
    // Do not queue: a name already owned means another notification service would see the
    // test's calls.
    GVariant* reply =
        registration == 0
            ? nullptr
            : g_dbus_connection_call_sync(
                  bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    if (answer != 1) {
      failure = error ? std::string("cannot own the name: ") + error->message
                      : "org.freedesktop.Notifications already has an owner";
    }
  }
  if (error) g_error_free(error);
  loop.loop = g_main_loop_new(loop.context, FALSE);
  {
    std::lock_guard lock(mutex_);
    failure_ = failure;
    loop_ = &loop;
    started_ = true;
  }
  ready_.notify_all();
  g_main_loop_run(loop.loop);
  {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }
  if (registration) g_dbus_connection_unregister_object(bus, registration);
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_dbus_node_info_unref(node);
  g_main_loop_unref(loop.loop);
  g_main_context_pop_thread_default(loop.context);
  g_main_context_unref(loop.context);
}

}  // namespace tarnwell::testing
