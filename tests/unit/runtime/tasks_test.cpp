/*
 * Checks the two ways of starting work and the bounded channel that passes items between threads.
 * Tasks hand their result or exception back through a future. The channel makes senders wait on an
 * item count and, if given, on a total weight; closing it refuses new items but lets queued ones
 * be received. Short sleeps give another thread time to block before the test looks at it.
 */
#include "runtime/channel.h"
#include "runtime/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

TEST(TasksTest, AShortTaskNeverWaitsBehindALongOne) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  // More long tasks than any fixed pool would have threads.
  std::vector<std::future<void>> long_tasks;
  // Each task holds a copy of the shared gate and blocks until release is set, so the 32 tasks are
  // unfinished while the quick one must run.
  for (int i = 0; i < 32; ++i) long_tasks.push_back(spawn_task([gate] { gate.wait(); }));
  auto quick = spawn_task([] { return 42; });
  // Generous: this only fails when the quick task is stuck behind the blocked ones.
  ASSERT_EQ(quick.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(quick.get(), 42);
  // The gate has to open before the loop below, or the first get would block forever.
  release.set_value();
  for (auto& f : long_tasks) f.get();
}

TEST(TasksTest, BlockingPoolRunsWorkAndKeepsExceptions) {
  auto sum = spawn_blocking([] {
    long total = 0;
    for (int i = 1; i <= 1000; ++i) total += i;
    return total;
  });
  EXPECT_EQ(sum.get(), 500500);
  auto fails = spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(fails.get(), std::runtime_error);
}

TEST(ChannelTest, DeliversInOrderAndDrainsAfterClose) {
  Channel<int> channel(4);
  EXPECT_TRUE(channel.send(1));
  EXPECT_TRUE(channel.send(2));
  channel.close();
  EXPECT_FALSE(channel.send(3));
  EXPECT_EQ(channel.receive(), 1);
  EXPECT_EQ(channel.receive(), 2);
  // An empty optional marks the end: closed and nothing left to take.
  EXPECT_EQ(channel.receive(), std::nullopt);
  EXPECT_TRUE(channel.closed());
}

TEST(ChannelTest, SenderWaitsWhileFullByCount) {
  Channel<int> channel(2);
  ASSERT_TRUE(channel.send(1));
  ASSERT_TRUE(channel.send(2));
  std::atomic<bool> third_sent{false};
  std::thread sender([&] {
    channel.send(3);
    third_sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_sent);
  EXPECT_EQ(channel.receive(), 1);
  sender.join();
  EXPECT_TRUE(third_sent);
  // The sender has been joined, so 3 is surely queued behind 2 and no waiting is needed.
  EXPECT_EQ(channel.try_receive(), 2);
  EXPECT_EQ(channel.try_receive(), 3);
  EXPECT_EQ(channel.try_receive(), std::nullopt);
}

TEST(ChannelTest, ByteBudgetBoundsQueuedWeightButPassesAnOversizeItemAlone) {
  Channel<std::string> channel(32, 10, [](const std::string& s) { return s.size(); });
  ASSERT_TRUE(channel.send(std::string(6, 'a')));
  ASSERT_TRUE(channel.send(std::string(4, 'b')));  // exactly at the budget
  std::atomic<int> sent{0};
  std::thread sender([&] {
    channel.send("c");
    ++sent;
    channel.send(std::string(25, 'd'));  // heavier than the whole budget
    ++sent;
  });
  std::this_thread::sleep_for(50ms);
  // The queue weighs 6 + 4 = 10, so even one more byte has to wait.
  EXPECT_EQ(sent, 0);
  // Taking the 6 leaves 4; "c" brings it to 5 and passes, while the 25 would make 30 and blocks.
  EXPECT_EQ(channel.receive()->size(), 6u);
  while (sent < 1) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent, 1);  // the oversize item waits until the channel is empty
  EXPECT_EQ(channel.receive()->size(), 4u);
  EXPECT_EQ(channel.receive(), "c");
  EXPECT_EQ(channel.receive()->size(), 25u);
  sender.join();
  EXPECT_EQ(sent, 2);
}

TEST(ChannelTest, CloseWakesWaitingSendersAndReceivers) {
  Channel<int> full(1);
  // Fills the only slot, so the next send has to wait.
  ASSERT_TRUE(full.send(0));
  auto blocked_send = std::async(std::launch::async, [&] { return full.send(1); });
  Channel<int> empty(1);
  auto blocked_receive = std::async(std::launch::async, [&] { return empty.receive(); });
  std::this_thread::sleep_for(20ms);
  full.close();
  empty.close();
  EXPECT_FALSE(blocked_send.get());
  EXPECT_EQ(blocked_receive.get(), std::nullopt);
}

}  // namespace
}  // namespace tarnwell
