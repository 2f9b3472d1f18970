// The desktop shell on GTK 3 and WebKitGTK 4.1: the window "main" with its menu bar and web
// view, the embedded assets on the tarnwell:// scheme under the content security policy, the
// IPC bridge, and the native dialogs, notifications and opener.
#pragma once

#include "shell/shell.h"

#include <memory>

namespace tarnwell::shell {

// The origin of the application's own content.
inline constexpr const char* kAppOrigin = "tarnwell://localhost";

// Opens the display; fails (with GTK's reason) when there is none.
Result<std::unique_ptr<Shell>> create_gtk_shell(const AppContext& context);

}  // namespace tarnwell::shell
