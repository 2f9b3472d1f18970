#include "test_store.h"

#include <sqlite3.h>

namespace tarnwell::testing {

TestStore::TestStore() {
  auto db = open_store(path());
  if (db.ok()) {
    db_ = *db;
  } else {
    ADD_FAILURE() << db.error().message;
  }
}

void TestStore::exec(const std::string& sql) {
  ASSERT_TRUE(db_);
  auto connection = db_->lock();
  ASSERT_EQ(sqlite3_exec(connection.handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << connection.error_text();
}

}  // namespace tarnwell::testing
