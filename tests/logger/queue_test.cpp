#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "logger/queue.hpp"

namespace vornlib_core::logger {
namespace {

using Queue = BoundedQueue<int>;
using namespace std::chrono_literals;

TEST(BoundedQueueTest, FullRefusesWithoutWaitingAndTakeFreesRoom) {
  Queue q(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(q.try_push(std::move(a)), Queue::PushResult::Ok);
  EXPECT_EQ(q.try_push(std::move(b)), Queue::PushResult::Ok);
  EXPECT_EQ(q.try_push(std::move(c)), Queue::PushResult::Full);

  std::vector<int> got;
  ASSERT_EQ(q.pop_all(got, 0ms), Queue::PopResult::Ok);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(q.try_push(std::move(c)), Queue::PushResult::Ok);
}

TEST(BoundedQueueTest, TimedReceiveReturnsTimeoutWhenEmpty) {
  Queue q(4);
  std::vector<int> got;
  EXPECT_EQ(q.pop_all(got, 1ms), Queue::PopResult::Timeout);
  EXPECT_TRUE(got.empty());
}

TEST(BoundedQueueTest, CloseKeepsQueuedItemsForConsumerAndRefusesProducers) {
  Queue q(4);
  q.push(1);
  q.close();
  EXPECT_EQ(q.push(2), Queue::PushResult::Closed);
  EXPECT_EQ(q.try_push(3), Queue::PushResult::Closed);
  std::vector<int> got;
  ASSERT_EQ(q.pop_all(got, 1ms), Queue::PopResult::Ok);
  EXPECT_EQ(got, std::vector<int>{1});
  EXPECT_EQ(q.pop_all(got, 1ms), Queue::PopResult::Closed);
}

TEST(BoundedQueueTest, CloseWakesBlockedProducer) {
  Queue q(1);
  q.push(1);
  std::thread producer([&] { EXPECT_EQ(q.push(2), Queue::PushResult::Closed); });
  q.close();
  producer.join();
}

TEST(BoundedQueueTest, BlockedProducerProceedsOnceConsumerTakes) {
  Queue q(1);
  q.push(1);
  std::thread producer([&] { EXPECT_EQ(q.push(2), Queue::PushResult::Ok); });
  std::vector<int> got;
  while (got.size() < 2) {
    ASSERT_NE(q.pop_all(got, 10s), Queue::PopResult::Closed);
  }
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(BoundedQueueTest, TakeAllOrCloseClosesOnlyWhenEmpty) {
  Queue q(4);
  q.push(1);
  std::vector<int> got;
  EXPECT_TRUE(q.take_all_or_close(got));
  EXPECT_FALSE(q.closed());
  EXPECT_FALSE(q.take_all_or_close(got));
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.try_push(2), Queue::PushResult::Closed);
}

TEST(BoundedQueueTest, HandOverPassesOnlyWhileConsumerWaits) {
  Queue q(0);
  // Nobody is receiving: a hand-over queue has no room at all.
  EXPECT_EQ(q.try_push(1), Queue::PushResult::Full);

  std::vector<int> got;
  std::thread consumer([&] { ASSERT_EQ(q.pop_all(got, 10s), Queue::PopResult::Ok); });
  int value = 7;
  // Retry until the consumer is parked in its wait; then exactly one value passes.
  while (q.try_push(std::move(value)) == Queue::PushResult::Full) std::this_thread::yield();
  consumer.join();
  EXPECT_EQ(got, std::vector<int>{7});
  EXPECT_EQ(q.try_push(8), Queue::PushResult::Full);
}

TEST(BoundedQueueTest, HandOverBlockingPushWaitsForConsumer) {
  Queue q(0);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_EQ(q.push(int{i}), Queue::PushResult::Ok);
  });
  std::vector<int> got;
  while (got.size() < 100) ASSERT_NE(q.pop_all(got, 10s), Queue::PopResult::Closed);
  producer.join();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace vornlib_core::logger
