/*
 * Tells the page about the application and its tools, and opens its folders and files on the
 * desktop. A command that takes arguments decodes them first, then checks that the shared state
 * exists, and only then does its work. Settings are copied once per call, so the paths and values
 * in one answer come from the same copy. The tool detection and the diagnostics share one
 * detection helper, and a failing step ends its command with an error reply.
 */
#include "commands/app_commands.h"

#include "commands/app_state.h"
#include "models/profile.h"
#include "models/settings.h"
#include "services/credential_store.h"
#include "services/dump/cli_tools.h"
#include "storage/operations.h"
#include "storage/profiles.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/redact.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace tarnwell {

namespace {

// These two constants are fixed at build time and appear both in the info answer and in the
// diagnostics. A target that matches no branch below stops the build, so kArch is defined wherever
// this compiles.
constexpr std::string_view kPlatform = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv)
constexpr std::string_view kArch = "riscv64";
#else
#error "unknown target architecture"
#endif

// A Linux path is a string of bytes that need not be UTF-8, while the JSON writer by default
// throws on invalid UTF-8. Paths bound for an answer therefore pass through here; paths handed to
// the shell do not, because they must still name the real file.
std::string path_text(const std::filesystem::path& path) {
  return to_valid_utf8(path.native());
}

// The text "unavailable" doubles as a marker: app_info_command compares against it to fill
// credentialStoreAvailable. Change both places together, and give no real backend that name.
std::string credential_backend(const AppState& state) {
  return state.credentials ? std::string(state.credentials->backend_name()) : "unavailable";
}

// A std::exception thrown while the task is started or its result fetched becomes an internal
// error carrying its text, so both callers need to handle only the Result.
Result<CliToolsReport> run_detection(const AppSettings& settings) {
  try {
    return detect_tools_task(settings).get();
  } catch (const std::exception& failure) {
    return app_error_from_str(ErrorKind::internal, failure.what());
  }
}

std::string tool_line(const ToolStatus& tool) {
  std::string where = tool.path.value_or(tool.error.value_or(""));
  return fmt::format("{}: {} {} {}\n", tool.name, tool.found ? "found" : "MISSING",
                     tool.version.value_or(""), where);
}

// The message lists the accepted names but does not repeat the rejected text. The list is written
// out by hand, so a new folder kind has to be added here as well as to the parser.
Result<FolderKind> decode_folder_kind(const nlohmann::json& value) {
  TW_TRY(auto text, json_read::read_text(value));
  if (auto kind = parse_folder_kind(text)) return *kind;
  return json_read_error("unknown variant, expected one of `exports`, `backups`, `data`");
}

std::string flag(bool value) {
  return value ? "true" : "false";
}

}  // namespace

Reply app_info_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  const AppState& state = *context.state;
  AppSettings settings = clone_settings(*state.settings);
  std::string backend = credential_backend(state);
  nlohmann::ordered_json info;
  info["version"] = context.shell.context().version;
  info["platform"] = kPlatform;
  info["arch"] = kArch;
  info["dataDir"] = path_text(state.data_dir);
  info["credentialBackend"] = backend;
  // Derived from the text read above rather than from the store again, so the two fields cannot
  // disagree within one answer.
  info["credentialStoreAvailable"] = backend != "unavailable";
  info["workDir"] = path_text(work_dir_path(settings.export_dir));
  info["backupDir"] = path_text(backup_dir_path(state.data_dir, settings.backup_dir));
  return Reply::success(std::move(info));
}

Reply detect_cli_tools_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  return reply_from(run_detection(clone_settings(*context.state->settings)),
                    cli_tools_report_to_json);
}

Reply get_diagnostics_command(CommandContext& context) {
  if (!context.state) return state_missing(context);
  AppState& state = *context.state;
  AppSettings settings = clone_settings(*state.settings);
  // Everything that can fail is read before the first line of text is built: tools, then profiles,
  // then history. One failure fails the whole command, so the user never copies a partial report.
  auto tools = run_detection(settings);
  if (!tools) return Reply::failure(tools.error());
  auto profiles = query_profiles(*state.db);
  if (!profiles) return Reply::failure(profiles.error());
  HistoryFilter recent;
  // Keeps the report short: at most the ten operations the history query returns for this filter.
  recent.limit = 10;
  auto operations = query_history(*state.db, recent);
  if (!operations) return Reply::failure(operations.error());

  // The underline takes its length from the title, here 20 characters. size() counts bytes, so the
  // two match only while the title is plain ASCII.
  const std::string title = "Tarnwell diagnostics";
  std::string report = title + "\n" + std::string(title.size(), '=') + "\n";
  report += fmt::format("Version: {}\n", context.shell.context().version);
  report += fmt::format("Platform: {} {}\n", kPlatform, kArch);
  report += fmt::format("Data directory: {}\n", path_text(state.data_dir));
  report += fmt::format("Credential store: {}\n", credential_backend(state));
  report += fmt::format("Work directory: {}\n\n", path_text(work_dir_path(settings.export_dir)));
  report += tool_line(tools->mysql);
  report += tool_line(tools->mysqldump);
  report += fmt::format("mysqldump capabilities: {}\n\n",
                        dump_capabilities_text(tools->dump_capabilities));
  report += fmt::format(
      "Settings: compress={} timeout_min={} ssh_timeout={} max_concurrent={} auto_cleanup={} "
      "retention_days={} disable_events={}\n\n",
      flag(settings.compress_exports), settings.operation_timeout_minutes,
      settings.ssh_timeout_secs, settings.max_concurrent_operations,
      flag(settings.auto_cleanup_temp_files), settings.history_retention_days,
      flag(settings.disable_imported_events));
  report += fmt::format("Profiles ({}):\n", profiles->size());
  for (const auto& profile : *profiles) {
    // last_test_ok has three states: empty means never tested, and otherwise it holds the outcome.
    // Emptiness is tested first because dereferencing an empty optional is undefined.
    std::string_view tested =
        !profile.last_test_ok ? "never" : (*profile.last_test_ok ? "ok" : "failed");
    report += fmt::format(
        "  - {} [{} / {}] {} last test: {}\n", profile.name, environment_text(profile.environment),
        connection_type_text(profile.connection_type), endpoint_text(profile), tested);
  }
  report += "\nRecent operations:\n";
  for (const auto& op : *operations) {
    report +=
        fmt::format("  - {} {} {}.{} -> {}.{} {}\n", op.started_at, status_display_name(op.status),
                    op.source_profile_name, op.source_database, op.destination_profile_name,
                    op.destination_database, op.error_summary.value_or(""));
  }
  // Redaction runs over the finished text, so free text such as profile names and error summaries
  // passes through it too. Anything appended to the report must be added before this call.
  return Reply::success(redact(report));
}

Reply open_folder_command(CommandContext& context) {
  CommandArgs args(context);
  FolderKind kind = args.required<FolderKind>("kind", decode_folder_kind);
  if (!args.ok()) return args.rejection();
  if (!context.state) return state_missing(context);
  const AppState& state = *context.state;
  AppSettings settings = clone_settings(*state.settings);
  std::filesystem::path folder;
  Status prepared = ok_status();
  // Each case computes the folder and prepares it from the same inputs, so the folder opened is
  // the one prepared. The outcome is checked once after the switch, and a failed preparation means
  // the shell is not called.
  switch (kind) {
    case FolderKind::exports:
      folder = work_dir_path(settings.export_dir);
      prepared = prepare_work_root(settings.export_dir);
      break;
    case FolderKind::backups:
      folder = backup_dir_path(state.data_dir, settings.backup_dir);
      prepared = prepare_backup_dir(state.data_dir, settings.backup_dir);
      break;
    case FolderKind::data:
      folder = state.data_dir;
      prepared = create_private_dir(folder);
      break;
  }
  if (!prepared) return Reply::failure(prepared.error());
  if (auto opened = context.shell.open_path(folder.string()); !opened) {
    return Reply::failure(app_error_from_string(
        ErrorKind::internal, fmt::format("Could not open folder: {}", opened.error().message)));
  }
  return Reply::success(nullptr);
}

Reply reveal_operation_file_command(CommandContext& context) {
  CommandArgs args(context);
  std::string operation_id = args.required<std::string>("operationId", decode_string);
  std::string which = args.required<std::string>("which", decode_string);
  if (!args.ok()) return args.rejection();
  if (!context.state) return state_missing(context);

  auto operation = load_operation(*context.state->db, operation_id);
  if (!operation) return Reply::failure(operation.error());
  // The page sends only an operation id and a word; the path itself comes from the stored row. An
  // unknown word and a path that was never recorded both end as an empty optional, and so get the
  // same not_found answer.
  const std::optional<std::string> chosen = which == "backup"   ? operation->backup_path
                                            : which == "export" ? operation->export_path
                                                                : std::nullopt;
  if (!chosen) {
    return Reply::failure(
        app_error_from_str(ErrorKind::not_found, "No such file for this operation"));
  }
  std::error_code error;
  // symlink_status looks at the entry itself and does not follow a link. A link whose target is
  // gone therefore passes this check and fails at canonical below, with "Could not reveal file"
  // instead of "no longer exists".
  if (!std::filesystem::exists(std::filesystem::symlink_status(*chosen, error))) {
    return Reply::failure(
        app_error_from_string(ErrorKind::not_found, fmt::format("{} no longer exists", *chosen)));
  }
  // Resolves links and relative parts, so the file manager shows the real file: a link /a/x to
  // /b/y reveals /b/y. The error code can be reused because a successful call clears it.
  auto canonical = std::filesystem::canonical(*chosen, error);
  Status revealed = error ? Status(app_error_from_string(ErrorKind::io, error.message()))
                          : context.shell.reveal_path(canonical.string());
  if (!revealed) {
    return Reply::failure(app_error_from_string(
        ErrorKind::internal, fmt::format("Could not reveal file: {}", revealed.error().message)));
  }
  return Reply::success(nullptr);
}

}  // namespace tarnwell
