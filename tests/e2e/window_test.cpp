// The real window under Xvfb: the program's start-up, the GTK shell and the embedded page.
#include "harness_client.h"
#include "harness_home.h"
#include "notification_double.h"
#include "operation_rows.h"
#include "portal_double.h"
#include "storage/profiles.h"
#include "storage/sqlite.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace tarnwell::testing {
namespace {

using nlohmann::json;

constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'";

std::string artifacts_dir() {
  std::string dir = std::string(TARNWELL_BINARY_DIR) + "/artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    while (std::size_t n = fread(chunk.data(), 1, chunk.size(), p)) out.append(chunk.data(), n);
    pclose(p);
  }
  return out;
}

// Whether the display shows a window titled "Tarnwell" of that process: other tests open theirs
// on the same display.
bool shows_window_of(const std::string& x_env, pid_t pid) {
  std::istringstream tree(run_text(x_env + "xwininfo -root -tree 2>/dev/null"));
  const std::string owner = "_NET_WM_PID(CARDINAL) = " + std::to_string(pid) + "\n";
  for (std::string line; std::getline(tree, line);) {
    if (line.find("\"Tarnwell\"") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id;
    fields >> id;
    if (id.rfind("0x", 0) != 0) continue;
    if (run_text(x_env + "xprop -id " + id + " _NET_WM_PID 2>/dev/null") == owner) return true;
  }
  return false;
}

// Waits (at most 30 s) for that process's window to show.
bool window_appears(const std::string& x_env, pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    if (shows_window_of(x_env, pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string x_env() {
  return "DISPLAY='" + service("DISPLAY") + "' XAUTHORITY='" + service("XAUTHORITY") + "' ";
}

class WindowTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return window_env(home_); }
  TempDir home_;
};

const json* find_record(const std::vector<json>& records, const char* probe) {
  for (const auto& r : records) {
    if (r.is_object() && r.value("probe", "") == probe) return &r;
  }
  return nullptr;
}

TEST_F(WindowTest, ThePageTalksToTheBackEndThroughTheBridge) {
  TW_REQUIRE_SERVICES("Xvfb display and session bus", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  std::string shot = artifacts_dir() + "/e2e-main-window.png";
  std::filesystem::remove(shot);
  HarnessProcess probe(env(), {shot}, built_program("tarnwell-e2e-probe"));
  ASSERT_EQ(probe.finish(std::chrono::seconds(240)), 0) << probe.error_output();
  const auto& records = probe.records();

  const json* window = find_record(records, "window");
  ASSERT_TRUE(window) << probe.error_output();
  EXPECT_EQ((*window)["title"], "Tarnwell");
  EXPECT_EQ((*window)["uri"], "tarnwell://localhost/index.html");
  EXPECT_GE((*window)["width"].get<int>(), 1000);
  EXPECT_GE((*window)["height"].get<int>(), 660);

  // The start-up commands answer through the bridge and the layout opens on the dashboard.
  const json* root = find_record(records, "root_view");
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)["shown"], "layout|Dashboard");

  // A GLib-based library's warning took the program's line form.
  const std::regex library_line(
      R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN a library warning 7\n)");
  EXPECT_TRUE(std::regex_search(probe.error_output(), library_line)) << probe.error_output();

  const json* listen = find_record(records, "listen");
  ASSERT_TRUE(listen);
  EXPECT_EQ((*listen)["result"], "listening");
  const json* events = find_record(records, "events");
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)["seen"],
            json::array({{{"n", 1}, {"text", "</script>'\"`${x}\u2028"}}, {{"n", 2}}}));

  const json* refused = find_record(records, "refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["answers"],
            json({{"dialog:message", "shell operation dialog:message is not allowed"},
                  {"opener:open_path", "shell operation opener:open_path is not allowed"},
                  {"updater:check", "shell operation updater:check is not allowed"}}));

  const json* policy = find_record(records, "policy");
  ASSERT_TRUE(policy);
  EXPECT_EQ((*policy)["csp"], kPolicy);

  // From the start of the document, the only violation is the image the probe placed to show
  // that the listener reports them.
  const json* violations = find_record(records, "policy_violations");
  ASSERT_TRUE(violations);
  const json& seen = (*violations)["seen"];
  ASSERT_EQ(seen.size(), 1u) << seen.dump(2);
  EXPECT_EQ(seen[0]["directive"], "img-src") << seen.dump(2);
  EXPECT_NE(seen[0]["blocked"].get<std::string>().find("refused.invalid"), std::string::npos)
      << seen.dump(2);

  const json* snapshot = find_record(records, "snapshot");
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE((*snapshot)["saved"].get<bool>());
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
}

// A session bus of one test's own, so that a portal double on it changes no other program's
// appearance.
class PrivateBus {
 public:
  PrivateBus() {
    std::string out = run_text("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    std::istringstream lines(out);
    std::getline(lines, address_);
    lines >> pid_;
  }
  ~PrivateBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

// The page follows the desktop's colour scheme through the settings portal at start and when it
// changes, and the menu's Copy Diagnostic Report lands on the GTK clipboard.
TEST_F(WindowTest, ThePageFollowsTheDesktopColourSchemeAndTheMenuCopiesToTheClipboard) {
  TW_REQUIRE_SERVICES("Xvfb display", "DISPLAY");
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  PortalDouble portal(bus.address(), 1);
  ASSERT_EQ(portal.failure(), "");
  const std::string shots = artifacts_dir() + "/e2e-appearance";
  auto environment = env();
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  HarnessProcess probe(environment, {"--appearance", shots}, built_program("tarnwell-e2e-probe"));
  auto dark = probe.wait_for_records("probe", "appearance", 1, std::chrono::seconds(90));
  ASSERT_EQ(dark.size(), 1u) << probe.error_output();
  EXPECT_EQ(dark[0]["background"], "#0f0f11");
  portal.set_color_scheme(2);
  auto light = probe.wait_for_records("probe", "appearance", 2, std::chrono::seconds(90));
  ASSERT_EQ(light.size(), 2u) << probe.error_output();
  EXPECT_EQ(light[1]["background"], "#fcfcfc");
  auto copied = probe.wait_for_records("probe", "clipboard", 1, std::chrono::seconds(90));
  ASSERT_EQ(copied.size(), 1u) << probe.error_output();
  EXPECT_EQ(copied[0]["text"].get<std::string>().rfind("Tarnwell diagnostics", 0), 0u)
      << copied[0]["text"];
  EXPECT_EQ(probe.finish(std::chrono::seconds(30)), 0) << probe.error_output();
  EXPECT_GT(std::filesystem::file_size(shots + "-first.png"), 1000u);
  EXPECT_GT(std::filesystem::file_size(shots + "-second.png"), 1000u);
}

// Menu items chosen in the window, and clone reports played through the application's own
// event sink, reach the page in order; only the operation that finishes while notifications
// are on is posted to the notification service.
TEST_F(WindowTest, MenuAndCloneEventsReachThePageInOrderAndNotifyOnlyWhenEnabled) {
  TW_REQUIRE_SERVICES("Xvfb display and session bus", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  NotificationDouble notifications(service("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_EQ(notifications.failure(), "");
  HarnessProcess probe(env(), {"--events"}, built_program("tarnwell-e2e-probe"));
  ASSERT_EQ(probe.finish(std::chrono::seconds(240)), 0) << probe.error_output();
  const auto& records = probe.records();

  const json* menu = find_record(records, "menu");
  ASSERT_TRUE(menu) << probe.error_output();
  EXPECT_EQ((*menu)["found"], true);
  EXPECT_EQ((*menu)["accelerated"], true);

  const json* page = find_record(records, "app_events");
  ASSERT_TRUE(page) << probe.error_output();
  std::vector<std::string> order;
  std::vector<json> progress;
  for (const auto& e : (*page)["seen"]) {
    const json& payload = e["payload"];
    std::string what = e["event"].get<std::string>() + " ";
    if (payload.is_string()) {
      what += payload.get<std::string>();
    } else if (e["event"] == "clone://finished") {
      what += payload["id"].get<std::string>() + " " + payload["status"].get<std::string>();
    } else {
      what +=
          payload["operationId"].get<std::string>() + " " + payload["message"].get<std::string>();
    }
    order.push_back(what);
    if (e["event"] == "clone://progress") progress.push_back(e);
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "menu://action nav_history",
                       "menu://action nav_dashboard",
                       "clone://log op-quiet Exporting the source database",
                       "clone://progress op-quiet Exporting the source database",
                       "clone://log op-quiet mysqldump: Warning: slow",
                       "clone://progress op-quiet Exporting (25 B written)",
                       "clone://finished op-quiet failed",
                       "clone://log op-told Verifying the restored database",
                       "clone://progress op-told Verifying the restored database",
                       "clone://finished op-told completed",
                   }));

  const json keys = {"operationId", "stage",      "stageIndex", "status",     "fraction",
                     "bytesDone",   "bytesTotal", "itemsDone",  "itemsTotal", "message"};
  ASSERT_EQ(progress.size(), 3u);
  for (const auto& e : progress) EXPECT_EQ(e["keys"], keys);
  EXPECT_EQ(progress[1]["payload"], json({{"operationId", "op-quiet"},
                                          {"stage", "exporting"},
                                          {"stageIndex", 2},
                                          {"status", "exporting"},
                                          {"fraction", 0.25},
                                          {"bytesDone", 25},
                                          {"bytesTotal", 100},
                                          {"itemsDone", 1},
                                          {"itemsTotal", 4},
                                          {"message", "Exporting (25 B written)"}}));
  EXPECT_EQ(progress[2]["payload"]["stageIndex"], 6);
  EXPECT_EQ(progress[2]["payload"]["status"], "verifying");

  // Each finish posts before it returns, and the quiet one finished first.
  auto posted = notifications.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].summary, "Clone completed");
  EXPECT_EQ(posted[0].body, "sales \u2192 sales_copy");
  EXPECT_EQ(posted[0].app_icon, "");
  EXPECT_TRUE(posted[0].actions.empty());
  for (const auto& hint : posted[0].hints) {
    EXPECT_NE(hint.rfind("sound", 0), 0u) << hint;
  }
}

// Without a notification service on the session bus a finished clone posts nothing: the log says
// so in one line, and libnotify is never asked, so it prints no warning of its own.
TEST_F(WindowTest, WithoutANotificationServiceTheLogSaysSoAndNothingWarns) {
  TW_REQUIRE_SERVICES("Xvfb display and session bus", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  HarnessProcess probe(env(), {"--events"}, built_program("tarnwell-e2e-probe"));
  ASSERT_EQ(probe.finish(std::chrono::seconds(240)), 0) << probe.error_output();
  ASSERT_TRUE(find_record(probe.records(), "app_events")) << probe.error_output();
  const std::string told = probe.error_output();
  EXPECT_EQ(told.find("Failed to connect to proxy"), std::string::npos) << told;
  EXPECT_NE(told.find("desktop notification not shown"), std::string::npos) << told;
  EXPECT_NE(told.find("No desktop notification service (org.freedesktop.Notifications)"),
            std::string::npos)
      << told;
}

// Under the C locale the page's scripts sort by code and would put every capital first, and a
// Swedish one puts Ä after Z; the list keeps the back end's order, case and accents aside, in
// every locale.
TEST_F(WindowTest, TheConnectionsListKeepsOneOrderWhateverTheLocale) {
  TW_REQUIRE_SERVICES("Xvfb display and session bus", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  auto db = open_harness_store(home_);
  ASSERT_TRUE(db);
  // Inserted in the reverse of the order expected.
  const std::vector<std::pair<std::string, std::string>> ordered = {
      {"p1", "_scratch"}, {"p2", "alpha"},      {"p3", "\u00c4rzte"}, {"p4", "Beta"},
      {"p5", "delta"},    {"p6", "\u00c9mile"}, {"p7", "Gamma"},      {"p8", "zeta"}};
  ProfileFields fields;
  fields.mysql_host = "127.0.0.1";
  fields.mysql_username = "u";
  for (auto entry = ordered.rbegin(); entry != ordered.rend(); ++entry) {
    fields.name = entry->second;
    ASSERT_TRUE(
        upsert_profile(*db, entry->first, fields, {false, false, false}, "2026-01-01T00:00:00.000Z")
            .ok());
  }
  db.reset();
  std::vector<std::string> expected;
  for (const auto& [id, name] : ordered) expected.push_back(id);

  for (const char* locale : {"C", "C.UTF-8", "sv_SE.UTF-8"}) {
    auto environment = env();
    environment["LANG"] = locale;
    environment["LC_ALL"] = locale;
    environment["LANGUAGE"] = "";
    HarnessProcess probe(environment, {"--order", std::to_string(ordered.size())},
                         built_program("tarnwell-e2e-probe"));
    ASSERT_EQ(probe.finish(std::chrono::seconds(240)), 0) << probe.error_output();
    const json* order = find_record(probe.records(), "order");
    ASSERT_TRUE(order) << probe.error_output();
    EXPECT_EQ((*order)["ids"], json(expected)) << locale << " " << (*order)["locale"];
  }
}

// The page's engine groups digits after the process's locale: with a comma under C, not at all
// under C.UTF-8, with spaces under Swedish. The page writes one form in every locale.
TEST_F(WindowTest, FiguresReadTheSameWhateverTheLocale) {
  TW_REQUIRE_SERVICES("Xvfb display and session bus", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  auto db = open_harness_store(home_);
  ASSERT_TRUE(db);
  insert_operation_row(*db, OperationRow{.id = "op-figures"});
  {
    auto connection = db->lock();
    ASSERT_TRUE(execute_with_id(connection,
                                "UPDATE clone_operations SET rows_imported = 1000981, "
                                "table_count = 1234 WHERE id = ?1",
                                "op-figures")
                    .ok());
  }
  db.reset();
  for (const char* locale : {"C", "C.UTF-8", "sv_SE.UTF-8"}) {
    auto environment = env();
    environment["LANG"] = locale;
    environment["LC_ALL"] = locale;
    environment["LANGUAGE"] = "";
    HarnessProcess probe(environment, {"--figures"}, built_program("tarnwell-e2e-probe"));
    ASSERT_EQ(probe.finish(std::chrono::seconds(240)), 0) << probe.error_output();
    const json* figures = find_record(probe.records(), "figures");
    ASSERT_TRUE(figures) << json(probe.records()).dump() << probe.error_output();
    EXPECT_EQ(figures->value("rows", ""), "1,000,981") << locale << " " << figures->dump();
    EXPECT_EQ(figures->value("tables", ""), "1,234") << locale;
  }
}

TEST_F(WindowTest, TheProgramOpensItsWindowAndASecondStartLeavesIt) {
  TW_REQUIRE_SERVICES("Xvfb display and session bus", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  HarnessProcess first(env(), {}, built_program("tarnwell"));
  std::filesystem::path store =
      std::filesystem::path(home_.file("data")) / "com.brenmoor.tarnwell" / "tarnwell.db";
  ASSERT_TRUE(window_appears(x_env(), first.pid())) << first.error_output();
  ASSERT_TRUE(std::filesystem::exists(store));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  if (std::filesystem::exists("/usr/bin/import")) {
    run_text(x_env() + "/usr/bin/import -window root '" + artifacts_dir() +
             "/e2e-tarnwell-screen.png' 2>&1");
  }
  // A second start must not open the store (one it cannot open stands in for it) and asks the
  // first to present its window.
  const std::filesystem::path kept = store.parent_path() / "kept.db";
  std::filesystem::rename(store, kept);
  std::ofstream(store) << "not a database, not even close to one";
  HarnessProcess second(env(), {}, built_program("tarnwell"));
  EXPECT_EQ(second.finish(std::chrono::seconds(30)), 0) << second.error_output();
  std::filesystem::remove(store);
  std::filesystem::rename(kept, store);
  EXPECT_TRUE(first.wait_for_text("a second start asked for the window")) << first.error_output();

  // A log-out's SIGTERM quits the window as a confirmed quit does, closing the store: its main
  // file alone holds the store's identity, written at the first start.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_for_exit(), 0) << first.error_output();
  const std::filesystem::path main_only = home_.file("main-only.db");
  std::filesystem::copy_file(store, main_only);
  auto copy = open_store(main_only.string());
  ASSERT_TRUE(copy) << copy.error().message;
  auto connection = (*copy)->lock();
  auto identity =
      prepare(connection, "SELECT value FROM settings WHERE key = 'credential_store_id'");
  ASSERT_TRUE(identity) << identity.error().message;
  auto found = identity->step();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(*found);
}

// A crash is told in one line on the terminal and one in the log before the process ends by
// its signal (here one sent from outside; the unit tests raise real faults).
TEST_F(WindowTest, AFatalSignalIsToldOnTheTerminalAndInTheLog) {
  TW_REQUIRE_SERVICES("Xvfb display and session bus", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS");
  // No core file of the window's process.
  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  const rlimit none{0, core.rlim_max};
  setrlimit(RLIMIT_CORE, &none);
  HarnessProcess program(env(), {}, built_program("tarnwell"));
  setrlimit(RLIMIT_CORE, &core);
  ASSERT_TRUE(window_appears(x_env(), program.pid())) << program.error_output();
  program.signal(SIGSEGV);
  EXPECT_EQ(program.wait_for_exit(), 128 + SIGSEGV) << program.error_output();
  const std::string terminal = program.error_output();
  const std::string line = "Tarnwell stopped on a fatal signal: SIGSEGV (Segmentation fault)\n";
  EXPECT_NE(terminal.find(line), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find(line), terminal.rfind(line)) << terminal;
  EXPECT_TRUE(program.wait_for_text(" ERROR Tarnwell stopped on a fatal signal signal=SIGSEGV"));
}

// Without a display the program says in one line what it needs.
TEST_F(WindowTest, WithoutADisplayTheProgramSaysItNeedsAGraphicalSession) {
  auto without = env();
  without["DISPLAY"] = "";
  without["WAYLAND_DISPLAY"] = "";
  HarnessProcess program(without, {}, built_program("tarnwell"));
  EXPECT_EQ(program.finish(std::chrono::seconds(30)), 1);
  EXPECT_EQ(program.error_output(),
            "error while building Tarnwell: Tarnwell needs a graphical session: neither DISPLAY "
            "nor WAYLAND_DISPLAY is set\n");
}

}  // namespace
}  // namespace tarnwell::testing
