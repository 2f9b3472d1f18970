/*
 * Shows a message dialog with GTK and waits for its answer. The level picks the message type and
 * the button set picks GTK's stock buttons, unless an ok_cancel dialog brings labels of its own,
 * in which case both buttons are added by hand. The response code is then mapped back to an
 * answer.
 */
#include "shell/gtk_dialog.h"

#include <gtk/gtk.h>

namespace tarnwell::shell {

DialogAnswer run_gtk_message_dialog(GtkWindow* parent, const MessageDialog& dialog) {
  GtkMessageType type = dialog.level == MessageLevel::error     ? GTK_MESSAGE_ERROR
                        : dialog.level == MessageLevel::warning ? GTK_MESSAGE_WARNING
                                                                : GTK_MESSAGE_INFO;
  // One custom label is enough to have both buttons added by hand. Labels set on an ok or yes_no
  // dialog have no effect here.
  const bool own_labels = dialog.buttons == MessageButtons::ok_cancel &&
                          (!dialog.ok_label.empty() || !dialog.cancel_label.empty());
  GtkButtonsType buttons = own_labels                                    ? GTK_BUTTONS_NONE
                           : dialog.buttons == MessageButtons::ok        ? GTK_BUTTONS_OK
                           : dialog.buttons == MessageButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
                                                                         : GTK_BUTTONS_YES_NO;
  // "%s" keeps the text plain: nothing in it is read as markup or as a format.
  GtkWidget* widget = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons,
      "%s", dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s",
                                           dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  if (own_labels) {
    auto labels = button_labels(dialog);
    // Labels are shown as written: an underscore in them is not a mnemonic.
    GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(widget), "", GTK_RESPONSE_CANCEL);
    gtk_button_set_use_underline(GTK_BUTTON(cancel), FALSE);
    gtk_button_set_label(GTK_BUTTON(cancel), labels[1].c_str());
    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(widget), "", GTK_RESPONSE_OK);
    gtk_button_set_use_underline(GTK_BUTTON(ok), FALSE);
    gtk_button_set_label(GTK_BUTTON(ok), labels[0].c_str());
    // Enter then chooses OK.
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
  }
  int response = gtk_dialog_run(GTK_DIALOG(widget));
  gtk_widget_destroy(widget);
  switch (response) {
    case GTK_RESPONSE_OK:
      return DialogAnswer::ok;
    case GTK_RESPONSE_YES:
      return DialogAnswer::yes;
    case GTK_RESPONSE_NO:
      return DialogAnswer::no;
    default:
      // Closing the dialog gives a code such as GTK_RESPONSE_DELETE_EVENT, which becomes no for
      // yes_no and cancel otherwise, even when OK is the sole button. The cancel button's own code
      // lands here too.
      return dialog.buttons == MessageButtons::yes_no ? DialogAnswer::no : DialogAnswer::cancel;
  }
}

}  // namespace tarnwell::shell
