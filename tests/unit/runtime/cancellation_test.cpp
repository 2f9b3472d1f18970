/*
 * Exercises a cancellation token through its three ways of noticing a cancel: callbacks, a
 * pollable descriptor and a timed wait. Copies of a token share one state, so a thread can cancel
 * through its own copy. The later tests fix how removing a callback behaves while that callback is
 * running.
 */
#include "runtime/cancellation.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace tarnwell {
namespace {

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 only probes the current state; the event mask is checked because poll also
  // counts descriptors that merely report an error.
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

TEST(CancellationTokenTest, CancelRunsEachCallbackOnceAndMakesTheFdReadable) {
  CancellationToken token;
  int calls = 0;
  token.on_cancel([&] { ++calls; });
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(readable(token.fd(), 0));
  token.cancel();
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(readable(token.fd(), 0));
  EXPECT_TRUE(readable(token.fd(), 0));  // stays readable for every later waiter
  int late = 0;
  token.on_cancel([&] { ++late; });
  // A callback added after the cancel runs inside on_cancel itself, so a late registration is not
  // lost.
  EXPECT_EQ(late, 1);
}

TEST(CancellationTokenTest, CopiesShareTheStateAndRemovedCallbacksDoNotRun) {
  CancellationToken token;
  CancellationToken copy = token;
  bool ran = false;
  auto id = copy.on_cancel([&] { ran = true; });
  copy.remove_callback(id);
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(copy == token);
  EXPECT_FALSE(CancellationToken() == token);
}

TEST(CancellationTokenTest, CancelFromAnotherThreadWakesPollAndWait) {
  CancellationToken token;
  std::atomic<bool> callback{false};
  token.on_cancel([&] { callback = true; });
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
  });
  EXPECT_TRUE(readable(token.fd(), 10000));
  EXPECT_TRUE(token.wait_for(std::chrono::seconds(10)));
  canceller.join();
  EXPECT_TRUE(callback);
  EXPECT_FALSE(CancellationToken().wait_for(std::chrono::milliseconds(1)));
}

// When remove_callback returns, the callback no longer runs, so its owner may destroy what it
// captured. Here the removal starts during the 50 ms sleep and must outlast it.
TEST(CancellationTokenTest, RemoveWaitsForARunningCallback) {
  CancellationToken token;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto id = token.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::thread canceller([token] { token.cancel(); });
  while (!started) std::this_thread::yield();
  token.remove_callback(id);
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(CancellationTokenTest, ACallbackMayRemoveItself) {
  CancellationToken token;
  // Declared before the lambda, which reads it by reference once the cancel comes.
  CancellationToken::CallbackId id = 0;
  bool ran = false;
  id = token.on_cancel([&] {
    // Waiting for the running callback here would mean waiting for itself, a deadlock.
    token.remove_callback(id);
    ran = true;
  });
  token.cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tarnwell
