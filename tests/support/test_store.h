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

// Copies the store file at `path` without its -wal and -shm files, as a user who backs up
// tarnwell.db alone would, and answers the integer that `sql` gives on that copy opened
// read-only; -1 (with a test failure) when the copy cannot be read.
std::int64_t query_main_file_alone(const std::string& path, const std::string& sql);

}  // namespace tarnwell::testing
