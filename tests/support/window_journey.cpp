/*
 * Starts the real program on a clone described in JSON and measures its web processes through
 * /proc. The journey goes into a file in the home folder, and the environment names both that file
 * and the GTK module that drives the window. web_processes and cpu_seconds share one parser of
 * /proc/PID/stat, and a process that ends before it can be read is left out or reported as -1.
 */
#include "window_journey.h"

#include "harness_home.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace tarnwell::testing {

using nlohmann::json;

json clone_journey(const std::string& source_database, const std::string& destination_database,
                   std::uint16_t destination_port) {
  const json profile = {{"host", service("MARIADB_HOST")},
                        {"port", service("MARIADB_PORT")},
                        {"user", service("MARIADB_USER")},
                        {"password", service("MARIADB_PASSWORD")}};
  json journey = {{"source", profile},
                  {"destination", profile},
                  {"sourceDatabase", source_database},
                  {"destinationDatabase", destination_database}};
  journey["source"]["name"] = "Source";
  journey["destination"]["name"] = "Destination";
  // Written as text, because the port taken from the service values is text too.
  if (destination_port != 0) journey["destination"]["port"] = std::to_string(destination_port);
  return journey;
}

std::unique_ptr<HarnessProcess> open_clone_window(const TempDir& home,
                                                  const std::string& bus_address,
                                                  const json& journey) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts.
  std::ofstream(home.file("journey.json")) << journey.dump();
  auto env = window_env(home);
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
  env["GTK_MODULES"] = built_program("tarnwell-e2e-clone-driver.so");
  env["TARNWELL_E2E_CLONE"] = home.file("journey.json");
  return std::make_unique<HarnessProcess>(env, std::vector<std::string>{},
                                          built_program("tarnwell"));
}

namespace {

// The fields of /proc/PID/stat after the process's name, from the state on (field 3).
struct Stat {
  std::string name;
  std::vector<std::string> fields;
};

bool read_stat(pid_t pid, Stat& stat) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  // The name is in parentheses and may hold any character, a parenthesis among them.
  const auto open = text.find('('), close = text.rfind(')');
  // The fields begin after the last parenthesis and one space. From "7 (a) b) S 1 ..." come the
  // name "a) b", then "S" as fields[0] and "1" as fields[1].
  if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) {
    return false;
  }
  stat.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  stat.fields.assign(std::istream_iterator<std::string>(rest), {});
  // Callers read up to index 12 (field 15) without a check of their own, so a shorter line is
  // refused here.
  return stat.fields.size() > 12;
}

}  // namespace

std::vector<pid_t> web_processes(pid_t ancestor) {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> named;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    Stat stat;
    const pid_t pid = std::stoi(id);
    if (!read_stat(pid, stat)) continue;
    // Field 4, the parent's pid. All parents are gathered before the walk below, since the listing
    // may show a child ahead of its parent.
    parent[pid] = std::stoi(stat.fields[1]);
    // The kernel keeps 15 characters of "WebKitWebProcess".
    if (stat.name == "WebKitWebProces") named.push_back(pid);
  }
  std::vector<pid_t> found;
  for (pid_t pid : named) {
    // Climbs from the parent, so the ancestor itself is not a match. With 30 under 20 under 10,
    // ancestor 10 finds 30. A pid that was not recorded reads as 0, which ends the climb.
    for (pid_t up = parent[pid]; up > 1; up = parent[up]) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

double cpu_seconds(pid_t pid) {
  Stat stat;
  if (!read_stat(pid, stat)) return -1;
  // utime and stime, fields 14 and 15, in clock ticks.
  const double ticks = std::stod(stat.fields[11]) + std::stod(stat.fields[12]);
  // Ticks divided by ticks per second: 250 ticks at 100 per second are 2.5 seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace tarnwell::testing
