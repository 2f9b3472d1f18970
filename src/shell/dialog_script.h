// The test double of the dialog layer: message dialogs are answered from a script of button
// texts instead of by a user.
#pragma once

#include "shell/shell.h"

#include <deque>
#include <mutex>
#include <string>

namespace tarnwell::shell {

class DialogScript {
 public:
  // Any thread. The next dialog is answered with the button of this text.
  void push(std::string button);
  // The next scripted button when the dialog has it; otherwise (nothing scripted, or a text the
  // dialog lacks) the choice that changes nothing: OK alone, else the cancelling button. The
  // scripted text is used up either way. Answers the chosen button's text too.
  std::pair<DialogAnswer, std::string> answer(const MessageDialog& dialog);

 private:
  std::mutex mutex_;
  std::deque<std::string> buttons_;
};

}  // namespace tarnwell::shell
