/*
 * Turns progress and log events into JSON objects whose keys keep the order of the assignments,
 * since ordered_json preserves insertion order. Enumerations go out as their texts, and a stage
 * also as its number.
 */
#include "models/events.h"

#include "util/json.h"

#include <cmath>

namespace tarnwell {

nlohmann::ordered_json progress_event_to_json(const ProgressEvent& event) {
  // Presence is tested before the value is read. JSON has no NaN or infinity, so those are sent as
  // null.
  const bool finite = event.fraction && std::isfinite(*event.fraction);
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["operationId"] = event.operation_id;
  object["stage"] = stage_text(event.stage);
  // Reordering the stage enumeration would change this number: exporting is 2.
  object["stageIndex"] = static_cast<int>(event.stage);
  object["status"] = status_text(event.status);
  object["fraction"] = finite ? nullable(event.fraction) : nullptr;
  object["bytesDone"] = nullable(event.bytes_done);
  object["bytesTotal"] = nullable(event.bytes_total);
  object["itemsDone"] = nullable(event.items_done);
  object["itemsTotal"] = nullable(event.items_total);
  object["message"] = event.message;
  return object;
}

nlohmann::ordered_json log_event_to_json(const LogEvent& event) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["operationId"] = event.operation_id;
  object["timestamp"] = event.timestamp;
  object["level"] = log_level_text(event.level);
  object["message"] = event.message;
  return object;
}

}  // namespace tarnwell
