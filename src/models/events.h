// The records a running clone reports to the interface: progress and log events.
#pragma once

#include "models/operation.h"
#include "models/progress.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tarnwell {

struct ProgressEvent : ProgressAmounts {
  std::string operation_id;
  OperationStage stage = OperationStage::connecting;
  // The status the stage sets; only the last event of an operation carries the row's own.
  OperationStatus status = OperationStatus::validating;
  std::string message;
};

struct LogEvent {
  std::string operation_id;
  std::string timestamp;  // the text stored in operation_logs.ts
  LogLevel level = LogLevel::info;
  std::string message;  // redacted, as stored
};

// Keys in their fixed order; stageIndex is the stage's ordinal; a fraction that is absent or
// not finite, and every absent counter, is null.
nlohmann::ordered_json progress_event_to_json(const ProgressEvent& event);
nlohmann::ordered_json log_event_to_json(const LogEvent& event);

}  // namespace tarnwell
