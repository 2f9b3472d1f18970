// The background task of one operation: it runs the clone under an optional time-out, turns the
// result into an honest outcome, saves it, releases the destination and sends the final events.
#pragma once

#include "runtime/cancellation.h"
#include "services/clone/plans.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tarnwell {

struct CloneEngine;

// Runs to the end and releases the operation's running entry however it ends; nobody waits for
// it.
void clone_task(std::shared_ptr<CloneEngine> engine, std::string operation_id, StoredPlan plan,
                CancellationToken token, std::optional<std::string> confirmed_name);

// Closes an operation whose task could not be started: saved as failed with the error, released,
// and announced with the final events.
void fail_unstarted_operation(std::shared_ptr<CloneEngine> engine, const std::string& operation_id,
                              const StoredPlan& plan, const AppError& error);

// Sleeps for the duration, then sets the flag and cancels the token; stopping the thread first
// (request_stop, or dropping it) leaves both alone.
std::jthread timeout_watchdog(std::chrono::milliseconds duration,
                              std::shared_ptr<std::atomic<bool>> timed_out,
                              CancellationToken token);

}  // namespace tarnwell
