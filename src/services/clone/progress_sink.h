// Where the clone engine reports: one sink for the engine's whole life, shared by every running
// operation and called from any thread. A sink never fails its caller.
#pragma once

#include "models/events.h"
#include "models/operation.h"

namespace tarnwell {

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void progress(const ProgressEvent& event) = 0;
  virtual void log(const LogEvent& event) = 0;
  // The operation's final row.
  virtual void finished(const CloneOperation& operation) = 0;
};

}  // namespace tarnwell
