/*
 * Converts the user settings to and from JSON by walking a single table that pairs each key name
 * with a typed pointer to the member it fills. Because both directions use that table, names and
 * order cannot drift apart, and the pointer's type selects how a value is read or written. The
 * remaining functions replace or copy the settings shared between threads, under their lock.
 */
#include "models/settings.h"

#include "util/json.h"

#include <array>
#include <limits>
#include <variant>

namespace tarnwell {

namespace {

using nlohmann::json;

// Indexed by the enumerator's value, like Theme itself: "dark" is at 2. Both orders must change
// together.
constexpr std::array<std::string_view, 3> kThemes = {"system", "light", "dark"};

using Field = std::variant<Theme AppSettings::*, std::optional<std::string> AppSettings::*,
                           bool AppSettings::*, std::uint32_t AppSettings::*>;

struct Key {
  std::string_view name;
  Field field;
};

// The document's keys in their fixed order.
const std::array<Key, 14> kKeys = {{
    {"theme", &AppSettings::theme},
    {"mysqlPath", &AppSettings::mysql_path},
    {"mysqldumpPath", &AppSettings::mysqldump_path},
    {"exportDir", &AppSettings::export_dir},
    {"compressExports", &AppSettings::compress_exports},
    {"operationTimeoutMinutes", &AppSettings::operation_timeout_minutes},
    {"sshTimeoutSecs", &AppSettings::ssh_timeout_secs},
    {"maxConcurrentOperations", &AppSettings::max_concurrent_operations},
    {"autoCleanupTempFiles", &AppSettings::auto_cleanup_temp_files},
    {"historyRetentionDays", &AppSettings::history_retention_days},
    {"backupDir", &AppSettings::backup_dir},
    {"disableImportedEvents", &AppSettings::disable_imported_events},
    {"notificationsEnabled", &AppSettings::notifications_enabled},
    {"checkForUpdates", &AppSettings::check_for_updates},
}};

// Merges several lambdas into one callable for std::visit. The using declaration brings every
// base's operator() into one overload set; without it the call would be ambiguous.
template <class... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};
template <class... Fns>
Overloaded(Fns...) -> Overloaded<Fns...>;

// Each lambda handles one alternative of Field, and std::visit picks it by the pointer's type. A
// new alternative in Field won't compile until it gets a lambda here.
Status read_key(const json& value, Field field, AppSettings& s) {
  return std::visit(Overloaded{
                        [&](Theme AppSettings::*member) -> Status {
                          TW_TRY(const std::size_t index, json_read::read_variant(value, kThemes));
                          s.*member = static_cast<Theme>(index);
                          return ok_status();
                        },
                        [&](std::optional<std::string> AppSettings::*member) -> Status {
                          // Null clears the setting, overwriting whatever s held. This branch
                          // serves only the optional texts; the other types pass null on to their
                          // reader.
                          if (value.is_null()) {
                            (s.*member).reset();
                            return ok_status();
                          }
                          TW_TRY(s.*member, json_read::read_text(value));
                          return ok_status();
                        },
                        [&](bool AppSettings::*member) -> Status {
                          TW_TRY(s.*member, json_read::read_bool(value));
                          return ok_status();
                        },
                        [&](std::uint32_t AppSettings::*member) -> Status {
                          TW_TRY(const auto number,
                                 json_read::read_unsigned(
                                     value, std::numeric_limits<std::uint32_t>::max(), "u32"));
                          // Narrowing is sound only because the limit was given to read_unsigned
                          // first.
                          s.*member = static_cast<std::uint32_t>(number);
                          return ok_status();
                        },
                    },
                    field);
}

// The generic lambda covers bool and integer members, each keeping its own JSON type. Theme and
// optional text match their exact overloads, which win over the template, so the order of the
// lambdas doesn't matter. A new Field alternative would fall into the generic one.
nlohmann::ordered_json write_key(Field field, const AppSettings& s) {
  return std::visit(
      Overloaded{
          [&](Theme AppSettings::*member) -> nlohmann::ordered_json {
            return theme_text(s.*member);
          },
          [&](std::optional<std::string> AppSettings::*member) -> nlohmann::ordered_json {
            const auto& text = s.*member;
            return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
          },
          [&](auto member) -> nlohmann::ordered_json { return s.*member; },
      },
      field);
}

}  // namespace

// A value outside the table falls back to "system".
std::string_view theme_text(Theme theme) {
  const auto index = static_cast<std::size_t>(theme);
  return index < kThemes.size() ? kThemes[index] : kThemes[0];
}

nlohmann::ordered_json settings_to_json(const AppSettings& settings) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& key : kKeys) object[std::string(key.name)] = write_key(key.field, settings);
  return object;
}

// Starts from a default AppSettings and overwrites only the keys found: {"sshTimeoutSecs":5}
// changes that one setting and leaves maxConcurrentOperations at 2. Any bad value fails the whole
// read, so no half-filled settings are returned.
Result<AppSettings> settings_from_json(const json& value) {
  if (!value.is_object()) return json_read::invalid_type(value, "struct AppSettings");
  AppSettings settings;
  for (const auto& key : kKeys) {
    // A missing key keeps its default.
    if (const json* member = json_read::find(value, key.name)) {
      TW_CHECK(read_key(*member, key.field, settings));
    }
  }
  return settings;
}

// Does not take update_lock; a writer that also stores the settings must hold that across both
// steps.
void SharedSettings::publish(AppSettings settings) {
  std::unique_lock lock(mutex_);
  value_ = std::move(settings);
}

AppSettings clone_settings(const SharedSettings& shared) {
  // The lambda returns by value, so the copy is finished before read releases its lock.
  return shared.read([](const AppSettings& settings) { return settings; });
}

}  // namespace tarnwell
