/*
 * Answers the notification interface on the given bus and records each Notify call for the test to
 * read. BusService gets the interface description, the handler table and this object, which comes
 * back to the static call() as self. mutex_ guards posted_ between that handler and posted().
 */
#include "notification_double.h"

#include <gio/gio.h>

namespace tarnwell::testing {

namespace {

// GDBus checks incoming calls against this description and refuses unknown methods or wrong
// argument types. call() relies on that: its last branch takes whatever is left to be Notify and
// unpacks it unchecked.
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

NotificationDouble::NotificationDouble(const std::string& bus_address) {
  // Static, so the table outlives the constructor. The property handlers are null because the
  // interface has no properties.
  static const GDBusInterfaceVTable vtable = {&NotificationDouble::call, nullptr, nullptr, {}};
  service_ =
      std::make_unique<BusService>(bus_address, "org.freedesktop.Notifications",
                                   "/org/freedesktop/Notifications", kInterface, &vtable, this);
}

// service_ is declared last and so destroyed first, while the mutex_ and posted_ that call() uses
// still exist.
NotificationDouble::~NotificationDouble() = default;

std::vector<PostedNotification> NotificationDouble::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

void NotificationDouble::call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer self) {
  auto* double_ = static_cast<NotificationDouble*>(self);
  std::string name(method);
  if (name == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "double", "tarnwell tests", "1", "1.2"));
  } else if (name == "CloseNotification") {
    // A null value sends an empty reply, which fits a method without output arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // The & formats borrow strings from parameters without copying, so nothing frees them. The two
    // iterators are allocated and have to be freed below.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    PostedNotification posted{app, icon, summary, body, {}, {}};
    const gchar* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) posted.actions.emplace_back(action);
    // g_variant_iter_loop releases value before each further round, so no unref is needed as long
    // as the loop runs to its end.
    const gchar* hint = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(hints, "{&sv}", &hint, &value)) posted.hints.emplace_back(hint);
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    guint32 id = 0;
    {
      std::lock_guard lock(double_->mutex_);
      double_->posted_.push_back(std::move(posted));
      // The id is the new count, so the first notification gets 1, never 0. The replaces argument
      // is not used: a replacement becomes a further entry with its own id.
      id = static_cast<guint32>(double_->posted_.size());
    }
    // The entry is stored before the reply goes out, so a test that has seen Notify return finds
    // it in posted().
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }
}

}  // namespace tarnwell::testing
