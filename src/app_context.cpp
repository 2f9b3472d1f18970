#include "app_context.h"

#include "embedded_texts.h"

#include <fnmatch.h>

namespace tarnwell {

namespace {

constexpr std::string_view kMainWindow = "main";

// The page reaches the shell only for these; opener and updater operations and the message
// and save dialogs stay with the back end.
constexpr std::string_view kGrantedOperations[] = {
    "event:listen", "event:unlisten",        "path:resolve_directory",
    "path:join",    "window:start_dragging", "window:toggle_maximize",
    "dialog:open",
};

}  // namespace

AppContext build_app_context(std::span<const EmbeddedAsset> assets) {
  AppContext c;
  c.product_name = "Tarnwell";
  c.executable_name = "tarnwell";
  c.version = TARNWELL_VERSION;
  c.identifier = "com.brenmoor.tarnwell";
  c.authors = "Brenmoor";
  c.description = "Safely clone MySQL databases between local and remote servers";
  c.package_version =
      SemVer{TARNWELL_VERSION_MAJOR, TARNWELL_VERSION_MINOR, TARNWELL_VERSION_PATCH};

  c.main_window.label = std::string(kMainWindow);
  c.main_window.title = "Tarnwell";
  c.main_window.url = "/index.html";
  c.main_window.width = 1280;
  c.main_window.height = 820;
  c.main_window.min_width = 1000;
  c.main_window.min_height = 660;

  // The page and its assets come from the shell's own scheme ('self'); the bridge is a script
  // message handler, so no further origin is needed for images or connections.
  c.csp = kContentSecurityPolicy;
  c.dev_csp =
      "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
      "connect-src 'self' ws://localhost:1420 http://localhost:1420";
  c.dev_url = "http://localhost:1420/";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};

  if (std::string_view endpoint = TARNWELL_UPDATE_ENDPOINT; !endpoint.empty()) {
    c.update_endpoints.emplace_back(endpoint);
  }
  c.update_pubkey = TARNWELL_UPDATE_PUBKEY;

  for (auto op : kGrantedOperations) {
    c.grants.push_back(ShellGrant{std::string(op), std::string(kMainWindow)});
  }
  c.assets = assets;
  return c;
}

bool shell_operation_granted(const AppContext& context, std::string_view operation,
                             std::string_view window_label) {
  std::string label(window_label);
  for (const auto& grant : context.grants) {
    if (grant.operation != operation) continue;
    if (fnmatch(grant.window_pattern.c_str(), label.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace tarnwell
