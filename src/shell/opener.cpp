/*
 * Turns a path into a file URI and asks the running file manager over D-Bus to show it; when that
 * call fails, the URI's default handler is launched instead. A failed D-Bus attempt never reaches
 * the caller, while a bad path or a failed launch does. The calls are synchronous, so the calling
 * thread can wait up to five seconds for the file manager's reply.
 */
#include "shell/opener.h"

#include "util/log.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>

namespace tarnwell::shell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::shell::opener";

struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

std::unique_ptr<gchar, GFree> file_uri(const std::string& path) {
  return std::unique_ptr<gchar, GFree>(g_filename_to_uri(path.c_str(), nullptr, nullptr));
}

// True once a reply has come. NO_AUTO_START keeps the bus from starting a file manager for this
// call, so with none running the caller goes on to its fallback.
bool call_file_manager(const char* method, const gchar* uri) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw), g_object_unref);
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!bus) return false;
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", method, g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &raw);
  // With a bus in hand raw was still null, as the call requires; the owner now takes whatever
  // error the call stored.
  error.reset(raw);
  if (!reply) {
    log::debug(kTarget, "file manager not reachable", {{"error", error ? error->message : ""}});
    return false;
  }
  g_variant_unref(reply);
  return true;
}

Status launch_default(const gchar* uri) {
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &raw)) return ok_status();
  std::unique_ptr<GError, GErrorFree> error(raw);
  return app_error_from_string(ErrorKind::io, error ? error->message : "unknown error");
}

}  // namespace

Status open_folder_in_file_manager(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return app_error_from_str(ErrorKind::io, "invalid path");
  if (call_file_manager("ShowFolders", uri.get())) return ok_status();
  return launch_default(uri.get());
}

Status reveal_in_file_manager(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return app_error_from_str(ErrorKind::io, "invalid path");
  if (call_file_manager("ShowItems", uri.get())) return ok_status();
  // The fallback opens the parent, since launching the file's own URI would open the file:
  // "/home/u/a.pdf" gives "/home/u".
  auto folder = file_uri(std::filesystem::path(path).parent_path().string());
  if (!folder) return app_error_from_str(ErrorKind::io, "invalid path");
  return launch_default(folder.get());
}

}  // namespace tarnwell::shell
