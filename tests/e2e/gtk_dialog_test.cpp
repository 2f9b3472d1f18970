// The real GTK message dialog under Xvfb: its texts, kind and buttons as shown, answered by
// clicking its buttons or closing it, found through GTK's list of toplevel windows; and an update
// offered, accepted and installed through the GTK shell.
#include "shell/gtk_dialog.h"
#include "e2e_probe/page.h"
#include "file_bytes.h"
#include "models/settings.h"
#include "services/clone/clone_engine.h"
#include "shell/gtk_shell.h"
#include "test_env.h"
#include "update_release.h"
#include "updater/update_checks.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace tarnwell::shell {
namespace {

// What a dialog showed, copied while it was open so that the test can check it after the answer.
// The parent is a borrowed pointer, not a reference held.
struct Shown {
  std::string window_title;
  std::string text;
  std::string secondary;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::vector<std::string> buttons;  // OK first, then Cancel, as labelled on screen
  bool modal = false;
  GtkWindow* parent = nullptr;
};

// Gives an empty string when the dialog has no button for the response, which is how the callers
// below tell that a button is absent.
std::string button_label(GtkDialog* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  if (!button) return {};
  const char* label = gtk_button_get_label(GTK_BUTTON(button));
  return label ? label : "";
}

// Polls the toplevels from the main loop that gtk_dialog_run spins, reads the dialog and
// answers it: a click on the button labelled `click`, or a close when that is empty.
struct Answerer {
  std::string click;
  std::optional<Shown> shown;
  int rounds = 0;

  static gboolean poll(gpointer data) { return static_cast<Answerer*>(data)->step(); }

  // Runs once per timer tick: it keeps the timer while no dialog is up, and removes it after the
  // one answer, so a single Answerer serves a single dialog.
  gboolean step() {
    // At 20 ms a tick this allows about 20 seconds. The process is ended outright because the
    // test's own thread is inside the main loop, and a failure recorded here would not make that
    // loop return.
    if (++rounds > 1000) {
      ADD_FAILURE() << "no message dialog appeared";
      std::_Exit(1);
    }
    GtkMessageDialog* found = testing::shown_message_dialog();
    if (!found) return G_SOURCE_CONTINUE;

    Shown s;
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    // g_object_get hands out copies of the two strings, which must be freed here; the window title
    // read below belongs to the window and must not be.
    g_object_get(found, "text", &text, "secondary-text", &secondary, "message-type", &s.type,
                 nullptr);
    s.text = text ? text : "";
    s.secondary = secondary ? secondary : "";
    g_free(text);
    g_free(secondary);
    const char* title = gtk_window_get_title(GTK_WINDOW(found));
    s.window_title = title ? title : "";
    s.modal = gtk_window_get_modal(GTK_WINDOW(found));
    s.parent = gtk_window_get_transient_for(GTK_WINDOW(found));
    GtkDialog* dialog = GTK_DIALOG(found);
    // The fixed order of responses, not the layout on screen, decides the order of `buttons`, so
    // the expected lists always name OK before Cancel.
    for (int response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
      if (auto label = button_label(dialog, response); !label.empty()) s.buttons.push_back(label);
    }
    // Stored before the answer is given, since a click or a close ends the dialog and its widgets
    // may be gone afterwards.
    shown = s;

    if (click.empty()) {
      gtk_window_close(GTK_WINDOW(found));
      return G_SOURCE_REMOVE;
    }
    for (int response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
      if (button_label(dialog, response) == click) {
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(dialog, response)));
        return G_SOURCE_REMOVE;
      }
    }
    // The dialog is closed even on a wrong label; left open, it would keep gtk_dialog_run waiting
    // with no timer to answer it.
    ADD_FAILURE() << "no button labelled " << click;
    gtk_window_close(GTK_WINDOW(found));
    return G_SOURCE_REMOVE;
  }
};

// Gives each test a home directory of its own and a visible parent window for the dialogs it runs
// directly.
class GtkDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_SERVICES("Xvfb display", "DISPLAY");
    // The web view writes caches and the shell its window state under these.
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_.file("config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", home_.file("cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", home_.file("data").c_str(), 1);
    ::setenv("DISPLAY", testing::service("DISPLAY").c_str(), 1);
    ::setenv("XAUTHORITY", testing::service("XAUTHORITY").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", testing::service("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // The environment must be complete by this point, because GTK reads the display settings when
    // it opens the display.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the display did not open";
    parent_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(parent_);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a failed or skipped SetUp, when there may be no window
    // yet.
    if (parent_) gtk_widget_destroy(parent_);
  }

  // Shows the dialog and returns both its answer and what was seen. The timer is set before the
  // call because that call blocks until the dialog is answered.
  std::pair<DialogAnswer, Shown> run(const MessageDialog& dialog, std::string click) {
    Answerer answerer{std::move(click)};
    // The timer holds a plain pointer to the local answerer. This works because the tick that
    // answers the dialog also removes the timer.
    g_timeout_add(20, &Answerer::poll, &answerer);
    DialogAnswer answer = run_gtk_message_dialog(GTK_WINDOW(parent_), dialog);
    EXPECT_TRUE(answerer.shown.has_value());
    return {answer, answerer.shown.value_or(Shown{})};
  }

  testing::TempDir home_;
  GtkWidget* parent_ = nullptr;
};

TEST_F(GtkDialogTest, ShowsTheTextsAndAnswersWithTheButtonChosen) {
  MessageDialog offer;
  offer.title = "A New Version of Tarnwell Is Available";
  // The tags and the "%s" would be lost or altered if the message were taken as Pango markup or as
  // a printf format.
  offer.message = "Tarnwell 0.2.0 is available \u2014 you have 0.1.2.\n\n<b>Fixes</b> 100%s";
  offer.buttons = MessageButtons::ok_cancel;
  offer.ok_label = "Install and Relaunch";
  offer.cancel_label = "Later";
  MessageDialog warning;
  warning.title = "A Clone Is Running";
  warning.message = "The update will be installed once no clone is running.";
  warning.level = MessageLevel::warning;

  // Each row holds its dialog by reference, so `offer` and `warning` must outlive the table. The
  // "offer closed" row expects the same answer as a click on Later.
  const struct {
    const char* name;
    const MessageDialog& dialog;
    std::string click;  // empty: the dialog is closed instead
    DialogAnswer answer;
    GtkMessageType type;
    std::vector<std::string> buttons;
  } cases[] = {
      {"install",
       offer,
       "Install and Relaunch",
       DialogAnswer::ok,
       GTK_MESSAGE_INFO,
       {"Install and Relaunch", "Later"}},
      {"later",
       offer,
       "Later",
       DialogAnswer::cancel,
       GTK_MESSAGE_INFO,
       {"Install and Relaunch", "Later"}},
      {"offer closed",
       offer,
       "",
       DialogAnswer::cancel,
       GTK_MESSAGE_INFO,
       {"Install and Relaunch", "Later"}},
      {"warning", warning, "_OK", DialogAnswer::ok, GTK_MESSAGE_WARNING, {"_OK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [answer, shown] = run(c.dialog, c.click);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(shown.window_title, c.dialog.title);
    // The title is expected twice, as the window's title and as the primary text, with the message
    // as secondary text.
    EXPECT_EQ(shown.text, c.dialog.title);
    EXPECT_EQ(shown.secondary, c.dialog.message) << "the text was not shown as written";
    EXPECT_EQ(shown.type, c.type);
    // The label is read with its mnemonic underscore, hence "_OK" for the warning, which sets no
    // label of its own.
    EXPECT_EQ(shown.buttons, c.buttons);
    EXPECT_TRUE(shown.modal);
    EXPECT_EQ(shown.parent, GTK_WINDOW(parent_));
  }
}

// Runs the whole update path: a published release is found, offered in a dialog, accepted by the
// answerer and written over the executable, after which the shell's loop ends with the restart
// code.
TEST_F(GtkDialogTest, UpdateIsOfferedOverTheMainWindowInstalledAndRelaunched) {
  testing::UpdateRelease release;
  ASSERT_TRUE(release.ok()) << "openssl s_server or minisign did not start";
  release.publish(release.package("0.2.0", "#!/bin/sh\necho new\n", "Faster exports."));
  // A small script plays the installed program; its contents tell at the end whether the update
  // replaced it.
  const std::string executable = home_.file("tarnwell");
  std::ofstream(executable, std::ios::binary) << "#!/bin/sh\necho old\n";
  ::chmod(executable.c_str(), 0755);

  static const AppContext context = build_app_context(embedded_assets());
  auto shell = create_gtk_shell(context);
  ASSERT_TRUE(shell) << shell.error().message;
  updater::UpdaterConfig config = updater::updater_config(context, executable);
  // Endpoint, key and certificate authority all come from the local test release, so the check
  // talks to that server and verifies against its key.
  config.endpoint = release.endpoint();
  config.pubkey = release.pubkey();
  config.fetch.ca_file = release.ca_file();
  updater::UpdateChecks checks(**shell, std::make_shared<CloneEngine>(),
                               std::make_shared<SharedSettings>(AppSettings{}), config);

  Answerer answerer{"Install and Relaunch"};
  // Set before the shell runs, so the polling limit also covers the start of the shell and the
  // download of the release details.
  g_timeout_add(20, &Answerer::poll, &answerer);
  std::thread checker;
  int code = (*shell)->run([&](const RunEvent& event) {
    if (event.kind == RunEventKind::ready) {
      // The check gets a thread of its own so that the event callback returns at once and the main
      // loop stays free to show the dialog and run the answerer's timer.
      checker = std::thread([&checks] { checks.check_for_updates_manually(); });
    }
    return false;
  });
  // The thread uses `checks` by reference, so it must end before that object goes out of scope.
  checker.join();

  ASSERT_TRUE(answerer.shown.has_value());
  const Shown& shown = *answerer.shown;
  EXPECT_EQ(shown.text, "A New Version of Tarnwell Is Available");
  EXPECT_EQ(shown.secondary, "Tarnwell 0.2.0 is available \u2014 you have " + context.version +
                                 ".\n\nFaster exports.");
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Install and Relaunch", "Later"}));
  // Checked fatally because the next line reads the parent's title through this pointer.
  ASSERT_NE(shown.parent, nullptr) << "the dialog does not belong to the main window";
  EXPECT_STREQ(gtk_window_get_title(shown.parent), context.main_window.title.c_str());
  EXPECT_EQ(testing::read_file_bytes(executable), "#!/bin/sh\necho new\n");
  // The restart code shows that the loop ended for the relaunch, not merely because the window was
  // closed.
  EXPECT_EQ(code, kRestartCode);
}

}  // namespace
}  // namespace tarnwell::shell
