/*
 * Runs the application's window on GTK and WebKitGTK and carries calls between the page and the
 * back end. run queues start, which performs setup, creates the window and loads the page; serve
 * then answers the page's requests from the embedded assets. A call from the page goes through
 * on_message to dispatch, and its answer returns over the main loop through answer_call and
 * call_bridge, much as events do through emit and deliver. Widgets and page state belong to the
 * main thread, so work from elsewhere is queued with invoke_on_main. The menu's Quit, request_exit
 * and the closed window meet in exit_requested, which the run-event handler may hold.
 */
#include "shell/gtk_shell.h"

#include "embedded_texts.h"
#include "platform/user_folders.h"
#include "shell/assets.h"
#include "shell/gtk_dialog.h"
#include "shell/input_order.h"
#include "shell/opener.h"
#include "shell/portal_appearance.h"
#include "shell/window_state.h"
#include "util/fd.h"
#include "util/json.h"
#include "util/log.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::shell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::shell::gtk_shell";
constexpr const char* kScheme = "tarnwell";
constexpr const char* kRestartedMarker = "restarted";
// A web process that ends again this soon after a restarted page has loaded is not restarted
// on its own.
constexpr gint64 kRestartWindowUs = 60 * G_USEC_PER_SEC;

// Compact JSON text. Bytes that are not valid UTF-8 become the replacement character instead of
// throwing, so a stray byte in a payload cannot lose the whole answer or event.
template <class Json>
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The slash after the origin is required, so a longer name that merely begins with the origin does
// not pass. With origin O, "O/index.html" is accepted while "O" alone and "Ox/index.html" are
// refused.
bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view text(uri);
  std::string_view origin(kAppOrigin);
  return text.size() > origin.size() && text.substr(0, origin.size()) == origin &&
         text[origin.size()] == '/';
}

// Runs a heap-allocated function without freeing it. The box belongs to the GLib source or signal
// closure that carries it, whose destroy callback deletes it, so one box can run many times, as
// for exit signals and menu items.
void run_boxed(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
}

// "CmdOrCtrl+Shift+N" into a key and modifiers; false when it does not parse.
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods) {
  key = 0;
  mods = GdkModifierType(0);
  while (!text.empty()) {
    // The search starts at 1 so that a plus sign can be the key itself: "Ctrl++" splits into
    // "Ctrl" and "+", and the last part is then taken whole.
    auto plus = text.find('+', 1);
    std::string_view part = text.substr(0, plus);
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") {
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    } else if (part == "Shift") {
      mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    } else if (part == "Alt") {
      // A key is a single character in the last place, so "N+Shift" fails here. It is lowered
      // first: the N of "CmdOrCtrl+Shift+N" is stored as the key n, with Shift carried in the
      // modifiers.
      mods = GdkModifierType(mods | GDK_MOD1_MASK);
    } else if (part.size() == 1 && text.empty()) {
      key = gdk_unicode_to_keyval(g_ascii_tolower(part[0]));
    } else {
      return false;
    }
  }
  // Modifiers without a key, such as "Ctrl+Shift", do not count as an accelerator.
  return key != 0;
}

class GtkShell final : public Shell {
 public:
  explicit GtkShell(const AppContext& context) : Shell(context), assets_(context.assets) {}

  // Blocks in the GTK main loop until quit stops it, then returns the code quit stored. The
  // handler is stored before anything is queued, because start already reports to it.
  int run(RunEventHandler on_run_event) override {
    on_run_event_ = std::move(on_run_event);
    std::vector<guint> signal_sources;
    for (int signal : kExitSignals) {
      // GLib runs this callback from the main loop and not in the signal handler itself, so it may
      // allocate, lock and touch widgets. The source stays installed, so a second signal is
      // handled as well.
      signal_sources.push_back(g_unix_signal_add_full(
          G_PRIORITY_DEFAULT, signal,
          [](gpointer data) -> gboolean {
            run_boxed(data);
            return G_SOURCE_CONTINUE;
          },
          new std::function<void()>([this, signal] { exit_signal(signal); }),
          [](gpointer data) { delete static_cast<std::function<void()>*>(data); }));
    }
    // start is queued and not called directly because it may call quit, and gtk_main_quit needs a
    // running loop to stop.
    invoke_on_main([this] { start(); });
    gtk_main();
    // Removing a source also runs its destroy callback, which frees the boxed function.
    for (guint source : signal_sources) g_source_remove(source);
    return exit_code_;
  }

  // Callable from other threads. The function is queued even when the caller is on the main
  // thread, so it runs after the current callback returns. The priority is that of ordinary
  // events, above GLib's usual idle priority, so a stream of redraws does not hold it back.
  void invoke_on_main(std::function<void()> fn) override {
    // One idle source per item: sources of one priority run in the order they were added.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          run_boxed(data);
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // The payload becomes text on the calling thread, so the main loop gets just a string. Whether
  // the page listens is checked later, in deliver, when the event's turn comes.
  void emit(const std::string& event, nlohmann::ordered_json payload) override {
    invoke_on_main([this, event, text = dump(payload)] { deliver(event, text); });
  }

  // On the thread that runs the main loop the dialog runs at once; queueing it there and waiting
  // would deadlock, since nothing would be left to take it off the queue. Other threads queue it
  // and block until the user answers.
  DialogAnswer show_message(const MessageDialog& dialog) override {
    auto run_message = [this](const MessageDialog& d) {
      return run_gtk_message_dialog(window_ ? GTK_WINDOW(window_) : nullptr, d);
    };
    if (g_main_context_is_owner(g_main_context_default())) return run_message(dialog);
    // The promise is shared because std::function needs a copyable closure and a promise can only
    // be moved.
    auto answer = std::make_shared<std::promise<DialogAnswer>>();
    auto result = answer->get_future();
    invoke_on_main([run_message, dialog, answer] { answer->set_value(run_message(dialog)); });
    return result.get();
  }

  // Returns at once; done is called later on the main thread, when the chooser is answered.
  void pick_files(const FileDialog& dialog, FilesPicked done) override {
    invoke_on_main([this, dialog, done = std::move(done)]() mutable {
      open_file_dialog(dialog, std::move(done));
    });
  }

  // Runs on the caller's thread and may block on the session bus, so it is not queued to the main
  // loop. The lock keeps two callers from initialising libnotify at the same time and lets one
  // notification through at a time.
  Status notify(const Notification& notification) override {
    std::lock_guard lock(notify_mutex_);
    if (!notification_service_on_bus()) {
      return app_error_from_str(ErrorKind::internal,
                                "No desktop notification service (org.freedesktop.Notifications) "
                                "runs on the session bus or can be started there");
    }
    if (!notify_is_initted() && !notify_init(context_.product_name.c_str())) {
      return app_error_from_str(ErrorKind::internal, "Could not reach the notification service");
    }
    // Servers that read markup in the body get it escaped, so the text shows as written.
    std::string body = notification.body;
    // For such a server "a < b" is sent as "a &lt; b". A server without that capability would show
    // the escape itself, so it gets the body unchanged.
    if (server_reads_markup()) {
      gchar* escaped = g_markup_escape_text(body.c_str(), -1);
      body = escaped;
      g_free(escaped);
    }
    NotifyNotification* n =
        notify_notification_new(notification.title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (shown) return ok_status();
    // The error may be unset even on failure, and its text is copied before the error is freed.
    std::string reason = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return app_error_from_string(ErrorKind::internal, "Could not show the notification: " + reason);
  }

  Status open_path(const std::string& path) override { return open_folder_in_file_manager(path); }
  Status reveal_path(const std::string& path) override { return reveal_in_file_manager(path); }

  // Before the window exists the menu is just remembered, and create_window builds the bar from
  // it. Afterwards the bar is rebuilt at once, with direct widget calls, so the caller must then
  // be on the main thread.
  Status install_menu(const Menu& menu) override {
    menu_spec_ = menu;
    if (window_) build_menu_bar();
    return ok_status();
  }

  // Reads the atomic flag and not window_, which belongs to the main thread, so other threads may
  // ask too.
  bool has_window(const std::string& label) const override {
    return label == context_.main_window.label && window_alive_.load();
  }

  // The window is looked up when the queued work runs, as it may have been destroyed since the
  // call. It is restored from the minimized state before it is raised.
  void focus_window(const std::string& label) override {
    invoke_on_main([this, label] {
      if (!window_ || label != context_.main_window.label) return;
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    });
  }

  // Takes the same path as the user's close button: gtk_window_close raises delete-event, so
  // on_delete can still hold the window open.
  void close_window(const std::string& label) override {
    invoke_on_main([this, label] {
      if (window_ && label == context_.main_window.label) gtk_window_close(GTK_WINDOW(window_));
    });
  }

  void request_exit(int code) override {
    invoke_on_main([this, code] { exit_requested(code); });
  }

 private:
  // The first work in the main loop. Setup runs before the window is created, so a menu installed
  // there is stored first and built along with the window. The ready event is sent last, when the
  // window exists and its page has begun to load.
  void start() {
    appearance_ = std::make_unique<PortalAppearance>();
    if (setup_) {
      auto outcome = setup_(*this);
      if (!outcome) {
        std::fprintf(stderr, "Failed to setup app: %s\n", outcome.error().message.c_str());
        quit(1);
        return;
      }
      // A quiet exit ends with code 0 and no window; a failed setup ends with code 1 and a line on
      // stderr.
      if (*outcome == SetupOutcome::exit_quietly) {
        quit(0);
        return;
      }
    }
    create_window();
    if (on_run_event_) on_run_event_(RunEvent{RunEventKind::ready, std::nullopt});
  }

  // Ends the loop unconditionally. The code is stored first because run returns it, and the
  // handler hears of the exit while the loop is still up.
  void quit(int code) {
    exit_code_ = code;
    if (on_run_event_) on_run_event_(RunEvent{RunEventKind::exit, code});
    gtk_main_quit();
  }

  // The exit that can be refused: a handler that returns true keeps the application running. An
  // empty code means the window is gone and no code was asked for, which ends as 0. After the
  // window is destroyed the save here does nothing; on_delete made it earlier.
  void exit_requested(std::optional<int> code) {
    if (on_run_event_ && on_run_event_(RunEvent{RunEventKind::exit_requested, code})) return;
    save_window_state_now();
    quit(code.value_or(0));
  }

  // --- window -------------------------------------------------------------------------------

  void create_window() {
    // Size, position and state are set while the window is still hidden, so it appears in its
    // final place. Signals are connected before it is shown and before the page is loaded, so no
    // early event is missed.
    const WindowConfig& config = context_.main_window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, config.title.c_str());
    if (GdkPixbuf* icon = app_icon()) gtk_window_set_icon(window, icon);
    gtk_window_set_resizable(window, config.resizable);
    GdkGeometry limits{};
    limits.min_width = config.min_width;
    limits.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);

    state_file_ = window_state_file(context_.identifier);
    std::optional<WindowState> saved;
    if (state_file_) saved = load_window_state(*state_file_, config.label);
    // A saved size is raised to the configured minimum: a saved width of 300 with a minimum of 800
    // opens at 800. A dimension above the minimum is kept as saved.
    normal_.width = saved ? std::max(saved->width, config.min_width) : config.width;
    normal_.height = saved ? std::max(saved->height, config.min_height) : config.height;
    gtk_window_set_default_size(window, normal_.width, normal_.height);
    // A saved position wins over centring. It also goes into normal_, so that it survives a
    // session spent maximized.
    if (saved && saved->x) {
      normal_.x = saved->x;
      normal_.y = saved->y;
      gtk_window_move(window, *saved->x, *saved->y);
    } else if (config.center) {
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    // The normal size was set above, so leaving the maximized or fullscreen state has a size to go
    // back to.
    if (saved && saved->maximized) gtk_window_maximize(window);
    if (saved && saved->fullscreen) gtk_window_fullscreen(window);

    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    accel_group_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accel_group_);
    create_web_view();
    // The view is packed from the end and takes the spare room, while the menu bar is packed from
    // the start. The bar therefore stays above the page even when it is rebuilt later.
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    if (!menu_spec_.submenus.empty()) build_menu_bar();

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                       return static_cast<GtkShell*>(self)->on_delete();
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkShell*>(self)->on_destroyed();
                     }),
                     this);
    g_signal_connect(window_, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer self) {
                       static_cast<GtkShell*>(self)->remember_geometry();
                       return FALSE;
                     }),
                     this);
    // maximized_ and fullscreen_ follow what the window manager reports and not what was
    // requested, so they are also right when the user changes the state from outside the
    // application.
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       shell->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                       shell->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(
        window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
          auto* shell = static_cast<GtkShell*>(self);
          shell->window_event({shell->context_.main_window.label, WindowEventKind::focused});
          return FALSE;
        }),
        this);

    // Needs both widgets, and is undone in on_destroyed before the pointers to them are cleared.
    input_order_.attach(window_, GTK_WIDGET(view_));
    window_alive_ = true;
    gtk_widget_show_all(window_);
    std::string url = std::string(kAppOrigin) + config.url;
    webkit_web_view_load_uri(view_, url.c_str());
  }

  // Returning true stops GTK from destroying the window, which is how a handler holds the close.
  // The state is saved here because it is the last point at which the window can still be
  // measured.
  bool on_delete() {
    if (window_event({context_.main_window.label, WindowEventKind::close_requested})) return true;
    save_window_state_now();
    return false;
  }

  // Runs once the window is going away. The widget pointers and the flag are cleared before the
  // events go out, so a handler that calls back into the shell finds no window instead of a dead
  // one.
  void on_destroyed() {
    input_order_.detach();
    window_ = nullptr;
    view_ = nullptr;
    menu_bar_ = nullptr;
    window_alive_ = false;
    window_event({context_.main_window.label, WindowEventKind::destroyed});
    // The last window is gone: that asks for the exit, which the run-event handler may hold.
    exit_requested(std::nullopt);
  }

  // Records the size and place of the window in its normal state. While it is maximized or
  // fullscreen the old values stay, because they are what it returns to.
  void remember_geometry() {
    if (!window_ || maximized_ || fullscreen_) return;
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    normal_.width = width;
    normal_.height = height;
    normal_.x = x;
    normal_.y = y;
  }

  // Writes the normal geometry together with the current flags. A window of 1000 by 700 that is
  // then maximized is stored as 1000 by 700 and maximized, not with the size of the screen. A
  // failed write is logged and does not hold up the exit.
  void save_window_state_now() {
    if (!window_ || !state_file_) return;
    remember_geometry();
    WindowState state = normal_;
    state.maximized = maximized_;
    state.fullscreen = fullscreen_;
    auto saved = save_window_state(*state_file_, context_.main_window.label, state);
    if (!saved)
      log::warn(kTarget, "could not save the window state", {{"error", saved.error().message}});
  }

  // --- web view -----------------------------------------------------------------------------

  void create_web_view() {
    // Libraries have opened descriptors without close-on-exec by now (the script engine's random
    // source among them); the web engine's processes, which start from here, would inherit each.
    mark_close_on_exec_from(3);
    // A context of the shell's own, so that the scheme handler and security settings below apply
    // to this view's pages. They are set before the view exists and so before a request can
    // arrive.
    WebKitWebContext* web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(
        web_context, kScheme,
        +[](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<GtkShell*>(self)->serve(request);
        },
        this, nullptr);
    // Marks the scheme as a secure origin, as https is, so that features reserved for secure
    // contexts are open to the page.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    // The built page loads its module script and style sheet with crossorigin.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    // The handler lives in a script world of its own, where only the bridge runs, and the bridge
    // only in the top frame of our own pages: a script of any other page or frame cannot reach it.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allowed = std::string(kAppOrigin) + "/*";
    const gchar* allow_list[] = {allowed.c_str(), nullptr};
    const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    const auto start = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    // The same script is added twice: once for the page's own world and once for the bridge's
    // world, where the message handler is registered. The content manager holds its own reference
    // to each script, so the local one is dropped.
    for (WebKitUserScript* script :
         {webkit_user_script_new(kBridgeScript, frames, start, allow_list, nullptr),
          webkit_user_script_new_for_world(kBridgeScript, frames, start, kBridgeWorld, allow_list,
                                           nullptr)}) {
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_in_world(content, kBridgeHandler,
                                                                         kBridgeWorld);
    // The signal's detail is the handler's name, so messages sent to a handler of another name do
    // not arrive here. Nothing has been loaded yet, so no message can come in before the
    // connection is made.
    std::string signal = std::string("script-message-received::") + kBridgeHandler;
    g_signal_connect(
        content, signal.c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
          static_cast<GtkShell*>(self)->on_message(webkit_javascript_result_get_js_value(message));
        }),
        this);

    // Both properties can be set only while the view is constructed. The view takes references of
    // its own, so the local ones are released right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", content, nullptr));
    g_object_unref(web_context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The menu's Copy Diagnostic Report writes the clipboard without a click in the page.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                       return decide_policy(decision, type);
                     }),
                     nullptr);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       // A new document starts without listeners.
                       if (event == WEBKIT_LOAD_COMMITTED) shell->page_listeners_.clear();
                       // The short spell after a restart counts from the page being back.
                       if (event == WEBKIT_LOAD_FINISHED && shell->restarted_at_) {
                         shell->restarted_at_ = g_get_monotonic_time();
                       }
                     }),
                     this);
    // window.open asks for a view here, not through the policy above: none is ever made.
    g_signal_connect(
        view_, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer) -> GtkWidget* {
          refuse_new_window(action);
          return nullptr;
        }),
        nullptr);
    g_signal_connect(
        view_, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
          static_cast<GtkShell*>(self)->on_web_process_ended(reason);
        }),
        this);
  }

  // The back end holds everything the page shows, so a new page shows it again. A page that
  // ends again soon after is not restarted in a loop: the user is asked instead.
  void on_web_process_ended(WebKitWebProcessTerminationReason reason) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                           : "terminated";
    // The reason is logged first, as the later steps may return early.
    log::error(kTarget, "the web process ended", {{"reason", why}});
    // Keys the ended page had not taken will not come back; clicks held behind them go on.
    input_order_.release_all();
    if (!window_alive_) return;
    const gint64 now = g_get_monotonic_time();
    // Example: a restarted page finished loading at second 100. If its process ends at second 130,
    // 30 seconds have passed and the user is asked; at second 170 it is 70 seconds, past the limit
    // of 60, and the page is restarted without a question.
    const bool again = restarted_at_ && now - *restarted_at_ < kRestartWindowUs;
    if (!again) {
      restart_page(now);
      return;
    }
    // Not from inside the signal: the dialog runs a main loop of its own. One question at a time.
    if (asking_) return;
    // Set before the question is queued and not when it shows, so that another ending in between
    // does not queue a second one.
    asking_ = true;
    invoke_on_main([this] {
      if (!window_alive_) return;
      MessageDialog dialog{"The window stopped working",
                           "The window's page stopped twice in a short time and was not "
                           "restarted. Running clones go on while Tarnwell stays open; quitting "
                           "cancels them.",
                           MessageLevel::error,
                           MessageButtons::ok_cancel,
                           "Quit",
                           "Reload"};
      // Dismissing the message reloads: only the button quits.
      const bool quit = show_message(dialog) == DialogAnswer::ok;
      asking_ = false;
      // The dialog's own main loop goes on handling events, so the window may have been destroyed
      // while the question was up.
      if (!window_alive_) return;
      if (!quit) {
        restart_page(g_get_monotonic_time());
        return;
      }
      // Without a page nothing could answer a held-back close, so the window could never be
      // closed while a clone runs: the choice made here is the quit confirmation.
      dispatch(Call{"confirm_quit", nlohmann::json::object(), false, context_.main_window.label,
                    Responder([](bool, nlohmann::ordered_json) {})});
    });
  }

  // Starts the count at the request; load-changed moves it on when the page has loaded. A page
  // that ends before it finishes loading is therefore also seen as ending again soon.
  void restart_page(gint64 now) {
    restarted_at_ = now;
    // The marker makes the new page say that it was restarted.
    const std::string url =
        std::string(kAppOrigin) + context_.main_window.url + "?" + kRestartedMarker;
    webkit_web_view_load_uri(view_, url.c_str());
  }

  // Only the application's own pages may load, in any frame; no new window ever opens.
  static gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // Response decisions are left to WebKit. Returning FALSE here and below means its default
    // handling goes on; TRUE means the decision has been made.
    if (!new_window && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (new_window) {
      refuse_new_window(action);
      // Ignoring the decision is what drops the navigation; the TRUE that follows just keeps
      // WebKit from deciding as well.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // This also covers the restart address, since what follows the slash after the origin is not
    // looked at.
    if (is_app_uri(uri)) return FALSE;
    log::warn(kTarget, "navigation refused", {{"uri", uri ? uri : ""}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Just records the refusal. The callers block the window themselves, one by ignoring the
  // decision and the other by returning no view.
  static void refuse_new_window(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    log::warn(kTarget, "new window refused", {{"uri", uri ? uri : ""}});
  }

  // Answers one request for the application's scheme. The origin is checked as well as the path,
  // so another host under the same scheme gets nothing. A foreign origin, an unknown path and an
  // asset that does not decompress all end in the same not-found error.
  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::shared_ptr<const std::string> bytes;
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (is_app_uri(uri)) bytes = assets_.get(path);
    if (!bytes) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // get maps "/" to the index page for itself, but mime_type does not: without this line the
    // start page would be sent as application/octet-stream.
    if (path == "/") path = "/index.html";
    // The response reads the bytes in place; the cache keeps them alive for the process.
    GBytes* data = g_bytes_new_static(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string type(mime_type(path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The headers replace the response's own, so they carry the type too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The policy travels with each served asset, so it is in force from the first byte of a page.
    soup_message_headers_append(headers, "Content-Security-Policy", context_.csp.c_str());
    // The browser must then go by the declared type and not guess one from the content.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of the headers, which is why they are not freed with the
    // objects below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
  }

  // --- IPC ----------------------------------------------------------------------------------

  // Calls arrive as messages without a reply, and each answer goes back as an argument of a
  // script call into the bridge's world, like an event. Nothing of the script engine is kept
  // past this handler: the engine drops the context that carries messages after a quiet spell
  // and makes a new one, and a reply built in the old context and read in the new one (as a
  // reply held across a long command would be) corrupts the engine and brings the window down.
  void on_message(JSCValue* message) {
    // A call while the view shows another page gets no answer (the bridge is only injected
    // into our own, so this would be a fault elsewhere).
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!is_app_uri(uri)) {
      log::warn(kTarget, "a call from a page that is not ours was dropped",
                {{"uri", uri ? uri : ""}});
      return;
    }
    // The message is turned into text at once, so the rest of the handler works on plain data of
    // its own.
    gchar* text = jsc_value_to_json(message, 0);
    auto envelope = parse_json_strict(text ? text : "");
    g_free(text);
    // The bridge names its document and numbers the call; without both there is no answering.
    const nlohmann::json* page = nullptr;
    const nlohmann::json* id = nullptr;
    const nlohmann::json* body = nullptr;
    // The three pointers point into envelope and are valid only while it lives, which is why the
    // responder below copies the values out. A field that is missing stays null.
    if (envelope && envelope->is_object()) {
      auto field = [&](const char* key) {
        auto it = envelope->find(key);
        return it == envelope->end() ? nullptr : &*it;
      };
      page = field("page");
      id = field("id");
      body = field("message");
    }
    // The id must be a non-negative whole number; -1 or 1.5 is dropped. From here on the call has
    // an address, so later faults are rejected to the page and no longer just logged.
    if (!page || !page->is_string() || !id || !id->is_number_unsigned()) {
      log::warn(kTarget, "a call that cannot be answered was dropped");
      return;
    }
    // The command may finish long after this handler and on another thread, so page and id are
    // captured by value and the answer is sent through the main loop. The result becomes text on
    // the thread that answers.
    Responder responder([this, page = page->get<std::string>(), id = id->get<std::uint64_t>()](
                            bool ok, nlohmann::ordered_json value) {
      // Success gives {"ok":true,"value":...} and failure gives {"ok":false,"error":...}.
      nlohmann::ordered_json answer = {{"ok", ok}, {ok ? "value" : "error", std::move(value)}};
      invoke_on_main([this, page, id, text = dump(answer)] { answer_call(page, id, text); });
    });
    if (!body || !body->is_string()) return responder.reject("malformed IPC message");
    // The message field is itself JSON in a string, so it is parsed a second time:
    // {"page":"p","id":7,"message":"{\"cmd\":\"c\"}"} yields the command c.
    auto parsed = parse_json_strict(body->get<std::string>());
    if (!parsed) return responder.reject("invalid args: " + parsed.error().message);
    nlohmann::json& call_body = *parsed;
    // A body that is not an object cannot be searched by key, so end stands in for the lookup and
    // the test below rejects it.
    auto cmd = call_body.is_object() ? call_body.find("cmd") : call_body.end();
    if (!call_body.is_object() || cmd == call_body.end() || !cmd->is_string()) {
      return responder.reject("malformed IPC message");
    }
    Call call{cmd->get<std::string>(), nlohmann::json::object(), false, context_.main_window.label,
              responder};
    // Arguments default to an empty object but are taken as sent, whatever their type, so a
    // command must check them itself, as shell_operation does.
    if (auto args = call_body.find("args"); args != call_body.end()) call.args = *args;
    // Anything but a JSON boolean leaves the flag false.
    if (auto bytes = call_body.find("bytes"); bytes != call_body.end() && bytes->is_boolean()) {
      call.bytes_payload = bytes->get<bool>();
    }
    log::debug(kTarget, "ipc call", {{"command", call.command}});
    dispatch(std::move(call));
  }

  // The answer to one call, as text: a value handed across would reach the page with its keys
  // reordered. One for a document the view has left is dropped by the bridge.
  void answer_call(const std::string& page, std::uint64_t id, const std::string& text) {
    // call_bridge passes text arguments, so the id travels as decimal digits and the script turns
    // it back into a number.
    const std::string number = std::to_string(id);
    call_bridge("window.__TARNWELL_BRIDGE__.answer(page, Number(id), text);",
                {{"page", page}, {"id", number}, {"text", text}});
  }

  void deliver(const std::string& event, const std::string& payload_text) {
    // Events without a listener are dropped, not kept for later. Using find keeps the lookup from
    // adding an entry for each event name that is sent.
    auto it = page_listeners_.find(event);
    if (it == page_listeners_.end() || it->second <= 0) return;
    call_bridge("window.__TARNWELL_BRIDGE__.deliver(event, payload);",
                {{"event", event}, {"payload", payload_text}});
  }

  // Runs body in the bridge's world of our own page with the texts as named arguments; nothing
  // runs in a page that is not ours.
  void call_bridge(const char* body,
                   std::initializer_list<std::pair<const char*, std::string_view>> texts) {
    // The address is checked again for every call, because the view may have moved to another page
    // since the answer or event was queued.
    if (!view_ || !is_app_uri(webkit_web_view_get_uri(view_))) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, text] : texts) {
      // GVariant strings must be valid UTF-8. One bad text drops the whole call, since the script
      // needs all its arguments, and the half-filled builder has to be cleared to free what it
      // holds.
      if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        g_variant_builder_clear(&args);
        return;
      }
      // The text is copied into a string first because a string_view need not end in a null
      // character, which GVariant relies on.
      g_variant_builder_add(&args, "{sv}", name, g_variant_new_string(std::string(text).c_str()));
    }
    webkit_web_view_call_async_javascript_function(view_, body, -1, g_variant_builder_end(&args),
                                                   kBridgeWorld, nullptr, nullptr, nullptr,
                                                   nullptr);
  }

  // Carries out the commands that need the window or the page's state. Most branches resolve or
  // reject before they return; the file dialog keeps the responder and answers when the user does.
  // A name that no branch takes is rejected.
  void shell_operation(Call call) override {
    const std::string& op = call.command;
    const nlohmann::json& args = call.args;
    // A missing argument and one of the wrong type look the same to the caller: both give nothing.
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
      if (!args.is_object()) return std::nullopt;
      auto it = args.find(key);
      if (it == args.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (op == "event:listen" || op == "event:unlisten") {
      auto event = text_arg("event");
      if (!event) return call.responder.reject(fmt::format("{} needs an event name", op));
      // Listeners are counted, not just flagged: after two listens and one unlisten the count is 1
      // and the event is still delivered. The floor of 0 keeps a surplus unlisten from cancelling
      // out the next listen.
      int& count = page_listeners_[*event];
      count = op == "event:listen" ? count + 1 : std::max(0, count - 1);
      return call.responder.resolve(nullptr);
    }
    // A true result means the command was taken there, answer included, so nothing more is done
    // with it here.
    if (path_operation(call)) return;
    if (op == "window:toggle_maximize") {
      // Without a window the request is resolved all the same, with no effect.
      if (window_) {
        if (maximized_) {
          gtk_window_unmaximize(GTK_WINDOW(window_));
        } else {
          gtk_window_maximize(GTK_WINDOW(window_));
        }
      }
      return call.responder.resolve(nullptr);
    }
    if (op == "window:start_dragging") {
      start_dragging();
      return call.responder.resolve(nullptr);
    }
    // Options of the wrong type count as absent, so the dialog opens with defaults instead of
    // failing.
    if (op == "dialog:open") {
      FileDialog dialog;
      dialog.title = text_arg("title").value_or("");
      dialog.default_path = text_arg("defaultPath");
      if (args.is_object()) {
        auto flag = [&](const char* key) {
          auto it = args.find(key);
          return it != args.end() && it->is_boolean() && it->get<bool>();
        };
        dialog.directory = flag("directory");
        dialog.multiple = flag("multiple");
        if (auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
          for (const auto& f : *filters) {
            // Entries that are not objects are skipped, and so are extensions that are not
            // strings. A filter without a name is kept with an empty one.
            if (!f.is_object()) continue;
            FileFilter filter;
            if (auto name = f.find("name"); name != f.end() && name->is_string()) {
              filter.name = name->get<std::string>();
            }
            if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
              for (const auto& e : *ext) {
                if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
              }
            }
            dialog.filters.push_back(std::move(filter));
          }
        }
      }
      // Both values are copied out because the callback runs after this method has returned and
      // call is gone.
      bool multiple = dialog.multiple;
      Responder responder = call.responder;
      open_file_dialog(dialog, [responder, multiple](auto paths) {
        // A dismissed dialog answers null. Otherwise multiple decides the shape: a list of paths
        // even when one was chosen, or a single path as a plain string.
        if (!paths) return responder.resolve(nullptr);
        if (multiple) return responder.resolve(*paths);
        responder.resolve(paths->empty() ? nlohmann::json(nullptr)
                                         : nlohmann::json(paths->front()));
      });
      return;
    }
    call.responder.reject(fmt::format("shell operation {} is not available", op));
  }

  // Hands the move over to the window manager as if the title bar had been pressed. The request
  // arrives as a message and not as a mouse event, so the pointer's position is read from the
  // device and the primary button is assumed.
  void start_dragging() {
    if (!window_) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  }

  // --- dialogs and menu ---------------------------------------------------------------------

  void open_file_dialog(const FileDialog& dialog, FilesPicked done) {
    // Shows the platform's chooser without blocking. The chooser object lives until its response
    // handler releases it, so this method keeps no reference to it.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        dialog.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
        dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(files, dialog.multiple);
    if (dialog.default_path)
      gtk_file_chooser_set_current_folder(files, dialog.default_path->c_str());
    for (const auto& f : dialog.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // Extensions come without a dot: "sql" becomes the pattern "*.sql".
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      }
      gtk_file_chooser_add_filter(files, filter);
    }
    // The callback is moved to the heap to outlive this method; the response handler takes it into
    // a unique_ptr and frees it after the call.
    auto* pending = new FilesPicked(std::move(done));
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                       std::unique_ptr<FilesPicked> done(static_cast<FilesPicked*>(data));
                       // Stays empty unless the user accepted, so a dismissed chooser can be told
                       // from a list of paths.
                       std::optional<std::vector<std::string>> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         paths.emplace();
                         GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                         for (GSList* l = list; l; l = l->next) {
                           // The path is copied before its GLib string is freed; the loop frees
                           // the strings and the call after it frees the list.
                           paths->emplace_back(static_cast<char*>(l->data));
                           g_free(l->data);
                         }
                         g_slist_free(list);
                       }
                       (*done)(std::move(paths));
                       g_object_unref(native);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // Builds the whole bar anew from menu_spec_. Destroying the old bar also frees the boxed actions
  // of its items. It needs box_ and accel_group_, so create_window calls it after both are made.
  void build_menu_bar() {
    if (menu_bar_) gtk_widget_destroy(menu_bar_);
    menu_bar_ = gtk_menu_bar_new();
    for (const auto& submenu : menu_spec_.submenus) {
      GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
      GtkWidget* menu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
      for (const auto& item : submenu.items) {
        if (GtkWidget* widget = menu_item(item))
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar_), top);
    }
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menu_bar_);
  }

  GtkWidget* menu_item(const MenuItem& item) {
    // Separators leave early, as they have no text, shortcut or action.
    if (item.predefined == PredefinedItem::separator) return gtk_separator_menu_item_new();
    static constexpr std::pair<PredefinedItem, const char*> kTexts[] = {
        {PredefinedItem::quit, "Quit"},
        {PredefinedItem::undo, "Undo"},
        {PredefinedItem::redo, "Redo"},
        {PredefinedItem::cut, "Cut"},
        {PredefinedItem::copy, "Copy"},
        {PredefinedItem::paste, "Paste"},
        {PredefinedItem::select_all, "Select All"},
        {PredefinedItem::fullscreen, "Toggle Full Screen"},
        {PredefinedItem::minimize, "Minimize"},
        {PredefinedItem::maximize, "Zoom"},
        {PredefinedItem::close_window, "Close Window"},
    };
    std::string text = item.text;
    std::string accelerator = item.accelerator;
    // A text given by the item wins over the built-in one.
    if (item.predefined && text.empty()) {
      for (const auto& [kind, label] : kTexts) {
        if (kind == *item.predefined) text = label;
      }
    }
    // Default shortcuts apply just to quit and close_window, and just when the item brings none.
    if (item.predefined == PredefinedItem::quit && accelerator.empty()) accelerator = "CmdOrCtrl+Q";
    if (item.predefined == PredefinedItem::close_window && accelerator.empty()) {
      accelerator = "CmdOrCtrl+W";
    }
    GtkWidget* widget = gtk_menu_item_new_with_label(text.c_str());
    guint key = 0;
    GdkModifierType mods{};
    // An accelerator that does not parse leaves the item without a shortcut; the item itself still
    // works.
    if (!accelerator.empty() && parse_accelerator(accelerator, key, mods)) {
      gtk_widget_add_accelerator(widget, "activate", accel_group_, key, mods, GTK_ACCEL_VISIBLE);
    }
    // The box belongs to the signal closure, whose destroy callback deletes it when the widget
    // goes.
    auto* action = new std::function<void()>(menu_action(item));
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { run_boxed(data); }),
        action, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags(0));
    return widget;
  }

  // Makes the function an item runs when activated. It captures the shell and copies the id, not a
  // reference to the item, since the menu may be replaced later. view_ and window_ are tested at
  // activation because the item can be activated after they are gone.
  std::function<void()> menu_action(const MenuItem& item) {
    if (!item.predefined) return [this, id = item.id] { menu_event(id); };
    auto editing = [this](const char* command) {
      return [this, command] {
        if (view_) webkit_web_view_execute_editing_command(view_, command);
      };
    };
    switch (*item.predefined) {
      case PredefinedItem::about:
        return [this] { show_about(); };
      case PredefinedItem::quit:
        // Goes through exit_requested and not quit, so the handler can still hold the exit and the
        // window state is saved.
        return [this] { exit_requested(0); };
      case PredefinedItem::undo:
        return editing(WEBKIT_EDITING_COMMAND_UNDO);
      case PredefinedItem::redo:
        return editing(WEBKIT_EDITING_COMMAND_REDO);
      case PredefinedItem::cut:
        return editing(WEBKIT_EDITING_COMMAND_CUT);
      case PredefinedItem::copy:
        return editing(WEBKIT_EDITING_COMMAND_COPY);
      case PredefinedItem::paste:
        return editing(WEBKIT_EDITING_COMMAND_PASTE);
      case PredefinedItem::select_all:
        return editing(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      case PredefinedItem::fullscreen:
        return [this] {
          if (!window_) return;
          if (fullscreen_) {
            gtk_window_unfullscreen(GTK_WINDOW(window_));
          } else {
            gtk_window_fullscreen(GTK_WINDOW(window_));
          }
        };
      case PredefinedItem::minimize:
        return [this] {
          if (window_) gtk_window_iconify(GTK_WINDOW(window_));
        };
      case PredefinedItem::maximize:
        return [this] {
          if (!window_) return;
          if (maximized_) {
            gtk_window_unmaximize(GTK_WINDOW(window_));
          } else {
            gtk_window_maximize(GTK_WINDOW(window_));
          }
        };
      case PredefinedItem::close_window:
        return [this] {
          if (window_) gtk_window_close(GTK_WINDOW(window_));
        };
      case PredefinedItem::separator:
        break;
    }
    // A function that does nothing and not an empty one, which would throw when run.
    return [] {};
  }

  void show_about() {
    GtkWidget* about = gtk_about_dialog_new();
    GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
    gtk_about_dialog_set_program_name(dialog, menu_spec_.about.name.c_str());
    gtk_about_dialog_set_version(dialog, menu_spec_.about.version.c_str());
    gtk_about_dialog_set_comments(dialog, menu_spec_.about.comments.c_str());
    // Without a logo of its own the dialog shows the theme's missing-image icon.
    if (GdkPixbuf* icon = app_icon()) gtk_about_dialog_set_logo(dialog, icon);
    // Ties the dialog to the main window so that the window manager keeps it on top.
    if (window_) gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(window_));
    gtk_dialog_run(GTK_DIALOG(about));
    gtk_widget_destroy(about);
  }

  // Without a service libnotify shows nothing and warns on the terminal at each call; the bus is
  // asked first whether a service owns the name or would be started for it.
  static bool notification_service_on_bus() {
    constexpr const char* kName = "org.freedesktop.Notifications";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // Asks the bus itself and waits at most 2000 milliseconds. An error, a timeout or a reply of
    // another type gives null, which the code below takes as a no.
    const auto ask = [bus](const char* method, GVariant* args, const char* type) {
      return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                                         G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    };
    bool present = false;
    if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", kName), "(b)")) {
      gboolean has = FALSE;
      g_variant_get(owned, "(b)", &has);
      present = has;
      g_variant_unref(owned);
    }
    // The second question is needed just when nobody owns the name: a service that is not running
    // yet can still be started by the bus on first use.
    if (!present) {
      if (GVariant* names = ask("ListActivatableNames", nullptr, "(as)")) {
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        g_variant_get(names, "(as)", &iter);
        // present is tested first so the loop stops at the match. The "&s" format borrows the name
        // from the reply, so leaving early has nothing to free.
        while (!present && g_variant_iter_loop(iter, "&s", &name))
          present = g_strcmp0(name, kName) == 0;
        g_variant_iter_free(iter);
        g_variant_unref(names);
      }
    }
    g_object_unref(bus);
    return present;
  }

  // The list and its strings belong to the caller, so both are freed here. A server that reports
  // no capabilities counts as one that does not read markup.
  static bool server_reads_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next) {
      if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
  }

  // The application's icon from the embedded interface, loaded once; null when it is missing.
  GdkPixbuf* app_icon() {
    // icon_tried_ makes a failed load final, so a missing or broken icon is not looked up again
    // for each window or dialog.
    if (icon_ || icon_tried_) return icon_;
    icon_tried_ = true;
    auto bytes = assets_.get(kIconPath);
    if (!bytes) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()),
                                bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The pixbuf belongs to the loader, so a reference is taken before the loader is released.
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        icon_ = GDK_PIXBUF(g_object_ref(pixbuf));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return icon_;
  }

  static constexpr std::string_view kIconPath = "/app-icon.png";
  // Responses from serve read straight from this cache, so its entries must not be dropped or
  // changed while the process runs.
  AssetServer assets_;
  GdkPixbuf* icon_ = nullptr;  // kept for the life of the process, like the window
  bool icon_tried_ = false;
  // Set once at the start of run and tested before use.
  RunEventHandler on_run_event_;
  int exit_code_ = 0;
  // Null before create_window and again after on_destroyed. Queued work and menu actions must test
  // it before they use it.
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  WebKitWebView* view_ = nullptr;
  InputOrder input_order_;
  // Mirrors whether window_ is set, in a form other threads may read.
  std::atomic<bool> window_alive_{false};
  // When the page was last restarted after its web process ended, or when that page had loaded
  // (monotonic microseconds).
  std::optional<gint64> restarted_at_;
  // True from the moment the question about a stopped page is queued until it is answered.
  bool asking_ = false;
  // Empty when there is no place for the file; the window state is then neither loaded nor saved.
  std::optional<std::string> state_file_;
  // The geometry outside the maximized and fullscreen states. The current flags are kept in the
  // two fields below and joined to a copy on saving.
  WindowState normal_;
  bool maximized_ = false;
  bool fullscreen_ = false;
  // Kept after the bar is built, for rebuilding it and for the texts of the about dialog.
  Menu menu_spec_;
  std::map<std::string, int> page_listeners_;  // main thread only
  // Guards the start-up and use of libnotify in notify.
  std::mutex notify_mutex_;
  std::unique_ptr<PortalAppearance> appearance_;
};

}  // namespace

// gtk_init_check reports failure where gtk_init would end the process, so a missing display
// becomes an error with a reason. GTK has to be initialised before the shell makes a widget, hence
// the order.
Result<std::unique_ptr<Shell>> create_gtk_shell(const AppContext& context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    // A variable that is set but empty counts as unset.
    auto set = [](const char* name) {
      const char* value = std::getenv(name);
      return value != nullptr && *value != '\0' ? value : nullptr;
    };
    // With both variables set, the message names the value of DISPLAY.
    const char* display = set("DISPLAY");
    const char* wayland = set("WAYLAND_DISPLAY");
    std::string why =
        display || wayland
            ? fmt::format("the display {} cannot be opened", display ? display : wayland)
            : std::string("neither DISPLAY nor WAYLAND_DISPLAY is set");
    return app_error_from_string(ErrorKind::internal, "Tarnwell needs a graphical session: " + why);
  }
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>(context));
}

}  // namespace tarnwell::shell
