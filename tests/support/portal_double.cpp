/*
 * Serves the color-scheme setting over D-Bus from one atomic value. The constructor hands
 * BusService the interface XML, a method table and this object, which call() gets back as its last
 * argument. set_color_scheme() stores the new value before it emits the signal, so a client that
 * reads again on the signal gets the new one.
 */
#include "portal_double.h"

namespace tarnwell::testing {

namespace {

constexpr const char* kInterface = R"XML(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)XML";

}  // namespace

PortalDouble::PortalDouble(const std::string& bus_address, std::uint32_t color_scheme)
    : scheme_(color_scheme) {
  // The null entries leave out property access; the interface XML declares no properties.
  static const GDBusInterfaceVTable vtable = {&PortalDouble::call, nullptr, nullptr, {}};
  service_ =
      std::make_unique<BusService>(bus_address, "org.freedesktop.portal.Desktop",
                                   "/org/freedesktop/portal/desktop", kInterface, &vtable, this);
}

void PortalDouble::set_color_scheme(std::uint32_t scheme) {
  scheme_ = scheme;
  service_->emit("org.freedesktop.portal.Settings", "SettingChanged",
                 g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                               g_variant_new_uint32(scheme)));
}

void PortalDouble::call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self) {
  const gchar* name_space = nullptr;
  const gchar* key = nullptr;
  // The & forms borrow the strings from parameters, so they are not freed here.
  g_variant_get(parameters, "(&s&s)", &name_space, &key);
  if (g_strcmp0(name_space, "org.freedesktop.appearance") != 0 ||
      g_strcmp0(key, "color-scheme") != 0) {
    // This answers the invocation and uses it up, so the return must follow.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  GVariant* value = g_variant_new_uint32(static_cast<PortalDouble*>(self)->scheme_.load());
  // Read answers one variant deeper than ReadOne, as older portals do.
  if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
  // With scheme 1, ReadOne answers (<uint32 1>,) and Read answers (<<uint32 1>>,).
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

}  // namespace tarnwell::testing
