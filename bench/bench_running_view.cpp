// The processor time the window's page takes while it shows a running clone: the real tarnwell
// under the test display (software rendering), driven by the GTK module
// tests/support/e2e_clone_driver from two new connections to a started clone, with the Activity
// log open. The destination is reached through a proxy that takes the import's statements at
// BENCH_VIEW_RATE_KB (default 256) KB/s, so the clone, with its stream of progress events and
// log lines, runs for the whole span measured. The source holds BENCH_ROWS (default 60000) rows;
// BENCH_CLONES (default 1) clones of it run at once, the others started beside the one the
// wizard shows. With BENCH_LOOK (Dashboard, History) that page is opened once the import shows;
// otherwise the progress view stays. Over BENCH_VIEW_SECONDS (default 10) seconds from there,
// the page's web process (WebKitWebProcess) and the window's own process are read from
// /proc/PID/stat and their use given in cores (processor seconds per second); the target for
// the page is at most 0.25. BENCH_ROUNDS (default 3) rounds, best kept.
#include "bench_server.h"
#include "harness_client.h"
#include "keyring_fixture.h"
#include "mysql_fixture.h"
#include "mysql_proxy.h"
#include "test_env.h"
#include "window_journey.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace tarnwell;
namespace tt = tarnwell::testing;
using tt::HarnessProcess;

namespace {

constexpr const char* kSource = "tw_bench_view_src";
constexpr const char* kDestination = "tw_bench_view_dst";

void ensure_source(std::uint64_t rows) {
  bench::ensure_database(
      kSource, fmt::format("rows_{}", rows), rows,
      {fmt::format("CREATE TABLE `{}`.`rows_{}` (id INT PRIMARY KEY, payload VARCHAR(255))",
                   kSource, rows),
       fmt::format("INSERT INTO `{0}`.`rows_{1}` SELECT seq, CONCAT(SHA2(seq, 512), "
                   "REPEAT('x', seq % 97)) FROM `{0}`.seq_1_to_{1}",
                   kSource, rows)});
}

// The destinations of the clones beside the wizard's.
std::vector<std::string> other_destinations(int clones) {
  std::vector<std::string> names;
  for (int i = 1; i < clones; ++i) names.push_back(fmt::format("{}_{}", kDestination, i));
  return names;
}

void drop_destinations(int clones) {
  auto session = tt::admin_session();
  auto names = other_destinations(clones);
  names.push_back(kDestination);
  for (const auto& name : names) {
    tt::run_sql(session, {fmt::format("DROP DATABASE IF EXISTS `{}`", name)});
  }
}

// Whether the driver's steps so far include `name`.
bool reached(HarnessProcess& window, const std::string& name) {
  for (const auto& r : window.wait_for_records("probe", "step", 100, std::chrono::seconds(0))) {
    if (r.value("step", "") == name) return true;
  }
  return false;
}

struct Use {
  double page = -1;
  double window = -1;
};

// One round in the window: the cores its page and the window's process used over the span, or
// negative figures when the span could not be measured while the clones ran.
Use one_round(const tt::PrivateKeyring& keyring, std::uint16_t destination_port, int seconds,
              int clones, const std::string& look) {
  drop_destinations(clones);
  tt::TempDir home;
  auto journey = tt::clone_journey(kSource, kDestination, destination_port);
  journey["untilTitle"] = "Importing";
  if (clones > 1) journey["others"] = other_destinations(clones);
  if (!look.empty()) {
    journey["look"] = look;
    // Back to the progress view only once the span has passed.
    journey["lookSeconds"] = seconds + 2;
  }
  auto window = tt::open_clone_window(home, keyring.bus_address(), journey);
  // The driver's step "look" ends once the page measured is shown.
  std::vector<nlohmann::json> steps;
  for (std::size_t n = 1;; ++n) {
    steps = window->wait_for_records("probe", "step", n, std::chrono::minutes(10));
    if (steps.size() < n || !steps.back().value("ok", false) ||
        steps.back().value("step", "") == "look") {
      break;
    }
  }
  Use use;
  const auto pages = tt::web_processes(window->pid());
  if (!steps.empty() && steps.back().value("step", "") == "look" &&
      steps.back().value("ok", false) && pages.size() == 1) {
    const double page_before = tt::cpu_seconds(pages[0]);
    const double window_before = tt::cpu_seconds(window->pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double page_after = tt::cpu_seconds(pages[0]);
    const double window_after = tt::cpu_seconds(window->pid());
    // Counts only when the clone ran all through the span.
    if (page_before >= 0 && page_after >= 0 && !reached(*window, "clone")) {
      use = {(page_after - page_before) / seconds, (window_after - window_before) / seconds};
    } else {
      std::printf("the clone ended within the span: lower BENCH_VIEW_RATE_KB\n");
    }
  } else {
    for (const auto& r : steps) std::printf("%s\n", r.dump().c_str());
  }
  auto outcome = window->wait_for_records("probe", "journey", 1, std::chrono::minutes(20));
  if (outcome.empty() || outcome[0].value("outcome", "") != "completed") {
    std::printf("the clone did not complete\n%s\n", window->error_output().c_str());
    use = {};
  }
  window->signal(SIGTERM);
  window->finish(std::chrono::seconds(30));
  return use;
}

}  // namespace

int main() {
  if (!tt::have_services({"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "MARIADB_PORT"})) {
    std::printf("needs the test services: scripts/test-services start\n");
    return 1;
  }
  const auto rate = bench::env_number("BENCH_VIEW_RATE_KB", 256) * 1024;
  const int seconds =
      static_cast<int>(std::max<std::uint64_t>(1, bench::env_number("BENCH_VIEW_SECONDS", 10)));
  const auto rows = std::max<std::uint64_t>(1, bench::env_number("BENCH_ROWS", 60000));
  const int clones =
      static_cast<int>(std::max<std::uint64_t>(1, bench::env_number("BENCH_CLONES", 1)));
  const char* look_setting = std::getenv("BENCH_LOOK");
  const std::string look = look_setting ? look_setting : "";
  ensure_source(rows);
  tt::PrivateKeyring keyring;
  if (!keyring.ready()) {
    std::printf("no keyring\n");
    return 1;
  }
  tt::MysqlProxy proxy(tt::mariadb_tcp_target().port, tt::MysqlProxy::Mode::throttled, rate);
  Use best;
  for (int round = 0; round < bench::rounds(); ++round) {
    const Use use = one_round(keyring, proxy.port(), seconds, clones, look);
    std::printf("round %d: page %.3f cores, window %.3f cores\n", round + 1, use.page, use.window);
    if (use.page >= 0 && (best.page < 0 || use.page < best.page)) best = use;
  }
  drop_destinations(clones);
  if (best.page < 0) return 1;
  std::printf(
      "%llu rows, %d clones, %s: web process %.3f cores, window %.3f cores over %d s (target for "
      "the page at most 0.25)\n",
      static_cast<unsigned long long>(rows), clones, look.empty() ? "progress view" : look.c_str(),
      best.page, best.window, seconds);
  return 0;
}
