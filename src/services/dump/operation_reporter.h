// What the export pipeline tells its operation: progress, log lines and the dump tool's process
// id. The clone engine's operation context implements it; the pipeline knows nothing more.
#pragma once

#include "models/progress.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

enum class ReportStage { exporting, verifying_export, preparing_destination, importing };
enum class ReportLevel { info, warn, error };

struct ProgressReport : ProgressAmounts {
  ReportStage stage = ReportStage::exporting;
  std::string message;
};

class OperationReporter {
 public:
  virtual ~OperationReporter() = default;
  // Called from worker threads; must not block for long. Throttling is the caller's.
  virtual void report_progress(const ProgressReport& report) = 0;
  // The message is redacted by the implementation before it is stored or sent.
  virtual void append_log(ReportLevel level, std::string_view message) = 0;
  // Stores (or, with nothing, clears) the running dump tool's id on the operation; a failure
  // to store it is ignored.
  virtual void record_child_pid(std::optional<std::int64_t> pid) = 0;
};

}  // namespace tarnwell
