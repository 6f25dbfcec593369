#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "logger/queue.hpp"

namespace vornlib_core::logger {
namespace {

using Queue = BoundedQueue<int>;

std::vector<int> taken(Queue::Batch& batch) { return {batch.begin(), batch.end()}; }
using namespace std::chrono_literals;

TEST(BoundedQueueTest, FullRefusesWithoutWaitingAndTakeFreesRoom) {
  Queue q(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(q.try_push(std::move(a)), Queue::PushResult::Ok);
  EXPECT_EQ(q.try_push(std::move(b)), Queue::PushResult::Ok);
  EXPECT_EQ(q.try_push(std::move(c)), Queue::PushResult::Full);

  Queue::Batch got;
  ASSERT_EQ(q.pop_all(got, 0ms), Queue::PopResult::Ok);
  EXPECT_EQ(taken(got), (std::vector<int>{1, 2}));
  EXPECT_EQ(q.try_push(std::move(c)), Queue::PushResult::Ok);
}

TEST(BoundedQueueTest, TimedReceiveReturnsTimeoutWhenEmpty) {
  Queue q(4);
  Queue::Batch got;
  EXPECT_EQ(q.pop_all(got, 1ms), Queue::PopResult::Timeout);
  EXPECT_EQ(got.count, 0u);
}

TEST(BoundedQueueTest, CloseKeepsQueuedItemsForConsumerAndRefusesProducers) {
  Queue q(4);
  q.push(1);
  q.close();
  EXPECT_EQ(q.push(2), Queue::PushResult::Closed);
  EXPECT_EQ(q.try_push(3), Queue::PushResult::Closed);
  Queue::Batch got;
  ASSERT_EQ(q.pop_all(got, 1ms), Queue::PopResult::Ok);
  EXPECT_EQ(taken(got), std::vector<int>{1});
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
  Queue::Batch batch;
  std::vector<int> got;
  while (got.size() < 2) {
    ASSERT_NE(q.pop_all(batch, 10s), Queue::PopResult::Closed);
    for (int v : batch) got.push_back(v);
  }
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(BoundedQueueTest, SpentSlotsComeBackForReuse) {
  BoundedQueue<std::string> q(4);
  q.push(std::string(100, 'a'));
  BoundedQueue<std::string>::Batch batch;
  ASSERT_EQ(q.pop_all(batch, 0ms), BoundedQueue<std::string>::PopResult::Ok);
  const char* storage = batch.begin()->data();
  // The next pop hands the spent slot back; a producer then sees its old value and may keep its storage.
  q.push("c");
  ASSERT_EQ(q.pop_all(batch, 0ms), BoundedQueue<std::string>::PopResult::Ok);
  q.push_with([&](std::string& slot) {
    EXPECT_EQ(slot.data(), storage);
    slot.assign("b");
  });
  ASSERT_EQ(q.pop_all(batch, 0ms), BoundedQueue<std::string>::PopResult::Ok);
  EXPECT_EQ(*batch.begin(), "b");
}

TEST(BoundedQueueTest, TakeAllOrCloseClosesOnlyWhenEmpty) {
  Queue q(4);
  q.push(1);
  Queue::Batch got;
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

  Queue::Batch got;
  std::thread consumer([&] { ASSERT_EQ(q.pop_all(got, 10s), Queue::PopResult::Ok); });
  int value = 7;
  // Retry until the consumer is parked in its wait; then exactly one value passes.
  while (q.try_push(std::move(value)) == Queue::PushResult::Full) std::this_thread::yield();
  consumer.join();
  EXPECT_EQ(taken(got), std::vector<int>{7});
  EXPECT_EQ(q.try_push(8), Queue::PushResult::Full);
}

TEST(BoundedQueueTest, HandOverBlockingPushWaitsForConsumer) {
  Queue q(0);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_EQ(q.push(int{i}), Queue::PushResult::Ok);
  });
  Queue::Batch batch;
  std::vector<int> got;
  while (got.size() < 100) {
    ASSERT_NE(q.pop_all(batch, 10s), Queue::PopResult::Closed);
    for (int v : batch) got.push_back(v);
  }
  producer.join();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace vornlib_core::logger
