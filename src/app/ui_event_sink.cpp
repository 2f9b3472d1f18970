#include "app/ui_event_sink.h"

#include "models/settings.h"
#include "util/log.h"

#include <fmt/format.h>

namespace tarnwell {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::lib::ui_event_sink";

}  // namespace

shell::Notification finished_notification(const CloneOperation& operation) {
  shell::Notification notification;
  switch (operation.status) {
    case OperationStatus::completed:
      notification.title = "Clone completed";
      break;
    case OperationStatus::cancelled:
      notification.title = "Clone cancelled";
      break;
    default:
      notification.title = "Clone failed";
      break;
  }
  const bool failed = operation.status != OperationStatus::completed &&
                      operation.status != OperationStatus::cancelled;
  notification.body =
      failed && operation.error_summary
          ? *operation.error_summary
          : fmt::format("{} \u2192 {}", operation.source_database, operation.destination_database);
  return notification;
}

UiEventSink::UiEventSink(shell::Shell& shell, std::shared_ptr<SharedSettings> settings)
    : shell_(shell), settings_(std::move(settings)) {}

// The shell queues every emit for the main thread in call order, so the page sees the events
// of one operation in the order they were reported.
void UiEventSink::progress(const ProgressEvent& event) {
  shell_.emit("clone://progress", progress_event_to_json(event));
}

void UiEventSink::log(const LogEvent& event) {
  shell_.emit("clone://log", log_event_to_json(event));
}

void UiEventSink::finished(const CloneOperation& operation) {
  shell_.emit("clone://finished", operation_to_json(operation));
  const bool enabled =
      settings_->read([](const AppSettings& s) { return s.notifications_enabled; });
  if (!enabled) return;
  // Without a notification service the clone's outcome still reached the page; the log says why
  // no notification was shown.
  if (auto shown = shell_.notify(finished_notification(operation)); !shown) {
    log::info(kTarget, "desktop notification not shown", {{"reason", shown.error().message}});
  }
}

}  // namespace tarnwell
