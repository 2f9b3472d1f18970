// tarnwell-e2e-typing-driver: a GTK module that the real tarnwell loads from GTK_MODULES. It
// opens the profile editor and says where two of its fields are on the screen; the test then
// types and clicks there through the display itself, as a person would. The page is made slow to
// take each key (each keydown holds the page for TARNWELL_E2E_KEY_MS), as a busy machine makes
// it. Once the first field has the focus the driver says so; once the fields hold as many
// characters as TARNWELL_E2E_TYPED_CHARS, it reports what each holds. One JSON line each.
#include "../e2e_probe/page.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

using nlohmann::json;
using tarnwell::testing::in_page;
using tarnwell::testing::report;
using tarnwell::testing::shown_view;

// Clicks land at a field's right end, past its text, so the caret goes to the end.
// Each wait ends on what it waits for; its bound is only against a hang on a loaded machine.
constexpr const char* kHelpers = R"JS(
const until = async (what, test, ms = 120000) => {
  for (const end = Date.now() + ms; Date.now() < end;) {
    const found = test();
    if (found) return found;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`waited ${ms / 1000} s for ${what}`);
};
const text = (e) => (e?.textContent ?? '').replace(/\s+/g, ' ').trim();
const button = (name) => [...document.querySelectorAll('button')].find((b) => text(b).includes(name));
const field = (id) => document.getElementById(id);
)JS";

constexpr const char* kOpen = R"JS(
(await until('the main navigation', () => [...document.querySelectorAll('nav[aria-label=Main] button, nav[aria-label=Main] a')]
  .find((e) => text(e).startsWith('Connections')))).click();
(await until('the button "New connection"', () => button('New connection'))).click();
await until('the two fields', () => field('profile-name') && field('profile-host'));
const hold = Number(slowMs);
window.addEventListener('keydown', () => {
  for (const end = performance.now() + hold; performance.now() < end;) {}
}, true);
const at = (e) => {
  const r = e.getBoundingClientRect();
  return { x: Math.round(r.right - 12), y: Math.round(r.top + r.height / 2) };
};
return JSON.stringify({ first: at(field('profile-name')), second: at(field('profile-host')) });
)JS";

constexpr const char* kFocused = R"JS(
await until('the first field to have the focus', () => document.activeElement === field('profile-name'));
return 'focused';
)JS";

constexpr const char* kTyped = R"JS(
const first = field('profile-name'), second = field('profile-host');
await until(`${chars} characters in the fields`, () => first.value.length + second.value.length >= Number(chars));
return JSON.stringify({ first: first.value, second: second.value });
)JS";

class Driver {
 public:
  void start() {
    g_timeout_add(
        100, +[](gpointer self) -> gboolean { return static_cast<Driver*>(self)->wait(); }, this);
  }

 private:
  gboolean wait() {
    if (!view_) view_ = shown_view(&window_);
    if (!view_ || webkit_web_view_is_loading(view_)) return G_SOURCE_CONTINUE;
    run(kOpen, [this](const std::string& places) { placed(json::parse(places)); });
    return G_SOURCE_REMOVE;
  }

  // The fields' places in the page, turned into the screen's.
  void placed(const json& places) {
    int left = 0, top = 0;
    GtkWidget* view = GTK_WIDGET(view_);
    gdk_window_get_origin(gtk_widget_get_window(view), &left, &top);
    GtkAllocation box;
    gtk_widget_get_allocation(view, &box);
    if (!gtk_widget_get_has_window(view)) {
      left += box.x;
      top += box.y;
    }
    json record = {{"probe", "fields"}};
    for (const char* name : {"first", "second"}) {
      record[name] = {{"x", left + places[name]["x"].get<int>()},
                      {"y", top + places[name]["y"].get<int>()}};
    }
    gtk_window_present(window_);
    report(record);
    run(kFocused, [this](const std::string&) {
      report({{"probe", "focused"}});
      run(kTyped, [](const std::string& result) {
        const json typed = json::parse(result);
        report({{"probe", "typed"}, {"first", typed["first"]}, {"second", typed["second"]}});
      });
    });
  }

  void run(const char* step, std::function<void(const std::string&)> then) {
    const std::string body = std::string("const slowMs = '") + env("TARNWELL_E2E_KEY_MS") +
                             "', chars = '" + env("TARNWELL_E2E_TYPED_CHARS") + "';" + kHelpers +
                             step;
    in_page(view_, body.c_str(), [then = std::move(then)](std::string result) {
      if (result.rfind("script error: ", 0) == 0) {
        report({{"probe", "failed"}, {"error", result}});
        return;
      }
      then(result);
    });
  }

  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "0";
  }

  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
};

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  // The web engine's processes, and whatever the program starts, stay without the driver.
  g_unsetenv("GTK_MODULES");
  tarnwell::testing::take_standard_output();
  static Driver driver;
  driver.start();
}
