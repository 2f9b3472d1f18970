// A clone engine over a private store for running clones directly against the MariaDB servers
// of scripts/test-services: profiles in the store, plans recorded the way the planner records
// them, and run_clone on an operation row of its own. A recording sink stands in for the
// window; its hook lets a caller act at a chosen progress event.
#pragma once

#include "models/profile.h"
#include "models/settings.h"
#include "services/clone/clone_engine.h"
#include "services/clone/plans.h"
#include "services/clone/progress_sink.h"
#include "services/clone/run.h"
#include "services/credential_store.h"
#include "services/mysql/connection_manager.h"
#include "services/ssh/ssh_manager.h"
#include "test_store.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::testing {

enum class CloneServer { plain, tls, lower, binlog };

// The password account over TCP on that server.
MysqlTarget clone_server_target(CloneServer server);
// Fails the current test (and answers a closed session) when it cannot connect.
MysqlSession clone_server_admin(CloneServer server);
// A passwordless profile of user on that server (TLS required with the CA on the TLS one); an
// ssh_tunnel profile reaches it through the test sshd with the agent's key.
ProfileFields clone_profile_fields(CloneServer server, ConnectionType type,
                                   const std::string& user);

// Each row of the statement's answer as its values joined by "|" (NULL for NULL), or one
// "error: …" line.
std::vector<std::string> rows_of(MysqlSession& session, const std::string& sql);
// "ok", or the error's message and details on two lines.
std::string error_text(const Status& status);
// The plan's check with that id; nullptr when it has none.
const ValidationCheck* find_check(const ClonePlan& plan, std::string_view id);
// The ids of the plan's checks, in order, each followed by a space: what a failed expectation
// about a check shows.
std::string check_ids(const ClonePlan& plan);

class RecordingSink : public ProgressSink {
 public:
  void progress(const ProgressEvent& event) override;
  void log(const LogEvent& event) override;
  void finished(const CloneOperation&) override {}

  // Called with every progress event, on the reporting thread, outside the sink's lock.
  void set_hook(std::function<void(const ProgressEvent&)> hook);
  std::vector<LogEvent> logs() const;
  std::vector<ProgressEvent> events() const;
  bool logged(std::string_view prefix) const;
  std::string all_logs() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ProgressEvent> events_;
  std::vector<LogEvent> logs_;
  std::function<void(const ProgressEvent&)> hook_;
};

struct RunOutcome {
  Status status;
  SharedRunState state;
  std::string operation_id;
};

class CloneRig {
 public:
  CloneRig();

  // clone_profile_fields of user, stored under id.
  ConnectionProfile add_profile(const std::string& id, CloneServer server, ConnectionType type,
                                const std::string& user);
  // Both sides inspected as the planner does, none of its checks run; an error if either fails.
  Result<StoredPlan> plan(const ConnectionProfile& source, const std::string& source_db,
                          const ConnectionProfile& destination, const std::string& destination_db,
                          bool backup = false);
  RunOutcome run(const StoredPlan& plan, std::optional<std::string> confirmed = std::nullopt);
  // The whole task as start_clone runs it (time-out watchdog, outcome, working folder removed)
  // on the calling thread; the operation's id.
  std::string run_task(const StoredPlan& plan, std::optional<std::string> confirmed = std::nullopt);
  // A column of the operation's row as text (NULL: nothing).
  std::optional<std::string> column(const std::string& operation_id, const std::string& name);
  void set_settings(const std::function<void(AppSettings&)>& change);

  TestStore store;
  TempDir data;
  TempDir work_root;
  UnavailableStore credentials{"not used: the test accounts have no password"};
  // Trusts the test sshd's host keys from its known_hosts file.
  std::shared_ptr<SshManager> ssh;
  std::shared_ptr<ConnectionManager> connections;
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<CloneEngine> engine;
  CancellationToken token;

 private:
  // An operation row for a run of the plan; its id.
  std::string insert_operation(const StoredPlan& plan);
};

}  // namespace tarnwell::testing
