// Client tool detection: the MySQL client and the dump tool.
#pragma once

#include "error.h"

#include <nlohmann/json.hpp>

#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

enum class ToolKind { mysql, mysqldump };

// "mysql" / "mysqldump": the name used in messages and as the status name.
std::string_view tool_primary_name(ToolKind kind);
// "mariadb" / "mariadb-dump".
std::string_view tool_mariadb_name(ToolKind kind);

// A configured tool path: absolute, named after the tool (file stem, any letter case), an
// existing regular file (symbolic links followed). Answers the path unchanged, or a validation
// error. Executability is tested later, when the tool is run.
Result<std::string> validate_tool_path(ToolKind kind, std::string_view path);

struct AppSettings;

struct ToolStatus {
  std::string name;  // the primary name, also when the MariaDB name was found
  bool found = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<std::string> flavor;  // "mariadb" or "mysql"; present exactly when found
  std::optional<std::string> error;
  bool custom_path = false;
};

// The optional options the installed dump tool accepts, learnt from the option lines of its
// --help text.
struct DumpCapabilities {
  bool set_gtid_purged = false;
  bool column_statistics = false;
  bool no_tablespaces = false;
  bool ssl_mode = false;
  bool skip_generated_invisible_primary_key = false;
  bool hex_blob = false;
  // Exports system-versioned tables with their history rows and row times.
  bool dump_history = false;

  bool operator==(const DumpCapabilities&) const = default;
};

struct CliToolsReport {
  ToolStatus mysql;
  ToolStatus mysqldump;
  DumpCapabilities dump_capabilities;
  std::string install_hint;
};

extern const std::string_view kInstallHint;

nlohmann::ordered_json tool_status_to_json(const ToolStatus& status);
nlohmann::ordered_json dump_capabilities_to_json(const DumpCapabilities& caps);
nlohmann::ordered_json cli_tools_report_to_json(const CliToolsReport& report);
// "DumpCapabilities { set_gtid_purged: true, ... }", as the diagnostics report writes it.
std::string dump_capabilities_text(const DumpCapabilities& caps);
DumpCapabilities capabilities_from_help(std::string_view help);

// Never fails; runs up to three tools of up to 10 seconds each. Nothing is cached.
CliToolsReport detect_tools(const AppSettings& settings);
ToolStatus detect_tool(ToolKind kind, const std::optional<std::string>& custom_path);
// The tool's standard output then its standard error (lossy UTF-8), whatever its exit status;
// or the failure's text ("timed out" after 10 seconds; the tool is then left running).
struct ToolRun {
  std::optional<std::string> output;
  std::string error;
};
ToolRun run_tool(const std::string& path, const std::string& argument);
// Runs detect_tools on a copy of the settings on the blocking pool.
std::future<CliToolsReport> detect_tools_task(AppSettings settings);

// The first PATH folder, in order, holding an executable regular file of that name. Empty and
// relative entries are skipped: they would run a tool from the current folder.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_variable);
// The fixed install folders, then the DBngin version folders (greatest name first), then the
// Debian folder.
std::vector<std::string> install_folders();

}  // namespace tarnwell
