/*
 * Checks how a DialogScript answers message dialogs when no person is there to press a button.
 * Texts are pushed first and then used up by calls to answer, one for each dialog. A text that
 * equals a button's label picks that button, while a missing or unknown text falls to the dialog's
 * last button.
 */
#include "shell/dialog_script.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarnwell::shell {
namespace {

MessageDialog dialog(MessageButtons buttons, std::string ok = "", std::string cancel = "") {
  MessageDialog d;
  d.title = "t";
  d.message = "m";
  d.buttons = buttons;
  d.ok_label = std::move(ok);
  d.cancel_label = std::move(cancel);
  return d;
}

// Labels are compared exactly and by what the button shows, not by its role. "OK" misses on the
// offer, whose button reads "Install and Relaunch", and so does the lower-case spelling; both end
// at "Later".
TEST(DialogScriptTest, AnswersByButtonTextOrWithTheChoiceThatChangesNothing) {
  const auto offer = dialog(MessageButtons::ok_cancel, "Install and Relaunch", "Later");
  const struct {
    MessageDialog dialog;
    std::optional<std::string> scripted;
    DialogAnswer answer;
    std::string button;
  } cases[] = {
      {dialog(MessageButtons::ok), std::nullopt, DialogAnswer::ok, "OK"},
      {dialog(MessageButtons::ok), "OK", DialogAnswer::ok, "OK"},
      {offer, std::nullopt, DialogAnswer::cancel, "Later"},
      {offer, "Install and Relaunch", DialogAnswer::ok, "Install and Relaunch"},
      {offer, "Later", DialogAnswer::cancel, "Later"},
      {offer, "OK", DialogAnswer::cancel, "Later"},
      {offer, "install and relaunch", DialogAnswer::cancel, "Later"},
      {dialog(MessageButtons::ok_cancel), "OK", DialogAnswer::ok, "OK"},
      {dialog(MessageButtons::ok_cancel), std::nullopt, DialogAnswer::cancel, "Cancel"},
      {dialog(MessageButtons::yes_no), "Yes", DialogAnswer::yes, "Yes"},
      {dialog(MessageButtons::yes_no), std::nullopt, DialogAnswer::no, "No"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scripted.value_or("(nothing scripted)") + " for " + c.button);
    DialogScript script;
    if (c.scripted) script.push(*c.scripted);
    auto [answer, button] = script.answer(c.dialog);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(button, c.button);
    // Each scripted text answers one dialog.
    EXPECT_EQ(script.answer(c.dialog).second, button_labels(c.dialog).back());
  }
}

// A text that matches nothing is still used up: "Missing" takes the second dialog and leaves the
// third text for the third. The fourth call finds the script empty and gets cancel.
TEST(DialogScriptTest, ScriptedTextsAnswerDialogsInOrder) {
  const auto offer = dialog(MessageButtons::ok_cancel, "Install and Relaunch", "Later");
  DialogScript script;
  script.push("Later");
  script.push("Missing");
  script.push("Install and Relaunch");
  EXPECT_EQ(script.answer(offer).first, DialogAnswer::cancel);
  EXPECT_EQ(script.answer(offer).first, DialogAnswer::cancel);
  EXPECT_EQ(script.answer(offer).first, DialogAnswer::ok);
  EXPECT_EQ(script.answer(offer).first, DialogAnswer::cancel);
}

}  // namespace
}  // namespace tarnwell::shell
