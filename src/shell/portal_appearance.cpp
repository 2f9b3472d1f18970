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

void apply(GVariant* value) {
  // Read wraps the value in one more variant than ReadOne does.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    const bool dark = g_variant_get_uint32(inner) == 1;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  }
  g_variant_unref(inner);
}

void read_scheme(GDBusConnection* bus, const char* method, GCancellable* cancel);

void on_read(GObject* source, GAsyncResult* result, gpointer cancel, bool fallback) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled && fallback) {
      read_scheme(G_DBUS_CONNECTION(source), "Read", G_CANCELLABLE(cancel));
    } else if (!cancelled) {
      log::debug(kTarget, "no desktop colour scheme", {{"error", error->message}});
    }
    g_error_free(error);
    return;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  apply(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void read_scheme(GDBusConnection* bus, const char* method, GCancellable* cancel) {
  const bool first = g_strcmp0(method, "ReadOne") == 0;
  g_dbus_connection_call(
      bus, kPortal, kPath, kSettings, method, g_variant_new("(ss)", kNamespace, kKey),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel,
      first ? +[](GObject* s, GAsyncResult* r, gpointer c) { on_read(s, r, c, true); }
            : +[](GObject* s, GAsyncResult* r, gpointer c) { on_read(s, r, c, false); },
      cancel);
}

}  // namespace

struct PortalAppearance::State {
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = g_cancellable_new();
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
  state_->subscription = g_dbus_connection_signal_subscribe(
      state_->bus, nullptr, kSettings, "SettingChanged", kPath, kNamespace,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
          GVariant* parameters, gpointer) {
        const gchar* name_space = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
        if (g_strcmp0(name_space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) apply(value);
        g_variant_unref(value);
      },
      nullptr, nullptr);
  read_scheme(state_->bus, "ReadOne", state_->cancel);
}

PortalAppearance::~PortalAppearance() {
  g_cancellable_cancel(state_->cancel);
  if (state_->bus && state_->subscription) {
    g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
  }
  if (state_->bus) g_object_unref(state_->bus);
  g_object_unref(state_->cancel);
}

}  // namespace tarnwell::shell
