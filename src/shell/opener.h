// Opening folders and revealing files: the file manager's org.freedesktop.FileManager1
// interface on the session bus, else the default handler of the folder. A failure carries the
// opener's own text; the command that asked says what it was doing.
#pragma once

#include "error.h"

#include <string>

namespace tarnwell::shell {

Status open_folder_in_file_manager(const std::string& path);
Status reveal_in_file_manager(const std::string& path);

}  // namespace tarnwell::shell
