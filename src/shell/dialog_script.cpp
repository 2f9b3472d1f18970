/*
 * Answers message dialogs from a queue of button texts. push adds at the back and answer takes one
 * from the front per dialog, then turns the matching label's position into an answer.
 */
#include "shell/dialog_script.h"

#include <optional>

namespace tarnwell::shell {

namespace {

constexpr DialogAnswer answer_at(MessageButtons buttons, std::size_t index) {
  switch (buttons) {
    case MessageButtons::ok:
      return DialogAnswer::ok;
    case MessageButtons::ok_cancel:
      return index == 0 ? DialogAnswer::ok : DialogAnswer::cancel;
    case MessageButtons::yes_no:
      return index == 0 ? DialogAnswer::yes : DialogAnswer::no;
  }
  return DialogAnswer::cancel;
}

}  // namespace

void DialogScript::push(std::string button) {
  std::lock_guard lock(mutex_);
  buttons_.push_back(std::move(button));
}

std::pair<DialogAnswer, std::string> DialogScript::answer(const MessageDialog& dialog) {
  std::optional<std::string> scripted;
  {
    // The lock covers just the queue; matching the labels needs no shared state.
    std::lock_guard lock(mutex_);
    if (!buttons_.empty()) {
      scripted = std::move(buttons_.front());
      buttons_.pop_front();
    }
  }
  const auto labels = button_labels(dialog);
  for (std::size_t i = 0; scripted && i < labels.size(); ++i) {
    if (labels[i] == *scripted) return {answer_at(dialog.buttons, i), labels[i]};
  }
  // The last label is the fallback: with two labels it is index 1, so yes_no gives no.
  const std::size_t unchanged = labels.size() - 1;
  return {answer_at(dialog.buttons, unchanged), labels[unchanged]};
}

}  // namespace tarnwell::shell
