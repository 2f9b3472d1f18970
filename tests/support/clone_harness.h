// Clones driven through tarnwell-harness against the MariaDB servers of scripts/test-services:
// a passwordless account with every privilege, its profiles in the harness home's store, and
// the validate_clone -> start_clone prelude every such test begins with.
#pragma once

#include "clone_rig.h"
#include "harness_client.h"
#include "harness_home.h"
#include "test_env.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace tarnwell::testing {

class HarnessCloneHome {
 public:
  // The account is named after user_prefix and this process (CTest runs tests side by side).
  explicit HarnessCloneHome(const std::string& user_prefix);
  ~HarnessCloneHome();
  HarnessCloneHome(const HarnessCloneHome&) = delete;
  HarnessCloneHome& operator=(const HarnessCloneHome&) = delete;

  // Stores a profile of the account under id, as an earlier run of the application would have.
  void add_profile(const std::string& id, CloneServer server,
                   ConnectionType type = ConnectionType::direct_tcp);
  std::map<std::string, std::string> env() const { return harness_env(home); }
  // The harness's store, opened beside it; nullptr after a test failure.
  std::shared_ptr<Database> store() const { return open_harness_store(home); }

  TempDir home;
  const std::string user;
};

nlohmann::json clone_request(const std::string& source_profile, const std::string& source_db,
                             const std::string& destination_profile,
                             const std::string& destination_db);
// The plan validate_clone gives for the request; one that cannot proceed fails the test (null).
nlohmann::json validated_plan(HarnessProcess& harness, const nlohmann::json& request);
// validated_plan, then start_clone with the confirmation: the operation id (empty on failure).
std::string start_validated_clone(HarnessProcess& harness, const nlohmann::json& request,
                                  const nlohmann::json& confirmation = nullptr);
// The "clone://finished" payload of that operation; null when none came in time.
nlohmann::json finished_operation(HarnessProcess& harness, const std::string& id,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace tarnwell::testing
