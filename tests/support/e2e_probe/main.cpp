// tarnwell-e2e-probe: the program's real start-up, GTK shell and embedded page, plus an
// observer that only tests have. Once the window's page has loaded, it waits for the root view
// and reads what it shows, has the page listen to an event and checks that the event arrives, tries
// shell operations outside the grant from the page, reads the policy header the page was served
// with, saves a snapshot of the page, reports the policy violations a listener added at
// document start has seen (with one image the policy refuses, so that the listener is shown to
// work), and writes each finding as one JSON line on standard
// output before it exits. With --events it instead has the page listen to the menu and clone
// events, chooses two menu items (one by its widget, one by its accelerator), has the page play
// two clone reports through harness_report (tests/support/seams/operation_script.h), the first
// with notifications off, and writes what the page received. With --appearance it follows the
// page's background through a change of the desktop's colour scheme (snapshots named after the
// given path) and reads the menu's diagnostic report back from the GTK clipboard. With --order N
// it opens the connections page, waits for N rows and writes their profile ids in the order
// shown, with the locale the page's scripts were given. With --figures it opens History and
// writes the figures of its first row as shown.
#include "app_context.h"
#include "shell/library_log.h"
#include "util/log.h"

#include "../seams/operation_script.h"
#include "page.h"
#include "probed_app.h"

#include <fmt/format.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;
using namespace tarnwell;
using testing::in_page;
using testing::report;
using testing::shown_view;

// The waits in the page (60000 ms) and here are bounds against hangs: a loaded machine can be
// slow to answer.
constexpr int kBoundPolls = 600;  // of 100 ms

std::string g_snapshot;
bool g_events = false;
bool g_appearance = false;
int g_order_rows = 0;
bool g_figures = false;

// Reports each policy violation of a document from its start: added before the view's first
// load, it runs before any of the page's own scripts.
constexpr const char* kViolationHandler = "tarnwellProbe";
constexpr const char* kViolationListener =
    "(() => {"
    "  const handler = window.webkit.messageHandlers.tarnwellProbe;"
    "  document.addEventListener('securitypolicyviolation', e => handler.postMessage("
    "    JSON.stringify({directive: e.violatedDirective, blocked: e.blockedURI,"
    "                    source: e.sourceFile, line: e.lineNumber, sample: e.sample})), true);"
    "})();";
// An image the policy refuses: the listener must report it, or its silence proves nothing.
constexpr const char* kRefusedImage = "https://refused.invalid/probe.png";

constexpr const char* kCloneEvents[] = {"menu://action", "clone://progress", "clone://log",
                                        "clone://finished"};

class Probe {
 public:
  explicit Probe(shell::Shell& shell) : shell_(shell) {}

  void start() {
    watch_for_view();
    g_timeout_add(
        100, +[](gpointer self) -> gboolean { return static_cast<Probe*>(self)->wait_for_page(); },
        this);
  }

 private:
  // The shell puts its view into the window before it loads the page.
  void watch_for_view() {
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(
        g_signal_lookup("parent-set", GTK_TYPE_WIDGET), 0,
        +[](GSignalInvocationHint*, guint, const GValue* values, gpointer self) -> gboolean {
          GObject* widget = G_OBJECT(g_value_get_object(&values[0]));
          if (!WEBKIT_IS_WEB_VIEW(widget)) return TRUE;
          static_cast<Probe*>(self)->listen_for_violations(WEBKIT_WEB_VIEW(widget));
          return FALSE;
        },
        this, nullptr);
  }

  void listen_for_violations(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    std::string signal = std::string("script-message-received::") + kViolationHandler;
    g_signal_connect(
        content, signal.c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
          gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
          static_cast<Probe*>(self)->violations_.push_back(
              json::parse(text ? text : "", nullptr, false));
          g_free(text);
        }),
        this);
    webkit_user_content_manager_register_script_message_handler(content, kViolationHandler);
    WebKitUserScript* script =
        webkit_user_script_new(kViolationListener, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  gboolean wait_for_page() {
    if (!view_) view_ = shown_view(&window_);
    if (!view_ || webkit_web_view_is_loading(view_)) return G_SOURCE_CONTINUE;
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    if (g_events) {
      listen_to_app_events();
      return G_SOURCE_REMOVE;
    }
    if (g_appearance) {
      follow_appearance();
      return G_SOURCE_REMOVE;
    }
    if (g_order_rows > 0) {
      read_order();
      return G_SOURCE_REMOVE;
    }
    if (g_figures) {
      read_figures();
      return G_SOURCE_REMOVE;
    }
    report({{"probe", "window"},
            {"title", gtk_window_get_title(window_)},
            {"width", width},
            {"height", height},
            {"uri", webkit_web_view_get_uri(view_)}});
    read_root_view();
    return G_SOURCE_REMOVE;
  }

  // Waits for the root view to show either the window layout or its start error.
  void read_root_view() {
    in_page(view_,
            "for (const until = Date.now() + 60000; Date.now() < until;) {"
            "  const root = document.querySelector('[data-testid=app-root]');"
            "  const nav = root && root.querySelector('nav[aria-label=Main]');"
            "  const heading = root && root.querySelector('main h1');"
            "  if (nav && heading) return 'layout|' + heading.textContent;"
            "  const alert = root && root.querySelector('[role=alert]');"
            "  if (alert) return 'start-error|' + alert.textContent;"
            "  await new Promise(r => setTimeout(r, 50));"
            "} return 'nothing shown';",
            [this](std::string text) {
              report({{"probe", "root_view"}, {"shown", text}});
              listen_for_event();
            });
  }

  void listen_for_event() {
    in_page(
        view_,
        "window.__seen = [];"
        "await window.__TARNWELL_IPC__.listen('e2e://ping', e => window.__seen.push(e.payload));"
        "return 'listening';",
        [this](std::string text) {
          report({{"probe", "listen"}, {"result", text}});
          // Texts that would break a script pasted together from them.
          shell_.emit("e2e://ping", {{"n", 1}, {"text", "</script>'\"`${x}\u2028"}});
          shell_.emit("e2e://ping", {{"n", 2}});
          read_events();
        });
  }

  void read_events() {
    in_page(
        view_,
        "for (const until = Date.now() + 60000; Date.now() < until && window.__seen.length < 2;)"
        "  await new Promise(r => setTimeout(r, 50));"
        "return JSON.stringify(window.__seen);",
        [this](std::string text) {
          report({{"probe", "events"}, {"seen", json::parse(text, nullptr, false)}});
          try_refused();
        });
  }

  void try_refused() {
    in_page(view_,
            "const out = {};"
            "for (const op of ['dialog:message', 'opener:open_path', 'updater:check']) {"
            "  try { await window.__TARNWELL_IPC__.invoke(op, {message: 'x', path: '/'});"
            "        out[op] = 'allowed'; }"
            "  catch (e) { out[op] = String(e); }"
            "}"
            "return JSON.stringify(out);",
            [this](std::string text) {
              report({{"probe", "refused"}, {"answers", json::parse(text, nullptr, false)}});
              read_policy();
            });
  }

  void read_policy() {
    in_page(view_,
            "const r = await fetch('/index.html');"
            "return r.headers.get('content-security-policy') || '';",
            [this](std::string text) {
              report({{"probe", "policy"}, {"csp", text}});
              snapshot_to(g_snapshot, [this](bool saved) {
                report({{"probe", "snapshot"}, {"saved", saved}});
                refuse_image();
              });
            });
  }

  // Places an image the policy refuses, then reports every violation seen since the document
  // started once the listener has told of that one.
  void refuse_image() {
    std::string body = fmt::format(
        "const image = new Image(); image.src = {}; document.body.append(image); return 'placed';",
        json(kRefusedImage).dump());
    in_page(view_, body.c_str(), [this](std::string) {
      violation_polls_ = 0;
      g_timeout_add(
          100,
          +[](gpointer self) -> gboolean { return static_cast<Probe*>(self)->report_violations(); },
          this);
    });
  }

  gboolean report_violations() {
    bool refused = false;
    for (const auto& v : violations_) {
      if (v.is_object() && v.value("blocked", "").find("refused.invalid") != std::string::npos) {
        refused = true;
      }
    }
    if (!refused && ++violation_polls_ < kBoundPolls) return G_SOURCE_CONTINUE;
    report({{"probe", "policy_violations"}, {"seen", violations_}});
    shell_.request_exit(0);
    return G_SOURCE_REMOVE;
  }

  // Saves what the view shows once it has painted (a moment after the page answers).
  void snapshot_to(std::string path, std::function<void(bool)> then) {
    auto* pending =
        new std::pair<std::string, std::function<void(bool)>>(std::move(path), std::move(then));
    struct Shot {
      Probe* probe;
      std::pair<std::string, std::function<void(bool)>>* pending;
    };
    g_timeout_add(
        600,
        +[](gpointer data) -> gboolean {
          auto* shot = static_cast<Shot*>(data);
          webkit_web_view_get_snapshot(
              shot->probe->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
              nullptr,
              +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::pair<std::string, std::function<void(bool)>>> pending(
                    static_cast<std::pair<std::string, std::function<void(bool)>>*>(data));
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                bool saved = false;
                if (surface && !pending->first.empty()) {
                  saved = cairo_surface_write_to_png(surface, pending->first.c_str()) ==
                          CAIRO_STATUS_SUCCESS;
                }
                if (surface) cairo_surface_destroy(surface);
                pending->second(saved);
              },
              shot->pending);
          delete shot;
          return G_SOURCE_REMOVE;
        },
        new Shot{this, pending});
  }

  // --appearance: the page's background as the desktop's colour scheme changes (a snapshot of
  // each), then the menu's Copy Diagnostic Report read back from the GTK clipboard.
  void follow_appearance() {
    in_page(view_,
            "for (const until = Date.now() + 60000;"
            "     Date.now() < until && !document.querySelector('nav[aria-label=Main]');)"
            "  await new Promise(r => setTimeout(r, 50));"
            "return getComputedStyle(document.body).getPropertyValue('--background').trim();",
            [this](std::string first) {
              report({{"probe", "appearance"}, {"background", first}});
              snapshot_to(g_snapshot + "-first.png",
                          [this, first](bool) { wait_for_change(first); });
            });
  }

  void wait_for_change(const std::string& first) {
    std::string body = fmt::format(
        "for (const until = Date.now() + 60000; Date.now() < until;) {{"
        "  const b = getComputedStyle(document.body).getPropertyValue('--background').trim();"
        "  if (b !== {}) return b;"
        "  await new Promise(r => setTimeout(r, 50));"
        "}} return 'unchanged';",
        json(first).dump());
    in_page(view_, body.c_str(), [this](std::string second) {
      report({{"probe", "appearance"}, {"background", second}});
      snapshot_to(g_snapshot + "-second.png", [this](bool) { copy_diagnostics(); });
    });
  }

  void copy_diagnostics() {
    GtkMenuItem* copy = testing::menu_item_labelled(window_, "Copy Diagnostic Report");
    if (copy) gtk_menu_item_activate(copy);
    clipboard_polls_ = 0;
    g_timeout_add(
        100, +[](gpointer self) -> gboolean { return static_cast<Probe*>(self)->read_clipboard(); },
        this);
  }

  gboolean read_clipboard() {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string copied = text ? text : "";
    g_free(text);
    if (copied.empty() && ++clipboard_polls_ < kBoundPolls) return G_SOURCE_CONTINUE;
    report({{"probe", "clipboard"}, {"text", copied}});
    shell_.request_exit(0);
    return G_SOURCE_REMOVE;
  }

  void read_order() {
    std::string body = fmt::format(
        "const until = Date.now() + 60000;"
        "const wait = async (found) => {{"
        "  for (let v; Date.now() < until;) {{"
        "    if ((v = found())) return v;"
        "    await new Promise(r => setTimeout(r, 50));"
        "  }}"
        "}};"
        "const nav = await wait(() => document.querySelector('nav[aria-label=Main]'));"
        "const link = [...nav.querySelectorAll('button')]"
        "  .find(e => e.textContent.startsWith('Connections'));"
        "link.click();"
        "const rows = await wait(() => {{"
        "  const r = document.querySelectorAll('main [data-profile-id]');"
        "  return r.length === {} && r;"
        "}});"
        "return JSON.stringify({{ids: rows ? [...rows].map(r => r.dataset.profileId) : [],"
        "  locale: new Intl.Collator().resolvedOptions().locale}});",
        g_order_rows);
    in_page(view_, body.c_str(), [this](std::string text) {
      auto found = json::parse(text, nullptr, false);
      if (found.is_object()) found["probe"] = "order";
      report(found);
      shell_.request_exit(0);
    });
  }

  // The figures of the first row of History, as the page writes them.
  void read_figures() {
    const char* body =
        "const until = Date.now() + 60000;"
        "const wait = async (found) => {"
        "  for (let v; Date.now() < until;) {"
        "    if ((v = found())) return v;"
        "    await new Promise(r => setTimeout(r, 50));"
        "  }"
        "};"
        "const nav = await wait(() => document.querySelector('nav[aria-label=Main]'));"
        "[...nav.querySelectorAll('button')].find(e => e.textContent.startsWith('Clone History'))"
        "  .click();"
        "const row = await wait(() => document.querySelector('main [data-operation-id]'));"
        "const cells = row ? [...row.querySelectorAll('td')] : [];"
        "return JSON.stringify({tables: cells[6]?.textContent, rows: cells[7]?.textContent});";
    in_page(view_, body, [this](std::string text) {
      auto found = json::parse(text, nullptr, false);
      if (!found.is_object()) found = {{"error", text}};
      found["probe"] = "figures";
      report(found);
      shell_.request_exit(0);
    });
  }

  void listen_to_app_events() {
    std::string body = "window.__app = [];";
    for (const char* event : kCloneEvents) {
      body += fmt::format(
          "await window.__TARNWELL_IPC__.listen('{}', e => window.__app.push({{event: e.event, "
          "payload: e.payload, keys: typeof e.payload === 'object' && e.payload ? "
          "Object.keys(e.payload) : []}}));",
          event);
    }
    body += "return 'listening';";
    in_page(view_, body.c_str(), [this](std::string text) {
      report({{"probe", "listen"}, {"result", text}});
      choose_menu_items();
    });
  }

  void choose_menu_items() {
    GtkMenuItem* history = testing::menu_item_labelled(window_, "Clone History");
    if (history) gtk_menu_item_activate(history);
    const bool accelerated =
        gtk_accel_groups_activate(G_OBJECT(window_), GDK_KEY_1, GDK_CONTROL_MASK);
    report({{"probe", "menu"}, {"found", history != nullptr}, {"accelerated", accelerated}});
    play_clone_reports();
  }

  void play_clone_reports() {
    const json quiet = {
        {"operationId", "op-quiet"},
        {"insert", {{"sourceDatabase", "crm"}, {"destinationDatabase", "crm_copy"}}},
        {"steps",
         {{{"enterStage", "exporting"}, {"title", "Exporting the source database"}},
          {{"log", "warn"}, {"message", "mysqldump: Warning: slow"}},
          {{"progress", "exporting"},
           {"fraction", 0.25},
           {"bytesDone", 25},
           {"bytesTotal", 100},
           {"itemsDone", 1},
           {"itemsTotal", 4},
           {"message", "Exporting (25 B written)"}},
          {{"finish", "failed"}}}}};
    const json told = {
        {"operationId", "op-told"},
        {"insert", {{"sourceDatabase", "sales"}, {"destinationDatabase", "sales_copy"}}},
        {"steps",
         {{{"enterStage", "verifying_restore"}, {"title", "Verifying the restored database"}},
          {{"finish", "completed"}}}}};
    std::string body = fmt::format(
        "const ipc = window.__TARNWELL_IPC__;"
        "const settings = await ipc.invoke('get_settings');"
        "await ipc.invoke('update_settings', {{settings: {{...settings, notificationsEnabled: "
        "false}}}});"
        "await ipc.invoke('harness_report', {});"
        "await ipc.invoke('update_settings', {{settings: {{...settings, notificationsEnabled: "
        "true}}}});"
        "await ipc.invoke('harness_report', {});"
        "const done = () => window.__app.filter(e => e.event === 'clone://finished').length;"
        "for (const until = Date.now() + 60000; Date.now() < until && done() < 2;)"
        "  await new Promise(r => setTimeout(r, 50));"
        "return JSON.stringify(window.__app);",
        quiet.dump(), told.dump());
    in_page(view_, body.c_str(), [this](std::string text) {
      report({{"probe", "app_events"}, {"seen", json::parse(text, nullptr, false)}});
      shell_.request_exit(0);
    });
  }

  shell::Shell& shell_;
  int clipboard_polls_ = 0;
  int violation_polls_ = 0;
  json violations_ = json::array();
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--events") {
      g_events = true;
    } else if (std::string_view(argv[i]) == "--appearance") {
      g_appearance = true;
    } else if (std::string_view(argv[i]) == "--figures") {
      g_figures = true;
    } else if (std::string_view(argv[i]) == "--order" && i + 1 < argc) {
      g_order_rows = std::atoi(argv[++i]);
    } else {
      g_snapshot = argv[i];
    }
  }
  testing::take_standard_output();

  log::init_from_env();
  shell::route_library_logs();
  // A library's warning, to show that such records take the program's line form.
  g_log("Tarnwell-Probe", G_LOG_LEVEL_WARNING, "a library warning %d", 7);
  static const AppContext context = build_app_context(embedded_assets());
  // Lives to the end of the process: run_probed_app does not return.
  static std::unique_ptr<Probe> probe;
  testing::run_probed_app(context, [](shell::Shell& shell, CommandTable& table) {
    probe = std::make_unique<Probe>(shell);
    probe->start();
    table.add("harness_report", testing::run_operation_script);
  });
}
