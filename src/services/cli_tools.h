// Client tool detection: the MySQL client and the dump tool.
#pragma once

#include "error.h"

#include <string>
#include <string_view>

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

}  // namespace tarnwell
