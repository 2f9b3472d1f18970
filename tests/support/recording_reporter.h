// A recording OperationReporter. It stands in for the operation context, which lives in the
// clone engine and needs the local store; the pipeline's tests only need what was reported.
#pragma once

#include "services/dump/operation_reporter.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell::testing {

class RecordingReporter : public OperationReporter {
 public:
  void report_progress(const ProgressReport& report) override {
    std::lock_guard lock(mutex_);
    progress_.push_back(report);
  }
  void append_log(ReportLevel level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    logs_.emplace_back(level, std::string(message));
  }
  void record_child_pid(std::optional<std::int64_t> pid) override {
    std::lock_guard lock(mutex_);
    pids_.push_back(pid);
  }

  std::vector<ProgressReport> progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::vector<std::pair<ReportLevel, std::string>> logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  std::vector<std::optional<std::int64_t>> pids() const {
    std::lock_guard lock(mutex_);
    return pids_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ProgressReport> progress_;
  std::vector<std::pair<ReportLevel, std::string>> logs_;
  std::vector<std::optional<std::int64_t>> pids_;
};

}  // namespace tarnwell::testing
