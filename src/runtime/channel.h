// A bounded channel between threads: at most max_items queued, and, when a weigh function is
// given, at most max_bytes of queued weight. An item heavier than the whole budget still passes
// once the channel is empty, so a large item cannot wedge the pipe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwell {

template <class T>
class Channel {
 public:
  using Weigh = std::function<std::size_t(const T&)>;

  explicit Channel(std::size_t max_items,
                   std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                   Weigh weigh = {})
      : max_items_(max_items == 0 ? 1 : max_items),
        max_bytes_(max_bytes),
        weigh_(std::move(weigh)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the channel is full. False, with the item dropped, once it is closed.
  bool send(T item) {
    std::size_t weight = weigh_ ? weigh_(item) : 0;
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || has_room(weight); });
    if (closed_) return false;
    bytes_ += weight;
    items_.emplace_back(std::move(item), weight);
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item. Items sent before close() are still delivered; then nullopt.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop(lock);
  }

  std::optional<T> try_receive() {
    std::unique_lock lock(mutex_);
    return pop(lock);
  }

  // Wakes every waiting sender and receiver; later sends fail. Never blocks for long.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  bool has_room(std::size_t weight) const {
    if (items_.empty()) return true;
    if (items_.size() >= max_items_) return false;
    return weight <= max_bytes_ && bytes_ <= max_bytes_ - weight;
  }

  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    auto [item, weight] = std::move(items_.front());
    items_.pop_front();
    bytes_ -= weight;
    not_full_.notify_all();
    return std::optional<T>(std::move(item));
  }

  const std::size_t max_items_;
  const std::size_t max_bytes_;
  const Weigh weigh_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<std::pair<T, std::size_t>> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace tarnwell
