/*
 * Keeps the application settings as one JSON document in the database and as a shared copy in
 * memory. Loading is lenient and falls back to defaults, while saving expects settings that
 * validate_settings has already accepted. An update validates first, then takes the writer lock,
 * stores the document and publishes it. The path helpers return plain validation errors, and
 * about() adds the key of the setting concerned.
 */
#include "commands/settings.h"

#include "services/dump/cli_tools.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/unicode.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace tarnwell {

namespace {

AppError invalid(std::string message) {
  return app_error_from_string(ErrorKind::validation, std::move(message));
}

// Changes the path in place: "  /opt/x " becomes "/opt/x", and a path of blanks alone becomes
// unset, which the later checks accept as not configured.
void trim_path(std::optional<std::string>& path) {
  if (!path) return;
  std::string trimmed = trim_whitespace(*path);
  if (trimmed.empty()) {
    path.reset();
  } else {
    *path = std::move(trimmed);
  }
}

// The search for a NUL is needed because c_str() ends at the first one: "/tmp", a NUL and "x"
// would otherwise be checked as "/tmp". stat follows symbolic links, so a link to a folder counts;
// any stat failure reads as no folder.
bool is_existing_directory(const std::string& path) {
  struct stat info {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 &&
         S_ISDIR(info.st_mode);
}

// An unset path passes. The empty test must come before front(), which is undefined on an empty
// string. "bin/mysql" and "~/bin" are both refused, as nothing expands the tilde.
Status check_absolute(const std::optional<std::string>& path, std::string_view label) {
  if (path && (path->empty() || path->front() != '/')) {
    return invalid(fmt::format("The {} must be an absolute path", label));
  }
  return ok_status();
}

// A folder that every later use would refuse is not saved: `use` is that use's check, and its
// refusal keeps the use's message.
Status check_folder(const std::optional<std::string>& path, std::string_view label,
                    Status (*use)(const std::string&)) {
  // Must come before the stat call, which would resolve a relative path against the process's
  // working directory.
  TW_CHECK(check_absolute(path, label));
  if (!path) return ok_status();
  if (!is_existing_directory(*path)) {
    return invalid(fmt::format("The {} does not exist: {}", label, *path));
  }
  // Only the message is carried over: the kind becomes validation, and any details or data of the
  // inner error are dropped.
  if (auto usable = use(*path); !usable) return invalid(usable.error().message);
  return ok_status();
}

// A refusal names the setting it is about (its key in the settings document), so the settings
// page can take the user to that field.
AppError with_field(AppError error, std::string_view key) {
  return with_error_data(std::move(error), nlohmann::ordered_json{{"field", key}});
}

// Takes a Result of any value type, void included, and drops the value, so TW_CHECK can be used on
// every rule in the same way.
template <class T>
Status about(const Result<T>& checked, std::string_view key) {
  if (checked) return ok_status();
  return with_field(checked.error(), key);
}

Result<std::string> settings_document(const AppSettings& settings) {
  // dump() throws on text that is not valid UTF-8; the catch turns that into an error value, as
  // callers expect no exceptions.
  try {
    return settings_to_json(settings).dump();
  } catch (const nlohmann::json::exception& e) {
    return serialization_error(e.what());
  }
}

}  // namespace

Result<AppSettings> load_settings(Database& db) {
  auto connection = db.lock();
  TW_TRY(Statement stmt, prepare(connection, "SELECT value FROM settings WHERE key = 'app'"));
  TW_TRY(const bool row, stmt.step());
  if (!row) return AppSettings{};
  TW_TRY(const std::string text, stmt.text("value"));
  auto document = parse_json_strict(text);
  // Falling back does not touch the row: the unreadable text stays stored until the next save
  // replaces it.
  if (!document) return AppSettings{};
  return settings_from_json(*document).value_or(AppSettings{});
}

Status save_settings(Database& db, const AppSettings& settings) {
  // Serialized before the lock is taken, so a document that cannot be written leaves the old row
  // alone and never holds the connection.
  TW_TRY(const std::string text, settings_document(settings));
  auto connection = db.lock();
  TW_TRY(Statement stmt, prepare(connection,
                                 "INSERT INTO settings (key, value) VALUES ('app', ?1) "
                                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  TW_CHECK(stmt.bind(1, text));
  TW_CHECK(stmt.execute());
  return ok_status();
}

// Works on its own copy. Trimming comes first because the checks below expect no blank paths, and
// the first failing rule ends the run, so one error is reported at a time.
Result<AppSettings> validate_settings(AppSettings s) {
  trim_path(s.mysql_path);
  trim_path(s.mysqldump_path);
  trim_path(s.export_dir);
  trim_path(s.backup_dir);
  TW_CHECK(about(check_absolute(s.mysql_path, "mysql path"), "mysqlPath"));
  TW_CHECK(about(check_absolute(s.mysqldump_path, "mysqldump path"), "mysqldumpPath"));
  TW_CHECK(about(check_folder(s.export_dir, "export directory", check_export_dir), "exportDir"));
  TW_CHECK(about(check_folder(s.backup_dir, "backup directory", check_backup_dir), "backupDir"));
  if (s.ssh_timeout_secs == 0 || s.ssh_timeout_secs > 300) {
    return with_field(invalid("SSH timeout must be between 1 and 300 seconds"), "sshTimeoutSecs");
  }
  if (s.max_concurrent_operations == 0 || s.max_concurrent_operations > 8) {
    return with_field(invalid("Maximum concurrent operations must be between 1 and 8"),
                      "maxConcurrentOperations");
  }
  // Unlike the two limits above, zero is accepted here: 0 and 1440 pass, 1441 is refused.
  if (s.operation_timeout_minutes > 1440) {
    return with_field(invalid("Operation timeout must be at most 1440 minutes"),
                      "operationTimeoutMinutes");
  }
  // An unset tool path has nothing to validate. The tool checks run last, after the folder and
  // range rules have passed.
  if (s.mysql_path) {
    TW_CHECK(about(validate_tool_path(ToolKind::mysql, *s.mysql_path), "mysqlPath"));
  }
  if (s.mysqldump_path) {
    TW_CHECK(about(validate_tool_path(ToolKind::mysqldump, *s.mysqldump_path), "mysqldumpPath"));
  }
  return s;
}

AppSettings get_settings(const SharedSettings& shared) {
  return clone_settings(shared);
}

Result<AppSettings> update_settings(Database& db, SharedSettings& shared, AppSettings settings,
                                    const std::function<void()>& after_store) {
  // Done before the writer lock, so the file system checks of one update do not hold up another.
  TW_TRY(AppSettings saved, validate_settings(std::move(settings)));
  // One writer at a time from store to publish, so two updates cannot leave the stored and the
  // published settings different. The store mutex and the settings lock are never held
  // together: save_settings releases the store before publish takes the write lock.
  std::lock_guard writer(shared.update_lock());
  TW_CHECK(save_settings(db, saved));
  if (after_store) after_store();
  shared.publish(saved);
  return saved;
}

}  // namespace tarnwell
