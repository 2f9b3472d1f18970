/*
 * Builds the JSON forms of the inspection records and the texts that name a server product. Small
 * converters do the parts, and the source and destination converters nest their results, so a
 * change to the server or inventory form shows in both. Keys come out in the order of assignment.
 * The converters copy what the records hold and compute no totals, so counts must be right before
 * they are called.
 */
#include "models/inspection.h"

#include "util/json.h"

#include <cctype>

namespace tarnwell {

namespace {

using nlohmann::ordered_json;

// Starting from an explicit array makes an empty list come out as [] and not as null.
ordered_json text_list(const std::vector<std::string>& texts) {
  ordered_json list = ordered_json::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

}  // namespace

// Any flavor other than mariadb reads as mysql, here and in the product name.
std::string_view server_flavor_text(ServerFlavor flavor) {
  return flavor == ServerFlavor::mariadb ? "mariadb" : "mysql";
}

std::string_view server_product_name(ServerFlavor flavor) {
  return flavor == ServerFlavor::mariadb ? "MariaDB" : "MySQL";
}

// Works on a copy of the version. With mariadb, "11.4.2-MariaDB" matches at index 6, loses eight
// characters and becomes "MariaDB 11.4.2"; with mysql, "8.0.36" is kept whole as "MySQL 8.0.36".
std::string server_label(ServerFlavor flavor, std::string_view version) {
  std::string text(version);
  if (flavor == ServerFlavor::mariadb) {
    constexpr std::string_view kName = "-mariadb";
    // The bound is written as a sum because the sizes are unsigned: subtracting from a version
    // shorter than eight characters would wrap round. Such a version skips the loop.
    for (std::size_t at = 0; at + kName.size() <= text.size(); ++at) {
      bool same = true;
      for (std::size_t i = 0; same && i < kName.size(); ++i) {
        // tolower is undefined for negative values other than EOF, hence the cast to unsigned
        // char. Only the version's side is lowered, so kName must stay in lower case.
        same = std::tolower(static_cast<unsigned char>(text[at + i])) == kName[i];
      }
      if (same) {
        // Erasing shifts the rest of the text, so the search ends here; a second occurrence would
        // stay.
        text.erase(at, kName.size());
        break;
      }
    }
  }
  return std::string(server_product_name(flavor)) + " " + text;
}

// Adds up six separate lists, so a procedure and a function of the same name count as two.
std::uint64_t ObjectInventory::object_count() const {
  return tables.size() + views.size() + procedures.size() + functions.size() + triggers.size() +
         events.size();
}

// The flavor goes out as its lower-case text, not as the product name. Optional settings are null
// when absent, which keeps an unknown port apart from a number.
ordered_json server_info_to_json(const ServerInfo& info) {
  ordered_json object = ordered_json::object();
  object["version"] = info.version;
  object["versionNumber"] = info.version_number;
  object["flavor"] = server_flavor_text(info.flavor);
  object["serverUuid"] = nullable(info.server_uuid);
  object["hostname"] = nullable(info.hostname);
  object["port"] = nullable(info.port);
  object["datadir"] = nullable(info.datadir);
  object["socket"] = nullable(info.socket);
  object["currentUser"] = info.current_user;
  object["lowerCaseTableNames"] = nullable(info.lower_case_table_names);
  object["eventScheduler"] = nullable(info.event_scheduler);
  return object;
}

// The counts are plain numbers, so zero is written as 0 and never as null.
ordered_json database_summary_to_json(const DatabaseSummary& summary) {
  ordered_json object = ordered_json::object();
  object["name"] = summary.name;
  object["tableCount"] = summary.table_count;
  object["sizeBytes"] = summary.size_bytes;
  return object;
}

// Procedures and functions stay apart here, while the source inspection gives one routineCount.
ordered_json object_inventory_to_json(const ObjectInventory& inventory) {
  ordered_json object = ordered_json::object();
  object["tables"] = text_list(inventory.tables);
  object["views"] = text_list(inventory.views);
  object["procedures"] = text_list(inventory.procedures);
  object["functions"] = text_list(inventory.functions);
  object["triggers"] = text_list(inventory.triggers);
  object["events"] = text_list(inventory.events);
  return object;
}

// Only the engine can be null; the sizes and the row count are always numbers.
ordered_json table_stats_to_json(const TableStats& stats) {
  ordered_json object = ordered_json::object();
  object["name"] = stats.name;
  object["engine"] = nullable(stats.engine);
  object["approxRows"] = stats.approx_rows;
  object["dataBytes"] = stats.data_bytes;
  object["indexBytes"] = stats.index_bytes;
  return object;
}

// The lists are written even when determined is false, so an empty missing list looks the same in
// both cases and has to be read together with that flag.
ordered_json privilege_report_to_json(const PrivilegeReport& report) {
  ordered_json object = ordered_json::object();
  object["determined"] = report.determined;
  object["effective"] = text_list(report.effective);
  object["missing"] = text_list(report.missing);
  object["schemaLevelVisibility"] = report.schema_level_visibility;
  object["canCreateDatabase"] = report.can_create_database;
  object["notes"] = text_list(report.notes);
  return object;
}

ordered_json locality_report_to_json(const LocalityReport& report) {
  ordered_json object = ordered_json::object();
  object["verifiedLocal"] = report.verified_local;
  object["summary"] = report.summary;
  ordered_json evidence = ordered_json::array();
  for (const auto& line : report.evidence) {
    ordered_json item = ordered_json::object();
    item["label"] = line.label;
    item["ok"] = line.ok;
    item["detail"] = line.detail;
    // The item is built anew on each pass, so it can be moved into the array, which keeps the
    // order of the evidence.
    evidence.push_back(std::move(item));
  }
  object["evidence"] = std::move(evidence);
  return object;
}

ordered_json source_inspection_to_json(const SourceInspection& inspection) {
  ordered_json object = ordered_json::object();
  object["profileId"] = inspection.profile_id;
  object["profileName"] = inspection.profile_name;
  // Writes into the object in place, so the position of this call fixes where the environment
  // appears among the keys.
  serialize_environment(object, inspection.environment);
  object["name"] = inspection.name;
  object["server"] = server_info_to_json(inspection.server);
  object["charset"] = inspection.charset;
  object["collation"] = inspection.collation;
  object["tableCount"] = inspection.table_count;
  object["viewCount"] = inspection.view_count;
  object["routineCount"] = inspection.routine_count;
  object["triggerCount"] = inspection.trigger_count;
  object["eventCount"] = inspection.event_count;
  object["approxSizeBytes"] = inspection.approx_size_bytes;
  object["approxRows"] = inspection.approx_rows;
  ordered_json tables = ordered_json::array();
  // These entries are objects with sizes and engine; the tables inside inventory below are bare
  // names.
  for (const auto& stats : inspection.tables) tables.push_back(table_stats_to_json(stats));
  object["tables"] = std::move(tables);
  object["nonTransactionalTables"] = text_list(inspection.non_transactional_tables);
  object["inventory"] = object_inventory_to_json(inspection.inventory);
  return object;
}

ordered_json destination_inspection_to_json(const DestinationInspection& inspection) {
  ordered_json object = ordered_json::object();
  object["profileId"] = inspection.profile_id;
  object["profileName"] = inspection.profile_name;
  serialize_environment(object, inspection.environment);
  object["endpoint"] = inspection.endpoint;
  object["database"] = inspection.database;
  object["server"] = server_info_to_json(inspection.server);
  object["exists"] = inspection.exists;
  object["inventory"] = object_inventory_to_json(inspection.inventory);
  // Taken from the record's own field and not from inventory.object_count(), so whoever fills the
  // record must keep the two in step.
  object["objectCount"] = inspection.object_count;
  object["locality"] = locality_report_to_json(inspection.locality);
  object["isRemote"] = inspection.is_remote;
  // A record whose mode was never set goes out as "blocked", the member's default.
  object["mode"] = destination_mode_text(inspection.mode);
  object["blockedReason"] = nullable(inspection.blocked_reason);
  object["privileges"] = privilege_report_to_json(inspection.privileges);
  return object;
}

}  // namespace tarnwell
