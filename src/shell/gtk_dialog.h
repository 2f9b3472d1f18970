// Message dialogs on GTK: a GtkMessageDialog run modally over its parent. Main thread only.
#pragma once

#include "shell/shell.h"

typedef struct _GtkWindow GtkWindow;

namespace tarnwell::shell {

// Blocks in a nested main loop until the dialog is answered; closing it counts as the
// cancelling button (or No).
DialogAnswer run_gtk_message_dialog(GtkWindow* parent, const MessageDialog& dialog);

}  // namespace tarnwell::shell
