#include "runtime/tasks.h"

#include "util/log.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarnwell::detail {

namespace {

constexpr std::string_view kTarget = "tarnwell_lib::runtime::tasks";
constexpr auto kIdleLifetime = std::chrono::seconds(10);

class GrowingPool {
 public:
  explicit GrowingPool(const char* thread_name) : thread_name_(thread_name) {}

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    // Every queued job needs an idle thread of its own; otherwise start one.
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error& e) {
      // The job stays queued for the next thread that becomes free.
      log::error(kTarget, "could not start a worker thread", {{"error", e.what()}});
    }
  }

 private:
  void work() {
    pthread_setname_np(pthread_self(), thread_name_);
    log::attach_ssh_library_logging();
    std::unique_lock lock(mutex_);
    while (true) {
      if (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // destroy what the job captured before waiting again
        lock.lock();
        continue;
      }
      ++idle_;
      bool got_work = wake_.wait_for(lock, kIdleLifetime, [&] { return !queue_.empty(); });
      --idle_;
      if (!got_work) return;
    }
  }

  const char* thread_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
};

// Never destroyed: detached workers may still be running while the process exits.
GrowingPool& pool(PoolKind kind) {
  static auto* tasks = new GrowingPool("tw-task");
  static auto* blocking = new GrowingPool("tw-blocking");
  return kind == PoolKind::tasks ? *tasks : *blocking;
}

}  // namespace

void submit(PoolKind kind, std::function<void()> job) {
  pool(kind).submit(std::move(job));
}

}  // namespace tarnwell::detail
