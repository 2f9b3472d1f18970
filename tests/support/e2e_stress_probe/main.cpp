// tarnwell-e2e-stress-probe: the program's real start-up, GTK shell and embedded page, driven
// hard for a fixed number of rounds. Each round has three parts:
//  - a burst: many calls of every kind in flight at once (commands, shell operations, event
//    subscriptions, unknown commands, commands that open a native message box), with events
//    emitted to the page meanwhile and the profile editor opened from the menu and closed again;
//  - a reload while calls are still out, after which the new document's calls, numbered as the
//    old ones were and still out when the old answers come, must each get their own answers;
//  - a quiet spell: calls that stay out longer than the web engine keeps its shared script
//    context unused (10 s), with nothing else going on, answered at its end. A reply held
//    across such a spell once met a context the engine had let go of, and the window died.
// Every answer is checked against its call. One JSON line per part and a last one that says
// whether the window and its page are still there; then the program exits.
#include "app_context.h"
#include "shell/library_log.h"
#include "util/log.h"

#include "../e2e_probe/page.h"
#include "../e2e_probe/probed_app.h"

#include <fmt/format.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using namespace tarnwell;
using testing::in_page;
using testing::report;
using testing::shown_view;

int g_rounds = 3;
// Calls of one burst, calls held over a reload, calls held over a quiet spell.
constexpr int kBurst = 160;
constexpr int kOverReload = 30;
constexpr int kQuiet = 40;
// Longer than the 10 s after which the engine drops its unused shared context.
constexpr int kQuietMs = 12500;

// Calls that wait for a named gate. A call answers the page itself as soon as its gate opens,
// and opening a gate returns once every call waiting at it has answered: the page then has
// those answers before the answer to the opening.
class Gates {
 public:
  void pass(const std::string& gate, const shell::Responder& responder, const json& echo) {
    std::unique_lock lock(mutex_);
    ++waiting_[gate];
    changed_.notify_all();
    changed_.wait_for(lock, kBound, [&] { return open_[gate]; });
    responder.resolve(nlohmann::ordered_json{{"echo", echo}});
    --waiting_[gate];
    changed_.notify_all();
  }
  void await_waiting(const std::string& gate, int count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return waiting_[gate] >= count; });
  }
  void open(const std::string& gate) {
    std::unique_lock lock(mutex_);
    open_[gate] = true;
    changed_.notify_all();
    changed_.wait_for(lock, kBound, [&] { return waiting_[gate] == 0; });
  }

 private:
  // Against hangs only.
  static constexpr std::chrono::seconds kBound{60};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> waiting_;
  std::map<std::string, bool> open_;
};

Gates g_gates;

Reply stress_gate(CommandContext& context) {
  const json& args = context.call.args;
  g_gates.pass(args.value("gate", std::string()), context.call.responder,
               args.value("echo", json()));
  return Reply::success(nullptr);
}

Reply stress_gate_waiting(CommandContext& context) {
  const json& args = context.call.args;
  g_gates.await_waiting(args.value("gate", std::string()), args.value("count", 0));
  return Reply::success(nullptr);
}

Reply stress_gate_open(CommandContext& context) {
  g_gates.open(context.call.args.value("gate", std::string()));
  return Reply::success(nullptr);
}

// Answers {"echo": args.echo} after args.ms milliseconds (at most 20 s).
Reply stress_wait(CommandContext& context) {
  const json& args = context.call.args;
  const int ms = std::min(args.value("ms", 0), 20'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return Reply::success(nlohmann::ordered_json{{"echo", args.value("echo", json())}});
}

// Shows a native message box and answers with the button that closed it.
Reply stress_message(CommandContext& context) {
  shell::MessageDialog dialog;
  dialog.title = "Stress";
  dialog.message = context.call.args.value("text", std::string("a message"));
  dialog.buttons = shell::MessageButtons::ok_cancel;
  const auto answer = context.shell.show_message(dialog);
  return Reply::success(answer == shell::DialogAnswer::ok ? "ok" : "cancel");
}

// Emits args.n events to the page, then answers: they reach it before the answer does.
Reply stress_ticks(CommandContext& context) {
  const int n = std::min(context.call.args.value("n", 0), 1000);
  for (int i = 0; i < n; ++i) context.shell.emit("stress://tick", {{"n", i}});
  return Reply::success(n);
}

// Shared by the page scripts: waits for a condition (bounded against hangs, 60 s).
constexpr const char* kUntil =
    "const until = async (f) => {"
    "  for (const end = Date.now() + 60000; Date.now() < end;) {"
    "    const v = f(); if (v) return v; await new Promise(r => setTimeout(r, 20));"
    "  } return null; };"
    "const button = (root, text) => [...root.querySelectorAll('button')]"
    "  .find(b => b.textContent.trim() === text);"
    "const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);";

class StressProbe {
 public:
  explicit StressProbe(shell::Shell& shell) : shell_(shell) {}

  void start() {
    close_message_boxes();
    g_timeout_add(
        100, +[](gpointer self) -> gboolean { return static_cast<StressProbe*>(self)->wait(); },
        this);
  }

 private:
  gboolean wait() {
    if (!view_) view_ = shown_view(&window_);
    if (!view_ || webkit_web_view_is_loading(view_)) return G_SOURCE_CONTINUE;
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<StressProbe*>(self)->loaded();
                     }),
                     this);
    g_signal_connect(
        view_, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
          static_cast<StressProbe*>(self)->web_process_ended_ = true;
        }),
        this);
    when_shown([this] { burst(); });
    return G_SOURCE_REMOVE;
  }

  // Every native message box is answered by its OK button a moment after it maps.
  void close_message_boxes() {
    g_type_class_ref(GTK_TYPE_MESSAGE_DIALOG);
    g_signal_add_emission_hook(
        g_signal_lookup("map", GTK_TYPE_WIDGET), 0,
        +[](GSignalInvocationHint*, guint, const GValue* values, gpointer self) -> gboolean {
          GObject* widget = G_OBJECT(g_value_get_object(&values[0]));
          if (!GTK_IS_MESSAGE_DIALOG(widget)) return TRUE;
          static_cast<StressProbe*>(self)->message_boxes_++;
          g_timeout_add_full(
              G_PRIORITY_DEFAULT, 40,
              +[](gpointer dialog) -> gboolean {
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
                return G_SOURCE_REMOVE;
              },
              g_object_ref(widget), g_object_unref);
          return TRUE;
        },
        this, nullptr);
  }

  // Waits in the page until the layout is shown (after a start or a reload).
  void when_shown(std::function<void()> then) {
    std::string body = std::string(kUntil) +
                       "return await until(() => document.querySelector("
                       "'[data-testid=app-root] nav[aria-label=Main]')) ? 'shown' : 'nothing';";
    in_page(view_, body.c_str(), [then = std::move(then)](std::string shown) {
      if (shown == "shown") then();
    });
  }

  void loaded() {
    if (on_load_) std::exchange(on_load_, nullptr)();
  }

  void record(const std::string& part, const std::string& text) {
    json found = json::parse(text, nullptr, false);
    if (found.is_discarded()) found = text;
    report({{"probe", part}, {"round", round_}, {"found", found}});
  }

  // Calls of every kind at once, with events emitted meanwhile; the page has the profile editor
  // opened from the menu and closes it again, twice.
  void burst() {
    ++round_;
    std::string body =
        std::string(kUntil) + fmt::format(
                                  R"JS(
const ipc = window.__TARNWELL_IPC__;
const round = {round};
let ticks = 0;
const stop = await ipc.listen('stress://tick', () => ticks++);
const calls = [];
for (let i = 0; i < {burst}; i++) {{
  const tag = `r${{round}}c${{i}}`;
  switch (i % 8) {{
    case 0: calls.push([ipc.invoke('path:join', {{paths: [`r${{round}}`, `c${{i}}`]}}), `r${{round}}/c${{i}}`]); break;
    case 1: calls.push([ipc.invoke('stress_wait', {{ms: i % 50, echo: tag}}).then(v => v.echo), tag]); break;
    case 2: calls.push([ipc.invoke('app_info').then(v => typeof v.version), 'string']); break;
    case 3: calls.push([ipc.invoke('no_such_command').then(() => 'answered', e => String(e)), 'Command no_such_command not found']); break;
    case 4: calls.push([ipc.listen(`stress://${{tag}}`, () => {{}}).then(un => un()).then(() => 'listened'), 'listened']); break;
    case 5: calls.push([ipc.invoke('list_profiles').then(v => Array.isArray(v)), true]); break;
    case 6: calls.push([ipc.invoke('get_settings').then(v => typeof v.theme), 'string']); break;
    default:
      calls.push([i % 40 === 7 ? ipc.invoke('stress_message', {{text: tag}}) : ipc.invoke('stress_wait', {{echo: i}}).then(v => v.echo),
                  i % 40 === 7 ? 'ok' : i]);
  }}
}}
calls.push([ipc.invoke('stress_ticks', {{n: 50}}).then(() => ticks), 50]);
let editor = 0;
for (let n = 0; n < 2; n++) {{
  await ipc.invoke('stress_open_editor');
  const dialog = await until(() => document.querySelector('[role=dialog]'));
  const cancel = dialog && button(dialog, 'Cancel');
  if (!cancel) break;
  cancel.click();
  if (await until(() => !document.querySelector('[role=dialog]'))) editor++;
}}
const settled = await Promise.allSettled(calls.map(c => c[0]));
const wrong = [];
settled.forEach((s, i) => {{
  const got = s.status === 'fulfilled' ? s.value : {{rejected: s.reason}};
  if (!same(got, calls[i][1])) wrong.push({{i, got, expected: calls[i][1]}});
}});
await stop();
return JSON.stringify({{calls: calls.length, wrong: wrong.slice(0, 5), wrongCount: wrong.length, editor}});
)JS",
                                  fmt::arg("round", round_), fmt::arg("burst", kBurst));
    in_page(view_, body.c_str(), [this](std::string text) {
      record("burst", text);
      over_reload();
    });
  }

 public:
  // The menu's New Connection…, as a user would choose it.
  void open_editor() {
    shell_.invoke_on_main([this] {
      if (GtkMenuItem* item = testing::menu_item_labelled(window_, "New Connection\u2026")) {
        gtk_menu_item_activate(item);
      }
    });
  }

 private:
  // Calls out over a reload: a fresh document sends calls that wait at a gate, the view reloads,
  // and the new document, started as the old one was, sends twice as many calls that wait at
  // another gate, so that its numbers cover the old ones. It opens the old gate (whose answers
  // all come before that of the opening), then its own: each of its calls must get its own
  // answer.
  void over_reload() {
    reload_then([this] {
      std::string body = fmt::format(
          "const ipc = window.__TARNWELL_IPC__;"
          "for (let i = 0; i < {count}; i++)"
          "  ipc.invoke('stress_gate', {{gate: 'old-{round}', echo: 'old-' + i}});"
          "await ipc.invoke('stress_gate_waiting', {{gate: 'old-{round}', count: {count}}});"
          "return 'waiting';",
          fmt::arg("count", kOverReload), fmt::arg("round", round_));
      in_page(view_, body.c_str(),
              [this](std::string) { reload_then([this] { after_reload(); }); });
    });
  }

  void reload_then(std::function<void()> then) {
    on_load_ = [this, then = std::move(then)] { when_shown(then); };
    webkit_web_view_reload(view_);
  }

  void after_reload() {
    std::string body = fmt::format(
        "const ipc = window.__TARNWELL_IPC__;"
        "const calls = [];"
        "for (let i = 0; i < {count}; i++)"
        "  calls.push(ipc.invoke('stress_gate', {{gate: 'new-{round}', echo: 'new-' + i}})"
        "    .then(v => v.echo, e => 'rejected: ' + String(e)));"
        "await ipc.invoke('stress_gate_waiting', {{gate: 'new-{round}', count: {count}}});"
        "await ipc.invoke('stress_gate_open', {{gate: 'old-{round}'}});"
        "await ipc.invoke('stress_gate_open', {{gate: 'new-{round}'}});"
        "const got = await Promise.all(calls);"
        "const wrong = got.filter((g, i) => g !== 'new-' + i);"
        "return JSON.stringify({{calls: got.length, wrong: wrong.slice(0, 5),"
        "  wrongCount: wrong.length}});",
        fmt::arg("count", 2 * kOverReload), fmt::arg("round", round_));
    in_page(view_, body.c_str(), [this](std::string text) {
      record("reload", text);
      quiet();
    });
  }

  // Nothing but these calls for longer than the engine keeps its context unused.
  void quiet() {
    std::string body = fmt::format(
        "const ipc = window.__TARNWELL_IPC__;"
        "const calls = [];"
        "for (let i = 0; i < {}; i++)"
        "  calls.push(ipc.invoke('stress_wait', {{ms: {}, echo: 'quiet-' + i + '-' + "
        "'x'.repeat(i)}})"
        "    .then(v => v.echo, e => 'rejected: ' + String(e)));"
        "const got = await Promise.all(calls);"
        "const wrong = got.filter((g, i) => g !== 'quiet-' + i + '-' + 'x'.repeat(i));"
        "return JSON.stringify({{calls: got.length, wrong: wrong.slice(0, 5),"
        "  wrongCount: wrong.length}});",
        kQuiet, kQuietMs);
    in_page(view_, body.c_str(), [this](std::string text) {
      record("quiet", text);
      if (round_ < g_rounds) {
        burst();
      } else {
        finish();
      }
    });
  }

  void finish() {
    in_page(view_, "return String(typeof window.__TARNWELL_IPC__);", [this](std::string ipc) {
      const char* uri = webkit_web_view_get_uri(view_);
      report({{"probe", "end"},
              {"rounds", round_},
              {"window", shell_.has_window("main")},
              {"uri", uri ? uri : ""},
              {"bridge", ipc},
              {"webProcessEnded", web_process_ended_},
              {"messageBoxes", message_boxes_}});
      shell_.request_exit(0);
    });
  }

  shell::Shell& shell_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<void()> on_load_;
  int round_ = 0;
  int message_boxes_ = 0;
  bool web_process_ended_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_rounds = std::max(1, std::atoi(argv[1]));
  testing::take_standard_output();
  log::init_from_env();
  shell::route_library_logs();
  static const AppContext context = build_app_context(embedded_assets());
  // Lives to the end of the process: run_probed_app does not return.
  static std::unique_ptr<StressProbe> probe;
  testing::run_probed_app(context, [](shell::Shell& shell, CommandTable& table) {
    probe = std::make_unique<StressProbe>(shell);
    probe->start();
    table.add("stress_wait", stress_wait);
    table.add("stress_message", stress_message);
    table.add("stress_ticks", stress_ticks);
    table.add("stress_gate", stress_gate);
    table.add("stress_gate_waiting", stress_gate_waiting);
    table.add("stress_gate_open", stress_gate_open);
    table.add("stress_open_editor", [](CommandContext&) {
      probe->open_editor();
      return Reply::success(nullptr);
    });
  });
}
