/*
 * Runs a shell's loop on a second thread and copies what it writes into a vector guarded by
 * mutex_.
 */
#include "headless_recorder.h"

#include <future>

namespace tarnwell::testing {

HeadlessRecorder::HeadlessRecorder()
    : context_(build_app_context({})),
      shell_(context_,
             [this](const nlohmann::ordered_json& record) {
               std::lock_guard lock(mutex_);
               records_.push_back(record);
             }),
      loop_([this] { shell_.run({}); }) {}

HeadlessRecorder::~HeadlessRecorder() {
  shell_.request_exit(0);
  loop_.join();
}

std::vector<nlohmann::ordered_json> HeadlessRecorder::records() {
  std::promise<void> drained;
  shell_.invoke_on_main([&drained] { drained.set_value(); });
  // Waits before taking mutex_: the loop needs it to store records, so holding it here could
  // deadlock.
  drained.get_future().wait();
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace tarnwell::testing
