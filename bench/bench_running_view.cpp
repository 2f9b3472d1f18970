// The processor time the window's page takes while it shows a running clone: the real tarnwell
// under the test display (software rendering), driven by the GTK module
// tests/support/e2e_clone_driver from two new connections to a started clone, with the Activity
// log open. The destination is reached through a proxy that takes the import's statements at
// BENCH_VIEW_RATE_KB (default 256) KB/s, so the clone, with its stream of progress events and
// log lines, runs for the whole span measured. Over BENCH_VIEW_SECONDS (default 10) seconds
// from the start of the import, the page's web process (WebKitWebProcess) is read from
// /proc/PID/stat and its use given in cores (processor seconds per second); the target is at
// most 0.25. BENCH_ROUNDS (default 3) clones, best kept.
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
#include <string>
#include <thread>

using namespace tarnwell;
namespace tt = tarnwell::testing;
using tt::HarnessProcess;

namespace {

constexpr const char* kSource = "tw_bench_view_src";
constexpr const char* kDestination = "tw_bench_view_dst";
constexpr std::uint64_t kRows = 60000;

void ensure_source() {
  bench::ensure_database(
      kSource, fmt::format("rows_{}", kRows), kRows,
      {fmt::format("CREATE TABLE `{}`.`rows_{}` (id INT PRIMARY KEY, payload VARCHAR(255))",
                   kSource, kRows),
       fmt::format("INSERT INTO `{0}`.`rows_{1}` SELECT seq, CONCAT(SHA2(seq, 512), "
                   "REPEAT('x', seq % 97)) FROM `{0}`.seq_1_to_{1}",
                   kSource, kRows)});
}

void drop_destination() {
  auto session = tt::admin_session();
  tt::run_sql(session, {fmt::format("DROP DATABASE IF EXISTS `{}`", kDestination)});
}

// Whether the driver's steps so far include `name`.
bool reached(HarnessProcess& window, const std::string& name) {
  for (const auto& r : window.wait_for_records("probe", "step", 100, std::chrono::seconds(0))) {
    if (r.value("step", "") == name) return true;
  }
  return false;
}

// One clone in the window: the cores its page used over the span, or a negative figure when
// the span could not be measured while the clone ran.
double one_round(const tt::PrivateKeyring& keyring, std::uint16_t destination_port, int seconds) {
  drop_destination();
  tt::TempDir home;
  auto journey = tt::clone_journey(kSource, kDestination, destination_port);
  journey["untilTitle"] = "Importing";
  auto window = tt::open_clone_window(home, keyring.bus_address(), journey);
  // The driver's step "stage" ends once the view shows the import.
  auto steps = window->wait_for_records("probe", "step", 6, std::chrono::minutes(10));
  double cores = -1;
  const auto pages = tt::web_processes(window->pid());
  if (steps.size() == 6 && steps[5].value("step", "") == "stage" && steps[5].value("ok", false) &&
      pages.size() == 1) {
    const double before = tt::cpu_seconds(pages[0]);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double after = tt::cpu_seconds(pages[0]);
    // Counts only when the clone ran all through the span.
    if (before >= 0 && after >= 0 && !reached(*window, "clone")) {
      cores = (after - before) / seconds;
    } else {
      std::printf("the clone ended within the span: lower BENCH_VIEW_RATE_KB\n");
    }
  } else {
    for (const auto& r : steps) std::printf("%s\n", r.dump().c_str());
  }
  auto outcome = window->wait_for_records("probe", "journey", 1, std::chrono::minutes(20));
  if (outcome.empty() || outcome[0].value("outcome", "") != "completed") {
    std::printf("the clone did not complete\n%s\n", window->error_output().c_str());
    cores = -1;
  }
  window->signal(SIGTERM);
  window->finish(std::chrono::seconds(30));
  return cores;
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
  ensure_source();
  tt::PrivateKeyring keyring;
  if (!keyring.ready()) {
    std::printf("no keyring\n");
    return 1;
  }
  tt::MysqlProxy proxy(tt::mariadb_tcp_target().port, tt::MysqlProxy::Mode::throttled, rate);
  double best = -1;
  for (int round = 0; round < bench::rounds(); ++round) {
    const double cores = one_round(keyring, proxy.port(), seconds);
    std::printf("round %d: %.3f cores\n", round + 1, cores);
    if (cores >= 0 && (best < 0 || cores < best)) best = cores;
  }
  drop_destination();
  if (best < 0) return 1;
  std::printf("running view, web process: %.3f cores over %d s (target at most 0.25)\n", best,
              seconds);
  return 0;
}
