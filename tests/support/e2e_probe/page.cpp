/*
 * Gives a test program a private channel for JSON lines, ways to find widgets in the running GTK
 * windows, and a way to run script in the web view. Output must be taken over before the first
 * record is written, since both share one stream. The finders walk live widget trees and return
 * borrowed pointers, or null when nothing matches. Script results come back later through a
 * callback on the main loop.
 */
#include "page.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

namespace tarnwell::testing {

namespace {
FILE* g_out = nullptr;
}

void take_standard_output() {
  // The real standard output must be duplicated before descriptor 1 is pointed at standard error;
  // in the other order it would be lost. Later prints to stdout then land on standard error, away
  // from the records.
  int json_fd = dup(STDOUT_FILENO);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  g_out = fdopen(json_fd, "w");
}

void report(const nlohmann::json& record) {
  std::fputs((record.dump() + "\n").c_str(), g_out);
  // Flushed per record, so a reader on a pipe sees it at once and an abrupt exit does not lose it.
  std::fflush(g_out);
}

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
  // Frees the list cells only; the widgets still belong to their container.
  g_list_free(children);
  return found;
}

// Skips hidden toplevels and writes *window only when a view is found, so the caller's value
// survives a failed search.
WebKitWebView* shown_view(GtkWindow** window) {
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !view; w = w->next) {
    if (!gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    view = find_view(GTK_WIDGET(w->data));
    if (view && window) *window = GTK_WINDOW(w->data);
  }
  g_list_free(windows);
  return view;
}

GtkMessageDialog* shown_message_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  // Does not stop at a match: with several mapped dialogs, the last in the list wins.
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
      found = GTK_MESSAGE_DIALOG(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

// Looks in the direct children of the window's child for the bar, then one level of submenus;
// nested submenus are not searched. The label must match exactly.
GtkMenuItem* menu_item_labelled(GtkWindow* window, const char* label) {
  GtkWidget* bar = nullptr;
  GList* rows = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(window))));
  for (GList* r = rows; r; r = r->next) {
    if (GTK_IS_MENU_BAR(r->data)) bar = GTK_WIDGET(r->data);
  }
  g_list_free(rows);
  if (!bar) return nullptr;
  GtkMenuItem* found = nullptr;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* t = tops; t && !found; t = t->next) {
    GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
    if (!menu) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = items; i && !found; i = i->next) {
      if (!GTK_IS_MENU_ITEM(i->data)) continue;
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
      if (text && std::string_view(text) == label) found = GTK_MENU_ITEM(i->data);
    }
    g_list_free(items);
  }
  g_list_free(tops);
  return found;
}

void in_page(WebKitWebView* view, const char* body, std::function<void(std::string)> done,
             const char* world) {
  // On the heap because the call returns before the script ends; the completion callback takes
  // ownership and frees it.
  auto* cb = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, world, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> cb(
            static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        std::string text;
        if (value) {
          gchar* s = jsc_value_to_string(value);
          text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        } else {
          // A failed script also reaches the callback, as text with this prefix, so a caller's
          // chain of steps continues.
          text = std::string("script error: ") + (error ? error->message : "");
          if (error) g_error_free(error);
        }
        (*cb)(text);
      },
      cb);
}

}  // namespace tarnwell::testing
