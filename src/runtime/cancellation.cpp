#include "runtime/cancellation.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tarnwell {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  int event_fd = -1;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId next_id = 1;
  // The callback that cancel() is running right now, and on which thread.
  CallbackId running = 0;
  std::thread::id running_thread;

  State() : event_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~State() {
    if (event_fd >= 0) close(event_fd);
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  if (state_->cancelled.exchange(true)) return;
  if (state_->event_fd >= 0) {
    std::uint64_t one = 1;
    // The counter is written once, so this never blocks or overflows.
    [[maybe_unused]] auto n = write(state_->event_fd, &one, sizeof one);
  }
  std::unique_lock lock(state_->mutex);
  state_->changed.notify_all();
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    auto fn = std::move(it->second);
    state_->running = it->first;
    state_->running_thread = std::this_thread::get_id();
    state_->callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    state_->running = 0;
    state_->changed.notify_all();
  }
}

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load();
}

int CancellationToken::fd() const {
  return state_->event_fd;
}

CancellationToken::CallbackId CancellationToken::on_cancel(std::function<void()> fn) const {
  std::unique_lock lock(state_->mutex);
  CallbackId id = state_->next_id++;
  if (state_->cancelled.load()) {
    lock.unlock();
    fn();
    return id;
  }
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void CancellationToken::remove_callback(CallbackId id) const {
  std::unique_lock lock(state_->mutex);
  if (state_->callbacks.erase(id) > 0) return;
  // Once this returns the callback is neither pending nor running, so whatever it captured may
  // be destroyed; a callback removing itself must not wait for itself.
  if (state_->running_thread == std::this_thread::get_id()) return;
  state_->changed.wait(lock, [&] { return state_->running != id; });
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->cancelled.load(); });
}

}  // namespace tarnwell
