// The clone engine's shared state as start-up builds it: the data folder, the store, the
// settings, the progress sink, the store of validated plans and the map of running operations.
#pragma once

#include "error.h"
#include "runtime/cancellation.h"
#include "util/time.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarnwell {

class ConnectionManager;
class Database;
class SharedSettings;
class ProgressSink;
struct ClonePlan;

// Validated plans by plan id, each with the instant it was stored.
struct PlanStore {
  struct Entry {
    std::shared_ptr<const ClonePlan> plan;
    Instant stored_at;
  };
  std::mutex mutex;
  std::map<std::string, Entry> plans;
};

// One running operation: its destination claim key and its cancellation token.
struct RunningOperation {
  std::string claim_key;
  CancellationToken token;
};

// Operation id to running operation. Outside the engine the mutex is held only to count the
// entries, copy the ids, or cancel every token.
struct RunningMap {
  std::mutex mutex;
  std::map<std::string, RunningOperation> operations;
};

struct CloneEngine {
  std::filesystem::path data_dir;
  std::shared_ptr<Database> db;
  std::shared_ptr<ConnectionManager> connections;
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<ProgressSink> sink;  // none until the event sink is built
  PlanStore plans;
  RunningMap running;
};

std::shared_ptr<CloneEngine> new_clone_engine(std::shared_ptr<Database> db,
                                              std::shared_ptr<ConnectionManager> connections,
                                              std::shared_ptr<SharedSettings> settings,
                                              std::shared_ptr<ProgressSink> sink,
                                              std::filesystem::path data_dir);

// Marks every operation that a previous run left unfinished as interrupted; answers how many.
Result<std::uint64_t> recover_interrupted_operations(CloneEngine& engine);

}  // namespace tarnwell
