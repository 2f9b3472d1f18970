/*
 * Builds the engine from the parts start-up hands over, and closes in the store what an earlier
 * run left open.
 */
#include "services/clone_engine.h"

#include "storage/sqlite.h"

namespace tarnwell {

std::shared_ptr<CloneEngine> new_clone_engine(std::shared_ptr<Database> db,
                                              std::shared_ptr<ConnectionManager> connections,
                                              std::shared_ptr<SharedSettings> settings,
                                              std::shared_ptr<ProgressSink> sink,
                                              std::filesystem::path data_dir) {
  // The plan store and the map of running operations start empty.
  auto engine = std::make_shared<CloneEngine>();
  engine->data_dir = std::move(data_dir);
  engine->db = std::move(db);
  engine->connections = std::move(connections);
  engine->settings = std::move(settings);
  engine->sink = std::move(sink);
  return engine;
}

// Goes by the stored status alone and never looks at engine.running, so it must run before the
// first operation starts. Rows already interrupted are left out, so the count covers only those
// changed now.
Result<std::uint64_t> recover_interrupted_operations(CloneEngine& engine) {
  auto connection = engine.db->lock();
  TW_TRY(auto statement,
         prepare(connection,
                 "UPDATE clone_operations SET status = 'interrupted'\n"
                 "WHERE status NOT IN ('completed','failed','cancelled','interrupted')"));
  TW_TRY(auto changed, statement.execute());
  return static_cast<std::uint64_t>(changed);
}

}  // namespace tarnwell
