// One cancellation token per running operation, shared by handle. cancel() never blocks;
// long work tests is_cancelled() between chunks, or polls fd() beside its own descriptors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarnwell {

class CancellationToken {
 public:
  using CallbackId = std::uint64_t;

  CancellationToken();  // a fresh, uncancelled token

  void cancel() const;
  bool is_cancelled() const;
  // An eventfd that becomes readable once the token is cancelled (never reset).
  int fd() const;
  // Runs fn once when the token is cancelled, on the cancelling thread (at once when it is
  // already cancelled). Callbacks must not block: hand network work to a thread.
  CallbackId on_cancel(std::function<void()> fn) const;
  void remove_callback(CallbackId id) const;
  // Waits up to timeout; true when the token is cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;

  bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwell
