/*
 * Finds the MySQL or MariaDB client tools and learns what they are by running them. detect_tool
 * takes a configured path, or searches PATH and then known install folders, and reads flavour and
 * version from the first line of the --version output. When the dump tool is found, detect_tools
 * runs it again with --help and turns its option lines into DumpCapabilities. run_tool bounds each
 * wait by reading on a detached thread. Detection failures end up as text in the ToolStatus, not
 * as returned errors, and the remaining functions render the results as JSON or text.
 */
#include "services/dump/cli_tools.h"

#include "models/settings.h"
#include "platform/process_spawn.h"
#include "runtime/tasks.h"
#include "util/errno_text.h"
#include "util/json.h"
#include "util/utf8.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

namespace tarnwell {

namespace {

// The last component's text as a path library names it: trailing separators and "."
// components do not count; the root alone has none.
std::string_view last_component(std::string_view path) {
  // Works from the end. "/opt/mysql/./" yields an empty component, then ".", then "mysql"; "/"
  // yields an empty component and then an empty path, which ends the loop.
  while (!path.empty()) {
    const auto slash = path.find_last_of('/');
    const std::string_view component =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!component.empty() && component != ".") return component;
    // Without a slash there is nothing left to cut; going on would take the same path again and
    // loop forever.
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return {};
}

// The component without its last extension, unless its only dot is the first character.
std::string_view file_stem(std::string_view component) {
  // Otherwise the second dot would count as an extension and leave "." as the stem.
  if (component == "..") return component;
  // Only the last extension goes: "mysqldump.exe" gives "mysqldump", while "mysql.8.0" gives
  // "mysql.8".
  const auto dot = component.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return component;
  return component.substr(0, dot);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::string_view tool_primary_name(ToolKind kind) {
  return kind == ToolKind::mysql ? "mysql" : "mysqldump";
}

std::string_view tool_mariadb_name(ToolKind kind) {
  return kind == ToolKind::mysql ? "mariadb" : "mariadb-dump";
}

// The text of the path is judged before the file system is touched, so a wrong name is reported as
// such even when the file does not exist.
Result<std::string> validate_tool_path(ToolKind kind, std::string_view path) {
  const auto primary = tool_primary_name(kind);
  const auto mariadb = tool_mariadb_name(kind);
  // A relative path would depend on the process's current folder. The test for empty comes first
  // because front() needs a character.
  if (path.empty() || path.front() != '/') {
    return app_error_from_string(ErrorKind::validation,
                                 fmt::format("The {} path must be absolute", primary));
  }
  // The names to match are ASCII, and no other character lower-cases to an ASCII letter of
  // theirs, so an ASCII fold compares like a full Unicode one.
  const std::string stem = ascii_lower(file_stem(last_component(path)));
  // Either family's name is accepted for a tool: for mysqldump "/usr/bin/MariaDB-Dump" passes, but
  // "/usr/bin/mysqldump-8" has the stem "mysqldump-8" and fails.
  if (stem != primary && stem != mariadb) {
    return app_error_from_string(
        ErrorKind::validation, fmt::format("The {} path must point to an executable named {} or {}",
                                           primary, primary, mariadb));
  }
  const std::string owned(path);
  struct stat info {};
  // A NUL byte would cut the path short at the system call: such a path names no file.
  if (owned.find('\0') != std::string::npos || ::stat(owned.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    return app_error_from_string(ErrorKind::validation, fmt::format("{} does not exist", owned));
  }
  return owned;
}

}  // namespace tarnwell

namespace tarnwell {

// The extern declaration in the header gives this constant external linkage. The text appears in
// the not-found error and, whatever was detected, in the report.
const std::string_view kInstallHint =
    "Install the MySQL client tools with `sudo apt install mariadb-client` on Debian or "
    "`brew install mysql-client` (then set the path in Settings, e.g. "
    "/opt/homebrew/opt/mysql-client/bin/mysqldump), or install MySQL from dev.mysql.com.";

namespace {

// Applies to each run_tool call separately, not to a whole detection.
constexpr auto kToolTimeLimit = std::chrono::seconds(10);

// stat follows symbolic links, so a link to a tool counts, while a folder of the same name does
// not.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string first_line(std::string_view output) {
  auto nl = output.find('\n');
  if (nl == std::string_view::npos) return std::string(output);
  auto line = output.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// "Distrib" is tried first because a line can hold both marks: "Ver 10.19 Distrib 10.11.6-MariaDB,
// for Linux" gives "10.11.6-MariaDB", and "Ver 8.0.36 for Linux" gives "8.0.36". The first set
// stops at a comma or a space, whichever comes first; without either, the rest of the line is
// taken.
std::optional<std::string> parse_version(std::string_view line) {
  if (auto at = line.find("Distrib "); at != std::string_view::npos) {
    auto rest = line.substr(at + 8);
    return std::string(rest.substr(0, rest.find_first_of(", ")));
  }
  if (auto at = line.find("Ver "); at != std::string_view::npos) {
    auto rest = line.substr(at + 4);
    return std::string(rest.substr(0, rest.find(' ')));
  }
  return std::nullopt;
}

// The version folders under one DBngin root, each with "bin", greatest name first.
std::vector<std::string> dbngin_folders(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> found;
  std::error_code ec;
  // A root that does not exist sets ec and gives an empty list. An error part way through ends the
  // walk and keeps the folders found so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    found.push_back(it->path() / "bin");
  }
  // Paths compare as text, not as version numbers. The reverse walk below then puts the greatest
  // first.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto it = found.rbegin(); it != found.rend(); ++it) out.push_back(it->string());
  return out;
}

// What the detached reader of one tool run hands back.
struct ToolOutput {
  std::string out;
  std::string err;
  // Zero for success, otherwise the errno of the failed poll, read or wait.
  int error = 0;
};

// Both pipes are drained together: reading one to its end first could leave the tool blocked on
// the other once that pipe is full. The wait comes after both ends have closed.
ToolOutput read_both_then_wait(ChildProcess& child) {
  ToolOutput result;
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  char buffer[8192];
  while (out || err) {
    // A closed pipe is passed as -1, which poll ignores and reports with no events.
    pollfd fds[2] = {{out ? out.get() : -1, POLLIN, 0}, {err ? err.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      return result;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up shows as a read of zero bytes, which
      // closes that side and lets the outer loop end.
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? out : err;
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result.error = errno;
        return result;
      }
      if (n == 0) {
        fd.reset();
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  auto waited = child.wait();
  if (waited.end != WaitResult::End::exited) result.error = waited.error;
  return result;
}

}  // namespace

// An ordered object keeps the keys in the order they are added. "customPath" is a flag that a path
// was configured; the path itself is under "path".
nlohmann::ordered_json tool_status_to_json(const ToolStatus& s) {
  nlohmann::ordered_json j;
  j["name"] = s.name;
  j["found"] = s.found;
  j["path"] = nullable(s.path);
  j["version"] = nullable(s.version);
  j["flavor"] = nullable(s.flavor);
  j["error"] = nullable(s.error);
  j["customPath"] = s.custom_path;
  return j;
}

// A new capability needs an entry here, in dump_capabilities_text and in capabilities_from_help;
// none of them is derived from the struct.
nlohmann::ordered_json dump_capabilities_to_json(const DumpCapabilities& c) {
  nlohmann::ordered_json j;
  j["setGtidPurged"] = c.set_gtid_purged;
  j["columnStatistics"] = c.column_statistics;
  j["noTablespaces"] = c.no_tablespaces;
  j["sslMode"] = c.ssl_mode;
  j["skipGeneratedInvisiblePrimaryKey"] = c.skip_generated_invisible_primary_key;
  j["hexBlob"] = c.hex_blob;
  j["dumpHistory"] = c.dump_history;
  return j;
}

nlohmann::ordered_json cli_tools_report_to_json(const CliToolsReport& r) {
  nlohmann::ordered_json j;
  j["mysql"] = tool_status_to_json(r.mysql);
  j["mysqldump"] = tool_status_to_json(r.mysqldump);
  j["dumpCapabilities"] = dump_capabilities_to_json(r.dump_capabilities);
  j["installHint"] = r.install_hint;
  return j;
}

std::string dump_capabilities_text(const DumpCapabilities& c) {
  // Doubled braces are fmt's escape for single ones in the output.
  return fmt::format(
      "DumpCapabilities {{ set_gtid_purged: {}, column_statistics: {}, no_tablespaces: {}, "
      "ssl_mode: {}, skip_generated_invisible_primary_key: {}, hex_blob: {}, dump_history: {} }}",
      c.set_gtid_purged, c.column_statistics, c.no_tablespaces, c.ssl_mode,
      c.skip_generated_invisible_primary_key, c.hex_blob, c.dump_history);
}

namespace {

// An option is offered when it names itself in the option column of a help line: such lines
// begin with two spaces and a dash, and the option column ends at the next run of two spaces.
bool help_offers(std::string_view help, std::string_view option) {
  while (!help.empty()) {
    auto nl = help.find('\n');
    auto line = help.substr(0, nl);
    if (line.substr(0, 3) == "  -") {
      // For "  --hex-blob  Dump binary strings" the column is "--hex-blob". When no second run of
      // spaces exists, the count becomes very large and substr stops at the end of the line.
      auto column = line.substr(2, line.find("  ", 2) - 2);
      for (auto at = column.find(option); at != std::string_view::npos;
           at = column.find(option, at + 1)) {
        // The character after the match must end the option's name. "--ssl-mode" matches in
        // "--ssl-mode=name", but not in "--ssl-mode-extra", where the search moves on within the
        // column.
        auto end = at + option.size();
        if (end == column.size() || column[end] == ' ' || column[end] == '=' ||
            column[end] == '[' || column[end] == ',') {
          return true;
        }
      }
    }
    if (nl == std::string_view::npos) break;
    help.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

// Empty help text leaves every capability false, so a dump tool whose --help run failed is treated
// as having no optional options.
DumpCapabilities capabilities_from_help(std::string_view help) {
  DumpCapabilities c;
  c.set_gtid_purged = help_offers(help, "--set-gtid-purged");
  c.column_statistics = help_offers(help, "--column-statistics");
  c.no_tablespaces = help_offers(help, "--no-tablespaces");
  c.ssl_mode = help_offers(help, "--ssl-mode");
  c.skip_generated_invisible_primary_key =
      help_offers(help, "--skip-generated-invisible-primary-key");
  c.hex_blob = help_offers(help, "--hex-blob");
  c.dump_history = help_offers(help, "--dump-history");
  return c;
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_variable) {
  while (true) {
    auto colon = path_variable.find(':');
    auto folder = path_variable.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      auto candidate = (std::filesystem::path(folder) / name).string();
      // Both tests are needed: a folder can also pass the X_OK check, and a regular file need not
      // be executable.
      if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_variable.remove_prefix(colon + 1);
  }
}

// The order is a preference, since detect_tool stops at the first folder holding either name.
// Folders need not exist.
std::vector<std::string> install_folders() {
  std::vector<std::string> folders = {
      "/opt/homebrew/bin",
      "/opt/homebrew/opt/mysql-client/bin",
      "/opt/homebrew/opt/mysql/bin",
      "/opt/homebrew/opt/mariadb/bin",
      "/usr/local/bin",
      "/usr/local/opt/mysql-client/bin",
      "/usr/local/opt/mysql/bin",
      "/usr/local/mysql/bin",
      "/Applications/MAMP/Library/bin",
      "/Applications/XAMPP/xamppfiles/bin",
  };
  for (const auto* root : {"/Users/Shared/DBngin/mysql", "/Users/Shared/DBngin/mariadb"}) {
    auto versions = dbngin_folders(root);
    folders.insert(folders.end(), versions.begin(), versions.end());
  }
  // Where Debian's mariadb-client puts them (/usr/local/bin is already listed above).
  folders.emplace_back("/usr/bin");
  return folders;
}

ToolRun run_tool(const std::string& path, const std::string& argument) {
  auto spawned = spawn_process({path, {argument}, {}, false});
  if (!spawned.child) return {std::nullopt, errno_text(spawned.error)};
  // Shared so that the promise outlives a caller that has timed out: the thread still sets its
  // value when the tool finally ends.
  auto promise = std::make_shared<std::promise<ToolOutput>>();
  auto future = promise->get_future();
  // Detached: a tool that never exits keeps only this thread, never its caller.
  std::thread([child = std::move(*spawned.child), promise]() mutable {
    promise->set_value(read_both_then_wait(child));
  }).detach();
  if (future.wait_for(kToolTimeLimit) != std::future_status::ready) {
    return {std::nullopt, "timed out"};
  }
  auto output = future.get();
  if (output.error != 0) return {std::nullopt, errno_text(output.error)};
  // Each stream is converted by itself, so a character cut off at the end of the first cannot
  // merge with the start of the second.
  return {to_valid_utf8(output.out) + to_valid_utf8(output.err), {}};
}

// Fills the status step by step, so an early return leaves what was learnt so far. A path with
// found false means the file was located but could not be run.
ToolStatus detect_tool(ToolKind kind, const std::optional<std::string>& custom_path) {
  ToolStatus status;
  status.name = std::string(tool_primary_name(kind));
  status.custom_path = custom_path.has_value();
  std::optional<std::string> candidate;
  if (custom_path) {
    auto valid = validate_tool_path(kind, *custom_path);
    // A bad configured path ends the detection; it does not fall back to a search that might pick
    // a different tool.
    if (!valid) {
      status.error = valid.error().message;
      return status;
    }
    candidate = *custom_path;
  } else {
    const char* path_variable = std::getenv("PATH");
    // The primary name is looked for along the whole PATH before the MariaDB name is tried, so
    // "mysql" in a late folder wins over "mariadb" in an early one.
    for (auto name : {tool_primary_name(kind), tool_mariadb_name(kind)}) {
      if (!candidate && path_variable) candidate = find_on_path(name, path_variable);
    }
    if (!candidate) {
      for (const auto& folder : install_folders()) {
        // Here both names are tried per folder, so folder order outweighs the name. Executability
        // is not tested: a file that cannot be run is reported by the run below.
        for (auto name : {tool_primary_name(kind), tool_mariadb_name(kind)}) {
          auto path = (std::filesystem::path(folder) / name).string();
          if (!candidate && is_regular_file(path)) candidate = path;
        }
        if (candidate) break;
      }
    }
    if (!candidate) {
      status.error =
          app_error_from_string(ErrorKind::cli_tool_missing,
                                fmt::format("{} was not found. {}", status.name, kInstallHint))
              .message;
      return status;
    }
  }
  status.path = candidate;
  auto ran = run_tool(*candidate, "--version");
  if (!ran.output) {
    status.error = fmt::format("Found {} but could not run it: {}", *candidate, ran.error);
    return status;
  }
  const auto line = first_line(*ran.output);
  // The flavour comes from what the tool says, not from its file name, because a file called mysql
  // can be the MariaDB client.
  std::string lower = line;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  status.found = true;
  status.flavor = lower.find("mariadb") != std::string::npos ? "mariadb" : "mysql";
  // May stay empty when the line has neither mark; the tool still counts as found.
  status.version = parse_version(line);
  return status;
}

CliToolsReport detect_tools(const AppSettings& settings) {
  CliToolsReport report;
  report.mysql = detect_tool(ToolKind::mysql, settings.mysql_path);
  report.mysqldump = detect_tool(ToolKind::mysqldump, settings.mysqldump_path);
  // The capabilities keep their false defaults when there is no dump tool to ask.
  if (report.mysqldump.found && report.mysqldump.path) {
    auto help = run_tool(*report.mysqldump.path, "--help");
    report.dump_capabilities = capabilities_from_help(help.output.value_or(""));
  }
  report.install_hint = std::string(kInstallHint);
  return report;
}

std::future<CliToolsReport> detect_tools_task(AppSettings settings) {
  // The task owns its settings, so the caller's copy may change or go away while detection runs.
  return spawn_blocking([settings = std::move(settings)] { return detect_tools(settings); });
}

}  // namespace tarnwell
