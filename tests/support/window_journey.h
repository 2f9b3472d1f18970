// What drives the real window through a clone (the tarnwell executable with the GTK module
// tests/support/e2e_clone_driver) and what watches the page's web process meanwhile.
#pragma once

#include "harness_client.h"
#include "test_env.h"

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnwell::testing {

// The driver's inputs: two profiles named "Source" and "Destination" on the test MariaDB (the
// destination's through `destination_port` when that is not 0) and the two database names.
nlohmann::json clone_journey(const std::string& source_database,
                             const std::string& destination_database,
                             std::uint16_t destination_port = 0);

// The real tarnwell under the display, with its data in `home`, its secrets on the keyring at
// `bus_address`, and the driver walking `journey`.
std::unique_ptr<HarnessProcess> open_clone_window(const TempDir& home,
                                                  const std::string& bus_address,
                                                  const nlohmann::json& journey);

// The page's web processes among the descendants of `ancestor`.
std::vector<pid_t> web_processes(pid_t ancestor);

// The processor time a process has used so far, user and system, in seconds (-1 when gone).
double cpu_seconds(pid_t pid);

}  // namespace tarnwell::testing
