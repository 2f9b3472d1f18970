// Where work runs. Command tasks and clone tasks go to spawn_task: a pool that starts a thread
// whenever none is idle, so a short command never waits behind a long one. Long blocking work
// (dump streams, hashing, scanning) goes to spawn_blocking, a pool of its own. Idle threads
// end after a while. The futures may be dropped; a task's exception is kept in its future.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace tarnwell {

namespace detail {
enum class PoolKind { tasks, blocking };
void submit(PoolKind pool, std::function<void()> job);

template <class F>
auto submit_with_future(PoolKind pool, F&& fn) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto future = task->get_future();
  submit(pool, [task] { (*task)(); });
  return future;
}
}  // namespace detail

template <class F>
auto spawn_task(F&& fn) {
  return detail::submit_with_future(detail::PoolKind::tasks, std::forward<F>(fn));
}

template <class F>
auto spawn_blocking(F&& fn) {
  return detail::submit_with_future(detail::PoolKind::blocking, std::forward<F>(fn));
}

}  // namespace tarnwell
