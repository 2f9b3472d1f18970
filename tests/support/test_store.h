// A fresh local store in a private folder, for tests of the store's functions.
#pragma once

#include "storage/sqlite.h"
#include "test_env.h"

#include <memory>
#include <string>

namespace tarnwell::testing {

class TestStore {
 public:
  TestStore();  // a failure to open is reported as a test failure
  Database& db() { return *db_; }
  const std::shared_ptr<Database>& shared() const { return db_; }
  const TempDir& dir() const { return dir_; }
  std::string path() const { return dir_.file("tarnwell.db"); }
  // Raw SQL for rows and triggers the store's own functions would never write.
  void exec(const std::string& sql);

 private:
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

}  // namespace tarnwell::testing
