// Commands that tell the page about the application and let the user reach its files, and the
// guarded quit.
#pragma once

#include "commands/command.h"

namespace tarnwell {

Reply app_info_command(CommandContext& context);
Reply get_diagnostics_command(CommandContext& context);
Reply detect_cli_tools_command(CommandContext& context);
Reply open_folder_command(CommandContext& context);
Reply reveal_operation_file_command(CommandContext& context);

}  // namespace tarnwell
