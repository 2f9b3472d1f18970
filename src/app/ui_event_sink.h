// The application's progress sink: reports become the page's events "clone://progress",
// "clone://log" and "clone://finished", and a finished operation a desktop notification when
// the settings allow it at that moment.
#pragma once

#include "services/clone/progress_sink.h"
#include "shell/shell.h"

#include <memory>

namespace tarnwell {

class SharedSettings;

// The notification of a finished operation: its title by status, and the failure's summary or
// "source → destination" as its body.
shell::Notification finished_notification(const CloneOperation& operation);

class UiEventSink final : public ProgressSink {
 public:
  UiEventSink(shell::Shell& shell, std::shared_ptr<SharedSettings> settings);

  void progress(const ProgressEvent& event) override;
  void log(const LogEvent& event) override;
  void finished(const CloneOperation& operation) override;

 private:
  shell::Shell& shell_;
  std::shared_ptr<SharedSettings> settings_;
};

}  // namespace tarnwell
