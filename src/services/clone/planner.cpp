/*
 * Inspects the source and the destination, gathers one list of checks and decides from it whether
 * the clone may go ahead. plan_clone drives this: source side first, then destination side, then
 * the checks that need both, then the verdict once the connections are released. A server problem
 * becomes a failed check and not an error, so that one plan can report several problems. Errors
 * are returned only for bad names, profiles that do not load and ids that cannot be made. A plan
 * that can proceed is stored with the identities and the fingerprint it was based on.
 */
#include "services/clone/planner.h"

#include "models/database_name.h"
#include "models/settings.h"
#include "services/clone/clone_engine.h"
#include "services/clone/clone_inspection.h"
#include "services/clone/dump_fidelity.h"
#include "services/clone/plan_definition_checks.h"
#include "services/clone/plan_guards.h"
#include "services/clone/rechecks.h"
#include "services/clone/source_definitions.h"
#include "services/clone/versioned_history.h"
#include "services/dump/cli_tools.h"
#include "services/mysql/connection_manager.h"
#include "storage/profiles.h"
#include "util/format.h"
#include "util/paths.h"
#include "util/sha256.h"

#include <date/date.h>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace tarnwell {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// The details start empty; callers that have some add them to the returned check.
ValidationCheck check(std::string id, std::string label, CheckStatus status, std::string message,
                      bool mandatory) {
  return ValidationCheck{std::move(id), std::move(label), status, std::move(message), {},
                         mandatory};
}

// Chooses the id under which open_side reports a failure: tunnel, login and host key problems go
// to the SSH check, all other kinds to the connection check.
bool is_ssh_kind(ErrorKind kind) {
  return kind == ErrorKind::ssh_connection || kind == ErrorKind::ssh_auth ||
         kind == ErrorKind::ssh_unknown_host_key || kind == ErrorKind::ssh_host_key_mismatch;
}

ValidationCheck cli_tools_check(const CliToolsReport& report) {
  // Only mysqldump decides the result. A tool that was found passes even when its version or path
  // is unknown, and that part of the message is then blank.
  const ToolStatus& dump = report.mysqldump;
  if (dump.found) {
    return check(
        "cli_tools", "MySQL CLI tools", CheckStatus::passed,
        fmt::format("mysqldump {} at {}", dump.version.value_or(""), dump.path.value_or("")), true);
  }
  auto failed = check("cli_tools", "MySQL CLI tools", CheckStatus::failed,
                      dump.error.value_or("mysqldump not found"), true);
  failed.details.push_back(report.install_hint);
  return failed;
}

// Opens one side's endpoint into `into`; a check when the open failed or went through a tunnel.
void open_side(const CloneEngine& engine, const ConnectionProfile& profile,
               std::uint32_t ssh_timeout_secs, const char* ssh_id, const char* connect_id,
               const char* tunnel_label, const char* failed_label,
               std::optional<ProfileEndpoint>& into, std::vector<ValidationCheck>& checks) {
  // On failure `into` stays empty, which is how both callers know that there is nothing to
  // inspect.
  auto endpoint = engine.connections->open_endpoint(profile, ssh_timeout_secs);
  if (!endpoint) {
    const AppError& error = endpoint.error();
    checks.push_back(check(is_ssh_kind(error.kind) ? ssh_id : connect_id, failed_label,
                           CheckStatus::failed, error.message, true));
    return;
  }
  // A direct connection that opens adds no check here. Its connection check is written by the
  // caller after the inspection, when the server has answered.
  if (endpoint->tunnel) {
    checks.push_back(check(ssh_id, tunnel_label, CheckStatus::passed, "Tunnel established", true));
  }
  // The tunnel test has to come before this move. The waits are then set on the target the caller
  // now holds, because the local endpoint has been moved from.
  into = std::move(*endpoint);
  bound_session_waits(into->target);
}

constexpr std::string_view kReadConfirmed =
    "Read access confirmed. The source is only ever read (consistent snapshot via "
    "--single-transaction).";

// Reads the first table, and the account's grants: an export that would lack hidden triggers or
// events is refused here, before anyone confirms anything. On the same session, the foreign keys
// that reach out of the source into `outside_keys` (left empty when they cannot be read: the
// import policy still refuses them).
ValidationCheck source_readable_check(const ProfileEndpoint& endpoint,
                                      const SourceInspection& source,
                                      std::string_view destination_database,
                                      std::vector<OutsideForeignKey>& outside_keys) {
  auto readable = [](CheckStatus status, std::string message) {
    return check("source_readable", "Source is readable", status, std::move(message), true);
  };
  auto session = connect_endpoint(endpoint, source.name);
  if (!session) return readable(CheckStatus::failed, session.error().message);
  // Holds the first failure. Each later step runs only while this is still ok, so the message
  // names the earliest problem, and the session is closed at one place whichever step failed.
  Status read = ok_status();
  if (!source.inventory.tables.empty()) {
    // LIMIT 0 fetches no rows but still needs the right to read the table. A source without tables
    // skips the probe and goes on to the grants.
    auto probe = session->query(
        fmt::format("SELECT * FROM {} LIMIT 0", quote_identifier(source.inventory.tables[0])));
    if (!probe) read = std::move(probe).error();
  }
  if (read) read = check_source_grants(*session, source);
  if (read) {
    auto keys = outside_foreign_keys(*session, source, destination_database);
    if (keys) outside_keys = std::move(*keys);
  }
  disconnect_mysql(*session);
  if (!read) return readable(CheckStatus::failed, read.error().message);
  return readable(CheckStatus::passed, std::string(kReadConfirmed));
}

// Rules 2 to 6.
std::optional<SourceInspection> inspect_source_side(
    const CloneEngine& engine, const ConnectionProfile& profile, const CloneRequest& request,
    std::uint32_t ssh_timeout_secs, std::optional<ProfileEndpoint>& endpoint,
    std::optional<SourceReading>& reading, std::vector<ValidationCheck>& checks) {
  // Until the inspection has succeeded, each exit returns empty and leaves `reading` unset.
  // plan_clone tests both before it runs a check that needs the definitions.
  open_side(engine, profile, ssh_timeout_secs, "ssh_source", "source_connect", "Source SSH tunnel",
            "Source connection", endpoint, checks);
  if (!endpoint) return std::nullopt;
  auto inspection = inspect_source(*endpoint, request.source_database);
  if (!inspection) {
    const AppError& error = inspection.error();
    // These kinds mean that the server was not reached or refused the login, so nothing is said
    // about the database. Other errors are taken to come from a server that did answer: the
    // connection passes and the database check fails with the error's message.
    if (error.kind == ErrorKind::mysql_connection || error.kind == ErrorKind::mysql_auth ||
        error.kind == ErrorKind::ssh_connection) {
      checks.push_back(
          check("source_connect", "Source connection", CheckStatus::failed, error.message, true));
      return std::nullopt;
    }
    checks.push_back(check("source_connect", "Source connection", CheckStatus::passed,
                           endpoint_text(profile), true));
    checks.push_back(
        check("source_exists", "Source database exists", CheckStatus::failed, error.message, true));
    return std::nullopt;
  }
  checks.push_back(
      check("source_connect", "Source connection", CheckStatus::passed,
            fmt::format("{} ({} {})", endpoint_text(profile),
                        server_product_name(inspection->server.flavor), inspection->server.version),
            true));
  checks.push_back(check("source_exists", "Source database exists", CheckStatus::passed,
                         fmt::format("{}: {}, {}, {}", quote_identifier(inspection->name),
                                     counted(inspection->table_count, "table", "tables"),
                                     counted(inspection->view_count, "view", "views"),
                                     counted(inspection->routine_count, "routine", "routines")),
                         true));
  // Filled by the readable check just below, so that call has to come before the test for keys
  // that reach outside.
  std::vector<OutsideForeignKey> outside_keys;
  checks.push_back(
      source_readable_check(*endpoint, *inspection, request.destination_database, outside_keys));
  // --single-transaction gives a consistent view of transactional tables only. The check is a
  // warning and not mandatory, so such a source can still be cloned.
  if (!inspection->non_transactional_tables.empty()) {
    auto consistency = check(
        "source_consistency", "Consistent snapshot", CheckStatus::warning,
        "Some tables are not InnoDB; they cannot be exported as part of a consistent snapshot.",
        false);
    consistency.details = inspection->non_transactional_tables;
    checks.push_back(std::move(consistency));
  }
  if (!outside_keys.empty()) {
    // The message describes the first key only; the details list them all, this one included.
    const OutsideForeignKey& first = outside_keys.front();
    auto keys = check("source_foreign_keys", "Foreign keys", CheckStatus::failed,
                      fmt::format("The foreign key {} of table {} references schema {}, "
                                  "outside the destination. Drop or move it before cloning.",
                                  quote_identifier(first.constraint), quote_identifier(first.table),
                                  quote_identifier(first.referenced_schema)),
                      true);
    for (const auto& key : outside_keys) {
      keys.details.push_back(fmt::format(
          "{}.{} references {}.{}", quote_identifier(key.table), quote_identifier(key.constraint),
          quote_identifier(key.referenced_schema), quote_identifier(key.referenced_table)));
    }
    checks.push_back(std::move(keys));
  }
  if (auto sequences = sequences_check(*inspection)) checks.push_back(std::move(*sequences));
  // One session and one reading of the definitions serve these checks, the fidelity checks and
  // the import preview.
  reading = open_source_reading(*endpoint, *inspection);
  // The reading is still open when this function returns. plan_clone goes on using it for the
  // fidelity checks and the import preview, and closes it afterwards.
  for (auto& definition : definition_checks(*reading, *inspection)) {
    checks.push_back(std::move(definition));
  }
  return std::move(*inspection);
}

// Rules 7 and 8.
std::optional<DestinationInspection> inspect_destination_side(
    const CloneEngine& engine, const ConnectionProfile& profile, const CloneRequest& request,
    std::uint32_t ssh_timeout_secs, const std::optional<SourceInspection>& source,
    std::optional<ProfileEndpoint>& endpoint, std::vector<ValidationCheck>& checks) {
  open_side(engine, profile, ssh_timeout_secs, "ssh_dest", "dest_connect", "Destination SSH tunnel",
            "Destination connection", endpoint, checks);
  if (!endpoint) return std::nullopt;
  // Runs without a source too, with a null inventory, so that a plan whose source failed still
  // reports what is wrong with the destination.
  auto inspection = inspect_destination(*endpoint, request.destination_database,
                                        source ? &source->inventory : nullptr);
  // Unlike on the source side, an inspection error of any kind fails the connection check. A
  // database that does not exist yet is no error here: it appears as the mode create_new.
  if (!inspection) {
    checks.push_back(check("dest_connect", "Destination connection", CheckStatus::failed,
                           inspection.error().message, true));
    return std::nullopt;
  }
  checks.push_back(
      check("dest_connect", "Destination connection", CheckStatus::passed,
            fmt::format("{} ({} {})", endpoint_text(profile),
                        server_product_name(inspection->server.flavor), inspection->server.version),
            true));
  return std::move(*inspection);
}

ValidationCheck not_identical_check(const SourceInspection& source,
                                    const DestinationInspection& destination) {
  auto distinct = check_distinct_databases(source, destination);
  if (!distinct) {
    return check("not_identical", "Source and destination differ", CheckStatus::failed,
                 distinct.error().message, true);
  }
  // Affects only the wording. check_distinct_databases has already ruled out the same database, so
  // equal keys here mean two databases on one server.
  bool same_server = server_identity_key(source.server) == server_identity_key(destination.server);
  return check("not_identical", "Source and destination differ", CheckStatus::passed,
               same_server ? "Same server, different database" : "Different servers", true);
}

ValidationCheck dest_safety_check(const DestinationInspection& destination) {
  ValidationCheck safety =
      check("dest_safety", "Destination safety", CheckStatus::passed, "", true);
  // Of the four modes only blocked fails, and as the check is mandatory that stops the plan.
  // replace_local stays a warning, because plan_clone asks for a separate confirmation and issues
  // a token for it.
  switch (destination.mode) {
    case DestinationMode::create_new:
      safety.message = fmt::format("{} does not exist and will be created",
                                   quote_identifier(destination.database));
      break;
    case DestinationMode::import_into_empty:
      safety.message =
          fmt::format("{} exists and is completely empty", quote_identifier(destination.database));
      break;
    case DestinationMode::replace_local:
      safety.status = CheckStatus::warning;
      safety.message = fmt::format(
          "Verified local database {} contains {} that will be PERMANENTLY DELETED "
          "after explicit confirmation",
          quote_identifier(destination.database),
          counted(destination.object_count, "object", "objects"));
      break;
    case DestinationMode::blocked:
      safety.status = CheckStatus::failed;
      safety.message = destination.blocked_reason.value_or("Destination is not eligible");
      break;
  }
  // Filled whatever the mode, so a blocked destination also shows what it holds.
  safety.details = summarize_objects(destination.inventory, 50);
  return safety;
}

ValidationCheck dest_locality_check(const LocalityReport& locality) {
  // A destination that is not verified as local is marked skipped and not failed, since being
  // remote does not by itself rule out a clone. The details show how each piece of evidence turned
  // out.
  auto result = check("dest_locality", "Destination locality",
                      locality.verified_local ? CheckStatus::passed : CheckStatus::skipped,
                      locality.summary, false);
  for (const auto& item : locality.evidence) {
    result.details.push_back(
        fmt::format("{} {} \u2014 {}", item.ok ? "\u2713" : "\u2717", item.label, item.detail));
  }
  return result;
}

ValidationCheck dest_privileges_check(const DestinationInspection& destination) {
  const PrivilegeReport& report = destination.privileges;
  auto result = check("dest_privileges", "Destination permissions", CheckStatus::passed,
                      "All required privileges are present", true);
  // Tested first, because the list of missing privileges is used only when the report is
  // determined. The warning does not block the plan even though the check is mandatory: only a
  // failed status does.
  if (!report.determined) {
    result.status = CheckStatus::warning;
    result.message =
        "Could not determine the account's privileges; the import will fail safely if one is "
        "missing.";
  } else if (!report.missing.empty()) {
    result.status = CheckStatus::failed;
    result.message =
        fmt::format("Missing privileges on {}: {}", quote_identifier(destination.database),
                    fmt::join(report.missing, ", "));
  }
  result.details = report.notes;
  return result;
}

ValidationCheck events_check(std::uint64_t event_count, bool destination_remote,
                             bool disable_imported_events) {
  // Either reason alone is enough to disable the events. They keep their status only when the
  // destination is not remote and the setting is off.
  if (destination_remote || disable_imported_events) {
    return check("events", "Scheduled events", CheckStatus::warning,
                 fmt::format("{} created DISABLED on the destination so {} cannot run "
                             "unexpectedly",
                             counted(event_count, "event will be", "events will be"),
                             event_count == 1 ? "it" : "they"),
                 false);
  }
  return check("events", "Scheduled events", CheckStatus::passed,
               fmt::format("{} imported with {} original status",
                           counted(event_count, "event will be", "events will be"),
                           event_count == 1 ? "its" : "their"),
               false);
}

ValidationCheck concurrency_check(CloneEngine& engine, const std::string& key) {
  bool taken = false;
  {
    // The lock covers only this scan, and no claim is taken. The answer holds for the moment of
    // validation and reserves nothing for the later run.
    std::lock_guard lock(engine.running.mutex);
    for (const auto& [_, running] : engine.running.operations) {
      if (running.claim_key == key) taken = true;
    }
  }
  if (taken) {
    return check("concurrency", "No conflicting clone", CheckStatus::failed,
                 "Another clone is currently writing to this destination", true);
  }
  return check("concurrency", "No conflicting clone", CheckStatus::passed,
               "No other clone targets this destination", true);
}

}  // namespace

ValidationCheck version_compat_check(const SourceInspection& source,
                                     const DestinationInspection& destination) {
  const ServerInfo& from = source.server;
  const ServerInfo& to = destination.server;
  auto result = check("version_compat", "Version compatibility", CheckStatus::passed, "", false);
  // The flavour is compared before the numbers because MySQL and MariaDB number their releases
  // independently, so older and newer mean nothing between them.
  if (from.flavor != to.flavor) {
    result.status = CheckStatus::warning;
    result.message = fmt::format(
        "Cloning between different server flavors ({} → {}); some features or collations may "
        "not be supported",
        from.version, to.version);
  } else if (to.version_number / 100 < from.version_number / 100) {
    // Dividing by 100 drops the patch level. 80036 and 80011 both give 800, so an older patch
    // release passes, while 50744 gives 507 and gets the warning for a source at 800.
    result.status = CheckStatus::warning;
    result.message = fmt::format(
        "The destination ({}) is older than the source ({}); newer syntax or collations may fail "
        "to import",
        to.version, from.version);
  } else {
    result.message = fmt::format("{} → {}", from.version, to.version);
  }
  // Comes last so that it can turn a passed result into a warning; it adds a detail and keeps the
  // message. MariaDB is tested by flavour because its numbers, such as 101100 for 10.11, are above
  // 80000.
  if (source.collation.find("0900") != std::string::npos &&
      (to.version_number < 80000 || to.flavor == ServerFlavor::mariadb)) {
    result.status = CheckStatus::warning;
    result.details.push_back(fmt::format(
        "Source collation {} is not available on MySQL < 8.0 or MariaDB.", source.collation));
  }
  return result;
}

std::uint64_t space_needed(std::uint64_t approx_size_bytes, bool compress_exports,
                           DestinationMode mode, bool backup_destination) {
  // An approximate size of 100,000,000 bytes counts as 40,000,000 when compressed. With 64 MiB of
  // room (67,108,864) the result is 107,108,864. Uncompressed, the same source counts as
  // 120,000,000 before the room is added.
  double product = static_cast<double>(approx_size_bytes) * (compress_exports ? 0.4 : 1.2);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 2^64 as a double: every product below it converts exactly after truncation.
  std::uint64_t needed =
      product >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(std::trunc(product));
  // The larger room applies only when an existing database is replaced and a backup of it was
  // requested. A backup request in the other modes changes nothing.
  std::uint64_t room =
      (mode == DestinationMode::replace_local && backup_destination) ? 128 * kMiB : 64 * kMiB;
  // Compared before adding, because an unsigned sum past the maximum would wrap to a small number
  // and let almost any disk pass.
  return needed > kMax - room ? kMax : needed + room;
}

ValidationCheck disk_space_check(const DiskSpaceInputs& inputs) {
  // An unknown amount of free space gives a warning that is not mandatory, so a failed query does
  // not stop the clone. The same check is mandatory once the amount is known.
  if (!inputs.free_bytes) {
    return check(
        "disk_space", "Disk space", CheckStatus::warning,
        fmt::format("Could not determine free space: {}", inputs.free_bytes.error().message),
        false);
  }
  std::uint64_t needed = space_needed(inputs.approx_size_bytes, inputs.compress_exports,
                                      inputs.mode, inputs.backup_destination);
  std::uint64_t free = *inputs.free_bytes;
  // Exactly the needed amount is enough.
  if (free < needed) {
    return check("disk_space", "Disk space", CheckStatus::failed,
                 fmt::format("Only {} available in {}, about {} needed", format_size(free),
                             inputs.folder.string(), format_size(needed)),
                 true);
  }
  return check("disk_space", "Disk space", CheckStatus::passed,
               fmt::format("{} available, about {} needed", format_size(free), format_size(needed)),
               true);
}

std::string format_expiry(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  // Rounds down and not towards zero, so the remainder below is never negative, even for an
  // instant before 1970.
  auto seconds = floor<std::chrono::seconds>(instant);
  auto nanos = duration_cast<nanoseconds>(instant - seconds).count();
  std::string text = date::format("%FT%T", seconds);
  if (nanos % 1'000'000'000 != 0) {
    std::string digits = fmt::format("{:09}", nanos);
    // Keeps the shortest of 3, 6 or 9 digits that loses nothing: 120,000,000 ns gives ".120",
    // 120,500,000 gives ".120500" and 1 gives ".000000001". The padding to nine digits is what
    // makes cutting from the left correct. A whole second gets no fraction at all.
    std::size_t keep = nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
    text += "." + digits.substr(0, keep);
  }
  // The system clock counts in UTC, so the offset can be fixed text.
  return text + "+00:00";
}

Result<ClonePlan> plan_clone(CloneEngine& engine, const CloneRequest& request) {
  // Names and profiles are settled before any connection is opened. A failure here returns an
  // error and no plan, as there is nothing yet to inspect.
  TW_CHECK(validate_database_name(request.source_database));
  TW_CHECK(validate_database_name(request.destination_database));
  TW_TRY(auto source_profile, load_profile(*engine.db, request.source_profile_id));
  TW_TRY(auto destination_profile, load_profile(*engine.db, request.destination_profile_id));

  // This one copy serves tool detection and the event, folder and disk checks, so a change of
  // settings during a slow inspection cannot mix old and new values among them.
  const AppSettings settings = clone_settings(*engine.settings);
  ClonePlan plan;
  TW_TRY(plan.plan_id, engine.new_id());
  plan.request = request;
  const std::uint32_t ssh_timeout_secs =
      engine.settings->read([](const AppSettings& current) { return current.ssh_timeout_secs; });

  // Kept beyond its own check, because the dump's capabilities later decide whether row history is
  // carried.
  const CliToolsReport tools = detect_tools(settings);
  plan.checks.push_back(cli_tools_check(tools));
  // Both endpoints (and their tunnels) stay open until the last check, then are released.
  std::optional<ProfileEndpoint> source_endpoint;
  std::optional<ProfileEndpoint> destination_endpoint;
  std::optional<SourceReading> source_reading;
  plan.source = inspect_source_side(engine, source_profile, request, ssh_timeout_secs,
                                    source_endpoint, source_reading, plan.checks);
  plan.destination =
      inspect_destination_side(engine, destination_profile, request, ssh_timeout_secs, plan.source,
                               destination_endpoint, plan.checks);
  // These checks need only the source. When the destination could not be inspected, history_copied
  // is false and they still run.
  if (plan.source && source_reading) {
    // The history's values are counted only where the export will carry it.
    const bool history_copied =
        plan.destination &&
        !history_left_behind(*plan.source, *plan.destination, tools.dump_capabilities);
    for (auto& fidelity : dump_fidelity_checks(*source_reading, *plan.source, history_copied)) {
      plan.checks.push_back(std::move(fidelity));
    }
  }

  std::string destination_identity;
  std::string destination_fingerprint;
  std::optional<ValidationCheck> unread_definitions;
  if (plan.source && plan.destination && source_reading) {
    // Has to come before the reading is closed and before import_policy_check, which reports the
    // refusals written into plan.source here. The returned check is set aside and added further
    // down, next to the other checks that need both sides.
    unread_definitions =
        read_import_refusals(source_reading->definitions, request, settings.disable_imported_events,
                             *plan.source, *plan.destination);
  }
  // Done whenever the reading was opened, even if the destination failed, and before the source
  // endpoint and its tunnel are released.
  if (source_reading) close_source_reading(*source_reading);
  if (plan.source && plan.destination) {
    const SourceInspection& source = *plan.source;
    const DestinationInspection& destination = *plan.destination;
    // Declared outside this block because the token and the stored plan need both values later.
    // The fingerprint describes the destination's objects as this inspection found them.
    destination_identity = server_identity_key(destination.server);
    destination_fingerprint = database_fingerprint(destination.inventory);
    plan.checks.push_back(not_identical_check(source, destination));
    plan.checks.push_back(dest_safety_check(destination));
    plan.checks.push_back(dest_locality_check(destination.locality));
    plan.checks.push_back(dest_privileges_check(destination));
    plan.checks.push_back(version_compat_check(source, destination));
    if (unread_definitions) plan.checks.push_back(std::move(*unread_definitions));
    if (auto refused = import_policy_check(source)) plan.checks.push_back(std::move(*refused));
    if (auto binary_log = binary_log_check(source, destination)) {
      plan.checks.push_back(std::move(*binary_log));
    }
    for (auto& letter_case : letter_case_checks(source, destination)) {
      plan.checks.push_back(std::move(letter_case));
    }
    // Asks the same question as before the fidelity checks, this time for the reason, which the
    // check reports.
    if (auto reason = history_left_behind(source, destination, tools.dump_capabilities)) {
      plan.checks.push_back(versioned_history_check(source, *reason));
    }
    if (auto warning = backup_history_check(request, destination, tools.dump_capabilities)) {
      plan.checks.push_back(std::move(*warning));
    }
    if (source.event_count > 0) {
      plan.checks.push_back(events_check(source.event_count, destination.is_remote,
                                         settings.disable_imported_events));
    }
    if (auto root = work_root_check(settings.export_dir)) plan.checks.push_back(std::move(*root));
    DiskSpaceInputs disk;
    disk.approx_size_bytes = source.approx_size_bytes;
    disk.compress_exports = settings.compress_exports;
    disk.mode = destination.mode;
    disk.backup_destination = request.backup_destination;
    // The working folder may not exist yet, and free space can only be asked of a folder that
    // does.
    disk.folder = nearest_existing_folder(work_dir_path(settings.export_dir));
    disk.free_bytes = engine.free_space(disk.folder);
    plan.checks.push_back(disk_space_check(disk));
    // The database name is folded as the destination folds it, so on a server that ignores letter
    // case `Shop` and `shop` lead to the same claim.
    plan.checks.push_back(concurrency_check(
        engine, destination_claim_key(destination_identity,
                                      folded_name(destination, destination.database))));
  }
  source_endpoint.reset();
  destination_endpoint.reset();

  // Only a mandatory check that failed blocks the plan. Warnings and skipped checks do not, and
  // neither does a failed check that is not mandatory.
  bool mandatory_failed = false;
  for (const auto& item : plan.checks) {
    if (item.mandatory && item.status == CheckStatus::failed) mandatory_failed = true;
  }
  // Without an inspected destination the plan takes the cautious values: blocked here, and remote
  // below.
  plan.destination_mode = plan.destination ? plan.destination->mode : DestinationMode::blocked;
  // The inspections and the mode are tested beside the list of checks, so a plan lacking one side
  // cannot proceed whatever its checks say. The code below relies on this when it dereferences
  // plan.source.
  plan.can_proceed = !mandatory_failed && plan.source && plan.destination &&
                     plan.destination_mode != DestinationMode::blocked;
  plan.requires_destructive_confirmation =
      plan.destination && plan.destination->mode == DestinationMode::replace_local;
  plan.destination_is_remote = plan.destination ? plan.destination->is_remote : true;
  plan.estimated_size_bytes = plan.source ? plan.source->approx_size_bytes : 0;
  // A wall-clock time for whoever reads the plan. copy_fresh_plan does not consult it: freshness
  // is measured on the store's own clock, from the moment of storing.
  plan.expires_at = format_expiry(std::chrono::system_clock::now() + kPlanLifetime);
  if (plan.can_proceed && plan.requires_destructive_confirmation) {
    TW_TRY(auto random_part, engine.new_id());
    // Ties the confirmation to this plan, server, database name and contents as inspected. The
    // extra id keeps the token from following from those values alone. Plans that cannot proceed
    // or replace nothing get no token.
    plan.destructive_token =
        sha256_hex(plan.plan_id + destination_identity + request.destination_database +
                   destination_fingerprint + random_part);
  }

  if (plan.can_proceed) {
    StoredPlan stored;
    // The store gets its own copy, because the plan itself is returned to the caller.
    stored.plan = copy_plan(plan);
    // The profiles go in as they were loaded for these checks, so a later edit of a saved profile
    // does not alter the stored plan.
    stored.source_profile = std::move(source_profile);
    stored.destination_profile = std::move(destination_profile);
    stored.source_identity = server_identity_key(plan.source->server);
    // Moved only now, after the token was computed from both strings; moving them earlier would
    // leave the hash without their values.
    stored.destination_identity = std::move(destination_identity);
    stored.destination_fingerprint = std::move(destination_fingerprint);
    stored.destructive_token = plan.destructive_token;
    store_plan(engine.plans, plan.plan_id, std::move(stored));
  }
  return plan;
}

}  // namespace tarnwell
