// What the window probes share: finding the web view and running script in the page.
#pragma once

#include <nlohmann/json.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace tarnwell::testing {

// Keeps standard output for the probe's JSON lines; what else is written there (the log) goes to
// standard error.
void take_standard_output();
// Writes one finding as a JSON line.
void report(const nlohmann::json& record);

// The web view inside `widget`, or null.
WebKitWebView* find_view(GtkWidget* widget);
// The web view of the first visible window that holds one (that window in `window`), or null.
WebKitWebView* shown_view(GtkWindow** window = nullptr);

// The message dialog on screen (mapped), or null.
GtkMessageDialog* shown_message_dialog();

// The item of the window's menu bar with that label, or null.
GtkMenuItem* menu_item_labelled(GtkWindow* window, const char* label);

// Runs an async function body in the page's main frame (in `world`, the page's own when null)
// and hands its awaited result as text to `done` ("script error: ..." when it throws).
void in_page(WebKitWebView* view, const char* body, std::function<void(std::string)> done,
             const char* world = nullptr);

}  // namespace tarnwell::testing
