// The user settings: one camelCase JSON document, held in memory behind a reader-writer lock.
#pragma once

#include "error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tarnwell {

enum class Theme { system, light, dark };

std::string_view theme_text(Theme theme);

struct AppSettings {
  Theme theme = Theme::system;
  std::optional<std::string> mysql_path;
  std::optional<std::string> mysqldump_path;
  std::optional<std::string> export_dir;
  bool compress_exports = true;
  std::uint32_t operation_timeout_minutes = 0;  // 0: no limit
  std::uint32_t ssh_timeout_secs = 20;
  std::uint32_t max_concurrent_operations = 2;
  bool auto_cleanup_temp_files = true;
  std::uint32_t history_retention_days = 90;  // 0 keeps everything
  std::optional<std::string> backup_dir;
  bool disable_imported_events = true;
  bool notifications_enabled = true;
  bool check_for_updates = true;

  bool operator==(const AppSettings&) const = default;
};

// The fourteen keys in their fixed order; an unset path is null.
nlohmann::ordered_json settings_to_json(const AppSettings& settings);
// Key by key: unknown keys are ignored, a missing key takes its default, a present key must
// have its exact type. A failure is json_read_error of the reader's text.
Result<AppSettings> settings_from_json(const nlohmann::json& value);

// The shared settings. Readers copy under the read lock; publish swaps under the write lock.
// update_lock serialises the writers across store-then-publish, so the stored and the
// published settings cannot diverge; it is never taken by readers.
class SharedSettings {
 public:
  explicit SharedSettings(AppSettings initial) : value_(std::move(initial)) {}

  void publish(AppSettings settings);
  // Runs fn on the current settings under the read lock (for reading one value).
  template <class Fn>
  auto read(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    return fn(static_cast<const AppSettings&>(value_));
  }
  std::mutex& update_lock() { return update_mutex_; }

 private:
  mutable std::shared_mutex mutex_;
  AppSettings value_;
  std::mutex update_mutex_;
};

// An independent copy of the current settings, taken under the read lock.
AppSettings clone_settings(const SharedSettings& shared);

}  // namespace tarnwell
