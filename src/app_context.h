// The configuration compiled into the program: identity, the main window, the content security
// policies, the shell operations the page may call, the update endpoint and key, and the
// embedded interface. Built once at start-up; immutable afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// One file of the built interface, Brotli-compressed, keyed by its absolute path ("/index.html").
struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
  std::size_t size;
};

// The table generated at build time from ui/dist.
std::span<const EmbeddedAsset> embedded_assets();

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // an asset path of the embedded page
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool resizable = true;
  bool drag_drop_enabled = false;
};

// A shell operation the page may call, from the application's own content, in a window whose
// label matches the pattern.
struct ShellGrant {
  std::string operation;  // "area:operation", e.g. "event:listen"
  std::string window_pattern;
};

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct AppContext {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
  std::string authors;
  std::string description;
  SemVer package_version;
  WindowConfig main_window;
  std::string csp;
  std::string dev_csp;
  std::string dev_url;
  std::vector<std::string> icons;
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;
  std::vector<ShellGrant> grants;
  std::span<const EmbeddedAsset> assets;
};

AppContext build_app_context(std::span<const EmbeddedAsset> assets);

// True when the page may call `operation` from the window labelled `window_label`.
bool shell_operation_granted(const AppContext& context, std::string_view operation,
                             std::string_view window_label);

}  // namespace tarnwell
