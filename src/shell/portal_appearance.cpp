/*
 * Copies the desktop portal's colour scheme into GTK's default settings. The constructor
 * subscribes to changes first and reads the current value second, so a change made between the two
 * still arrives as a signal. Both ways end in apply(), the one place that touches the GTK flag.
 * Without a session bus the object stays inert: the bus pointer is null and the destructor has
 * nothing to undo.
 */
#include "shell/portal_appearance.h"

#include "util/log.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace tarnwell::shell {

namespace {

constexpr const char* kTarget = "tarnwell_lib::shell";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
// The window waits this long at most for the portal before it opens.
constexpr int kReadTimeoutMs = 1000;

// Unwraps to the plain value, however deep it sits: the signal's value comes already unboxed,
// ReadOne's takes one step and Read's two. A uint32 of 1 sets the flag and any other number clears
// it; a value of another type leaves it as it was. The caller keeps its own reference.
void apply(GVariant* value) {
  // Read wraps the value in one more variant than ReadOne does.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    // The inner value comes with a reference of its own, so the wrapper can be dropped right
    // after.
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    const gboolean dark = g_variant_get_uint32(inner) == 1;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  }
  g_variant_unref(inner);
}

// Blocks for up to kReadTimeoutMs. True means the portal replied, even if apply() found no use for
// the value; false lets the constructor try the older method, as a portal without ReadOne answers
// with an error.
bool read_scheme(GDBusConnection* bus, const char* method) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortal, kPath, kSettings, method, g_variant_new("(ss)", kNamespace, kKey),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, nullptr, &error);
  if (!reply) {
    log::debug(kTarget, "no desktop colour scheme",
               {{"method", method}, {"error", error->message}});
    g_error_free(error);
    return false;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  apply(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return true;
}

}  // namespace

struct PortalAppearance::State {
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
};

PortalAppearance::PortalAppearance() : state_(std::make_unique<State>()) {
  GError* error = nullptr;
  state_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!state_->bus) {
    log::debug(kTarget, "no session bus for the colour scheme", {{"error", error->message}});
    g_error_free(error);
    return;
  }
  // The kNamespace argument filters on the signal's first argument, so other namespaces are left
  // out; the key is not part of that filter and is compared in the handler.
  state_->subscription = g_dbus_connection_signal_subscribe(
      state_->bus, nullptr, kSettings, "SettingChanged", kPath, kNamespace,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
          GVariant* parameters, gpointer) {
        const gchar* name_space = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The two names are borrowed from parameters, while value is a new reference that has to
        // be released.
        g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
        if (g_strcmp0(name_space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) apply(value);
        g_variant_unref(value);
      },
      nullptr, nullptr);
  // Read before the window opens, so the page starts in the desktop's scheme.
  if (!read_scheme(state_->bus, "ReadOne")) read_scheme(state_->bus, "Read");
}

PortalAppearance::~PortalAppearance() {
  if (!state_->bus) return;
  // Needs the connection, so it comes before the reference to it is dropped.
  if (state_->subscription) g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
  g_object_unref(state_->bus);
}

}  // namespace tarnwell::shell
