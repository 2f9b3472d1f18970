// What the inspector reads of a server and a schema, and the inspection records built from it,
// with their JSON forms (keys in field order, absent values as null).
#pragma once

#include "models/operation.h"
#include "models/profile.h"
#include "util/fd.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell {

enum class ServerFlavor { mysql, mariadb };

std::string_view server_flavor_text(ServerFlavor flavor);
// The product's name as people write it: "MariaDB" or "MySQL".
std::string_view server_product_name(ServerFlavor flavor);
// The product and its version, the product named once: MariaDB writes its name into the version
// ("10.11.19-MariaDB-0+deb12u1" is "MariaDB 10.11.19-0+deb12u1").
std::string server_label(ServerFlavor flavor, std::string_view version);

struct ServerInfo {
  std::string version;
  std::uint32_t version_number = 0;
  ServerFlavor flavor = ServerFlavor::mysql;
  std::optional<std::string> server_uuid;
  std::optional<std::string> hostname;
  std::optional<std::uint16_t> port;
  std::optional<std::string> datadir;
  std::optional<std::string> socket;
  std::string current_user;
  std::optional<std::uint32_t> lower_case_table_names;
  std::optional<std::string> event_scheduler;
};

struct DatabaseSummary {
  std::string name;
  std::uint64_t table_count = 0;
  std::uint64_t size_bytes = 0;
};

struct SchemaDefaults {
  std::string name;
  std::string charset;
  std::string collation;
};

// Each list sorted by the bytes of the names, without duplicates.
struct ObjectInventory {
  std::vector<std::string> tables;
  std::vector<std::string> views;
  std::vector<std::string> procedures;
  std::vector<std::string> functions;
  std::vector<std::string> triggers;
  std::vector<std::string> events;

  std::uint64_t object_count() const;
};

struct TableStats {
  std::string name;
  std::optional<std::string> engine;
  std::uint64_t approx_rows = 0;
  std::uint64_t data_bytes = 0;
  std::uint64_t index_bytes = 0;
  // As the catalogue reports them; what the plan reads for options the import refuses. Not part
  // of the JSON form.
  std::string create_options;
};

// How a stored program was made, where a destination or the import may refuse it.
struct StoredProgram {
  std::string kind;  // "procedure", "function", "package", "package body", "trigger" or "event"
  std::string name;
  std::string sql_mode;  // the sql_mode it was created under
  // A routine's declared characteristics (IS_DETERMINISTIC, SQL_DATA_ACCESS such as "NO SQL");
  // false and empty for triggers and events.
  bool deterministic = false;
  std::string data_access;
};

// An object of the source that the import policy refuses, and the policy's reason.
struct ImportRefusal {
  std::string kind;  // "table", "view" or a stored program's kind
  std::string name;
  std::string reason;
};

// What a server that writes a binary log asks of whoever creates stored functions and triggers.
struct BinaryLogRules {
  bool log_bin = false;                  // @@log_bin
  bool trust_function_creators = false;  // @@log_bin_trust_function_creators
  bool account_has_super = false;        // the session's account holds SUPER globally
};

struct PrivilegeReport {
  bool determined = false;
  std::vector<std::string> effective;
  std::vector<std::string> missing;
  bool schema_level_visibility = false;
  bool can_create_database = false;
  std::vector<std::string> notes;
};

struct LocalityEvidence {
  std::string label;
  bool ok = false;
  std::string detail;
};

struct LocalityReport {
  bool verified_local = false;
  std::string summary;
  std::vector<LocalityEvidence> evidence;
};

struct SourceInspection {
  std::string profile_id;
  std::string profile_name;
  Environment environment = Environment::local;
  std::string name;
  ServerInfo server;
  std::string charset;
  std::string collation;
  std::uint64_t table_count = 0;
  std::uint64_t view_count = 0;
  std::uint64_t routine_count = 0;
  std::uint64_t trigger_count = 0;
  std::uint64_t event_count = 0;
  std::uint64_t approx_size_bytes = 0;
  std::uint64_t approx_rows = 0;
  std::vector<TableStats> tables;
  std::vector<std::string> non_transactional_tables;
  ObjectInventory inventory;
  // The system-versioned tables, and those of them whose history is transaction-precise. Not
  // part of the JSON form: the plan's checks say what they mean for the clone.
  std::vector<std::string> versioned_tables;
  std::vector<std::string> transaction_precise_tables;
  // The sequences, which the inventory lists among the tables. Not part of the JSON form.
  std::vector<std::string> sequences;
  // The stored programs, and the objects that the import policy refuses. Not part of the JSON
  // form.
  std::vector<StoredProgram> programs;
  std::vector<ImportRefusal> import_refusals;
  // The name as its server folds it when it folds names (lower_case_table_names 1 or 2), else
  // the name. Not part of the JSON form.
  std::string folded_name;
};

struct DestinationInspection {
  std::string profile_id;
  std::string profile_name;
  Environment environment = Environment::local;
  std::string endpoint;
  std::string database;
  ServerInfo server;
  bool exists = false;
  ObjectInventory inventory;
  std::uint64_t object_count = 0;
  LocalityReport locality;
  bool is_remote = true;
  DestinationMode mode = DestinationMode::blocked;
  std::optional<std::string> blocked_reason;
  PrivilegeReport privileges;
  // Why the account cannot insert history rows with their row times here; absent when it can.
  // Not part of the JSON form.
  std::optional<std::string> history_insert_refusal;
  // As for the source: what a backup before a replacement must carry. Not part of the JSON form.
  std::vector<std::string> versioned_tables;
  std::vector<std::string> transaction_precise_tables;
  // Absent when the server's settings could not be read. Not part of the JSON form.
  std::optional<BinaryLogRules> binary_log;
  // Read while inspecting, so the run's packet check needs no connection of its own. Not part
  // of the JSON form.
  std::optional<std::uint64_t> max_allowed_packet;
  // On a server that folds names (lower_case_table_names 1 or 2): the database and the source's
  // tables and views, each with its name as the server folds it. Not part of the JSON form.
  std::map<std::string, std::string> folded_names;
  // The socket file the inspection's session connected to, for a profile with a socket path
  // that could be opened. Not part of the JSON form.
  std::optional<FileIdentity> socket_file;
};

nlohmann::ordered_json server_info_to_json(const ServerInfo& info);
nlohmann::ordered_json database_summary_to_json(const DatabaseSummary& summary);
nlohmann::ordered_json object_inventory_to_json(const ObjectInventory& inventory);
nlohmann::ordered_json table_stats_to_json(const TableStats& stats);
nlohmann::ordered_json privilege_report_to_json(const PrivilegeReport& report);
nlohmann::ordered_json locality_report_to_json(const LocalityReport& report);
nlohmann::ordered_json source_inspection_to_json(const SourceInspection& inspection);
nlohmann::ordered_json destination_inspection_to_json(const DestinationInspection& inspection);

}  // namespace tarnwell
