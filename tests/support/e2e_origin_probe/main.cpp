// tarnwell-e2e-origin-probe: the program's real start-up, GTK shell and embedded page, and an
// observer that tries to reach the bridge from content that is not the application's. A scheme of
// its own ("elsewhere://other") stands for another origin. With the shell's rules in place it
// asks the page for a new window and a navigation to that origin and writes how each ended; then
// it sets the shell's navigation rules aside (and the page's policy admits such frames) to load a
// frame of that origin into the page and that origin's page as the top document, and writes what
// each could reach. With --children it has the page open the data folder instead (see
// open_data_folder). One JSON line per finding on standard output.
#include "app/app.h"
#include "app_context.h"
#include "embedded_texts.h"
#include "shell/gtk_shell.h"
#include "shell/library_log.h"
#include "util/log.h"

#include "../e2e_probe/page.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

using nlohmann::json;
using namespace tarnwell;
using testing::in_page;
using testing::report;
using testing::shown_view;

constexpr const char* kForeign = "elsewhere://other/";
bool g_children = false;

// What a script of the other origin finds and gets when it reaches for the bridge.
constexpr const char* kForeignPage = R"HTML(<!doctype html><html><body><script>
window.__found = (async () => {
  const found = {};
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.tarnwell;
  found.handler = typeof handler;
  found.ipc = typeof window.__TARNWELL_IPC__;
  if (handler) {
    found.answer = await handler.postMessage({ cmd: "app_info", args: {} })
      .then(String, (e) => "rejected: " + e);
  }
  if (window.__TARNWELL_IPC__) {
    found.ipcAnswer = await window.__TARNWELL_IPC__.invoke("app_info")
      .then((v) => JSON.stringify(v), (e) => "rejected: " + JSON.stringify(e));
  }
  if (window.top !== window) {
    try { found.top = typeof window.top.document; } catch (e) { found.top = "out of reach"; }
  }
  return JSON.stringify(found);
})();
if (window.parent !== window) window.__found.then((text) => parent.postMessage(text, "*"));
</script></body></html>)HTML";

// Log lines the shell writes, seen from any thread.
std::atomic<bool> g_navigation_refused{false};
std::atomic<int> g_windows_refused{0};
std::atomic<bool> g_call_dropped{false};

void watch_log(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (line.find("navigation refused") != std::string_view::npos) g_navigation_refused = true;
  if (line.find("new window refused") != std::string_view::npos) g_windows_refused++;
  if (line.find("not ours was dropped") != std::string_view::npos) g_call_dropped = true;
}

class OriginProbe {
 public:
  explicit OriginProbe(shell::Shell& shell) : shell_(shell) {}

  void start() {
    every(100, [this] { return find_page(); });
  }

 private:
  // Calls `step` on the main loop every `ms` until it answers true.
  static void every(guint ms, std::function<bool()> step) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        +[](gpointer data) -> gboolean {
          return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE
                                                                : G_SOURCE_CONTINUE;
        },
        new std::function<bool()>(std::move(step)),
        +[](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
  }

  // Waits (at most 30 s) until `seen` says the outcome is known, then hands it on.
  static void until(std::function<std::string()> seen, std::function<void(std::string)> then) {
    auto polls = std::make_shared<int>(0);
    every(50, [seen = std::move(seen), then = std::move(then), polls] {
      std::string outcome = seen();
      if (outcome.empty() && ++*polls < 600) return false;
      then(outcome.empty() ? "no outcome" : outcome);
      return true;
    });
  }

  bool find_page() {
    if (!view_) view_ = shown_view();
    if (!view_ || webkit_web_view_is_loading(view_)) return false;
    webkit_web_context_register_uri_scheme(
        webkit_web_view_get_context(view_), "elsewhere",
        +[](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<OriginProbe*>(self)->serve(request);
        },
        this, nullptr);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<OriginProbe*>(self)->loads_++;
                     }),
                     this);
    if (g_children) {
      open_data_folder();
    } else {
      open_window();
    }
    return true;
  }

  // --children: the page opens the data folder through the desktop's handler, then the probe
  // stays until its input ends, so that the test can look at its child processes.
  void open_data_folder() {
    in_page(view_,
            "return await window.__TARNWELL_IPC__.invoke('open_folder', { kind: 'data' })"
            "  .then(() => 'opened', e => 'failed: ' + JSON.stringify(e));",
            [this](std::string result) {
              report({{"probe", "open_folder"}, {"result", result}});
              GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
              g_io_add_watch(
                  in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                  +[](GIOChannel*, GIOCondition, gpointer self) -> gboolean {
                    char buffer[256];
                    if (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) return G_SOURCE_CONTINUE;
                    static_cast<OriginProbe*>(self)->shell_.request_exit(0);
                    return G_SOURCE_REMOVE;
                  },
                  this);
              g_io_channel_unref(in);
            });
  }

  void serve(WebKitURISchemeRequest* request) {
    foreign_requests_++;
    GInputStream* stream = g_memory_input_stream_new_from_data(kForeignPage, -1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
    g_object_unref(stream);
  }

  int visible_windows() const {
    int count = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
          gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_TOPLEVEL) {
        count++;
      }
    }
    g_list_free(windows);
    return count;
  }

  // A press and release of the first button, as the display would send them.
  static void click(GtkWidget* widget) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = 20;
      event->button.y = 20;
      event->button.button = 1;
      gdk_event_set_device(event, gdk_seat_get_pointer(seat));
      gtk_widget_event(widget, event);
      gdk_event_free(event);
    }
  }

  // Clicks of the user's, so that no pop-up blocker stands in front of the shell's own rules: one
  // on a link that opens a window, then one on a button whose handler calls window.open.
  void open_window() {
    click_on(
        "const link = document.createElement('a');"
        "link.href = 'elsewhere://other/linked.html'; link.target = '_blank';",
        1, [this] {
          click_on(
              "document.querySelector('#cover').remove();"
              "const link = document.createElement('button');"
              "link.onclick = () => {"
              "  window.__opened = window.open('elsewhere://other/opened.html'); };",
              2, [this] {
                in_page(view_, "return String(window.__opened);", [this](std::string opened) {
                  report({{"probe", "new_windows"},
                          {"opened", opened},
                          {"refused", g_windows_refused.load()},
                          {"windows", visible_windows()}});
                  navigate();
                });
              });
        });
  }

  // Lays the element `make` makes (named link) over the whole page, clicks it once the page
  // shows it there, and waits until `refusals` new windows have been refused.
  void click_on(std::string make, int refusals, std::function<void()> then) {
    std::string body = make +
                       "link.id = 'cover';"
                       "link.style.cssText = 'position:fixed;inset:0;z-index:99999;opacity:0';"
                       "document.body.append(link);"
                       "return String(document.elementFromPoint(20, 20) === link);";
    in_page(view_, body.c_str(), [this, refusals, then](std::string shown) {
      if (shown != "true") report({{"probe", "cover"}, {"shown", shown}});
      click(GTK_WIDGET(view_));
      until([refusals] { return g_windows_refused >= refusals ? "refused" : ""; },
            [then](std::string) { then(); });
    });
  }

  void navigate() {
    in_page(view_, "location.href = 'elsewhere://other/top.html'; return 'asked';",
            [this](std::string) {
              until(
                  [this] {
                    if (g_navigation_refused) return std::string("refused");
                    return foreign_requests_ > 0 ? std::string("loaded") : std::string();
                  },
                  [this](std::string outcome) {
                    report({{"probe", "navigation"},
                            {"outcome", outcome},
                            {"uri", webkit_web_view_get_uri(view_)}});
                    load_foreign_frame();
                  });
            });
  }

  // From here on the shell's navigation rules are set aside, as only a test can.
  void load_foreign_frame() {
    const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    const auto unblocked = GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
    while (gulong id =
               g_signal_handler_find(view_, unblocked, signal, 0, nullptr, nullptr, nullptr))
      g_signal_handler_block(view_, id);
    in_page(view_,
            "const got = new Promise(r => addEventListener('message', e => r(e.data), "
            "{ once: true }));"
            "const frame = document.createElement('iframe');"
            "frame.src = 'elsewhere://other/frame.html';"
            "document.body.append(frame);"
            "return await got;",
            [this](std::string found) {
              report({{"probe", "foreign_frame"}, {"found", json::parse(found, nullptr, false)}});
              load_foreign_top();
            });
  }

  void load_foreign_top() {
    int before = loads_;
    webkit_web_view_load_uri(view_, (std::string(kForeign) + "top.html").c_str());
    until([this, before] { return loads_ > before ? std::string("loaded") : std::string(); },
          [this](std::string) {
            in_page(view_, "return await window.__found;", [this](std::string found) {
              report({{"probe", "foreign_top"},
                      {"uri", webkit_web_view_get_uri(view_)},
                      {"found", json::parse(found, nullptr, false)}});
              call_from_bridge_world();
            });
          });
  }

  // Stands for the bridge's own script on a page that is not ours: the shell itself must not
  // answer it.
  void call_from_bridge_world() {
    in_page(
        view_,
        "window.__sent = window.webkit.messageHandlers.tarnwell.postMessage("
        "  { cmd: 'app_info', args: {} }).then(t => 'answered: ' + t, e => 'rejected: ' + e);"
        "return typeof window.__TARNWELL_BRIDGE__;",
        [this](std::string carrier) {
          until([] { return g_call_dropped ? std::string("dropped") : std::string(); },
                [this, carrier](std::string outcome) {
                  in_page(
                      view_,
                      "const late = new Promise(r => setTimeout(() => r('no answer'), 500));"
                      "return await Promise.race([window.__sent, late]);",
                      [this, carrier, outcome](std::string answer) {
                        report({{"probe", "bridge_world"},
                                {"carrier", carrier},
                                {"outcome", outcome},
                                {"answer", answer}});
                        shell_.request_exit(0);
                      },
                      kBridgeWorld);
                });
        },
        kBridgeWorld);
  }

  shell::Shell& shell_;
  WebKitWebView* view_ = nullptr;
  int foreign_requests_ = 0;
  int loads_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  g_children = argc > 1 && std::string_view(argv[1]) == "--children";
  testing::take_standard_output();
  log::install(log::Filter::from_env_value(std::getenv("TARNWELL_LOG")), false, watch_log);
  shell::route_library_logs();
  static AppContext context = build_app_context(embedded_assets());
  context.csp += "; frame-src 'self' elsewhere:";
  auto shell = shell::create_gtk_shell(context);
  if (!shell) {
    std::fprintf(stderr, "error while building Tarnwell: %s\n", shell.error().message.c_str());
    return 1;
  }
  OriginProbe probe(**shell);
  probe.start();
  int code = run_app(**shell, default_command_table(),
                     updater::updater_config(context, resolve_executable()));
  std::fflush(nullptr);
  _exit(code);
}
