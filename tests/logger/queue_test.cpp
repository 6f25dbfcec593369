#include "queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
  EXPECT_EQ(got.size(), 0u);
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
  const char* storage = batch[0].data();
  // Once the consumer is done with a slot, the producer comes round to it again, sees its old value and may
  // keep its storage.
  bool reused = false;
  for (int i = 0; i < 64 && !reused; ++i) {
    q.push_with([&](std::string& slot) {
      reused = slot.data() == storage;
      slot.resize(1);
      slot[0] = 'b';
    });
    ASSERT_EQ(q.pop_all(batch, 0ms), BoundedQueue<std::string>::PopResult::Ok);
    EXPECT_EQ(batch[0], "b");
  }
  EXPECT_TRUE(reused);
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

// Large queues are sharded per producer thread; what comes out must still be one FIFO order.
TEST(BoundedQueueTest, ShardedQueueKeepsOrderAcrossThreads) {
  BoundedQueue<int> q(100000);
  constexpr int kThreads = 4, kTotal = 200000;
  // Each value is pushed only after the previous one was, by whichever thread's turn it is, so the values are
  // ordered by happens-before although they go through different shards.
  std::atomic<int> turn = 0;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int v = t; v < kTotal; v += kThreads) {
        // Yield, not spin: with more producers than processors the one whose turn it is must get to run.
        while (turn.load(std::memory_order_acquire) != v) std::this_thread::yield();
        ASSERT_EQ(q.push(int{v}), Queue::PushResult::Ok);
        turn.store(v + 1, std::memory_order_release);
      }
    });
  }
  Queue::Batch batch;
  std::vector<int> got;
  while (got.size() < kTotal) {
    ASSERT_NE(q.pop_all(batch, 10s), Queue::PopResult::Closed);
    for (int v : batch) got.push_back(v);
  }
  for (auto& p : producers) p.join();
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], i);
}

TEST(BoundedQueueTest, ShardedQueueHoldsItsCapacityForOneThread) {
  BoundedQueue<int> q(4096);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(q.try_push(int{i}), Queue::PushResult::Ok) << i;
  EXPECT_EQ(q.try_push(0), Queue::PushResult::Full);
  Queue::Batch batch;
  ASSERT_EQ(q.pop_all(batch, 0ms), Queue::PopResult::Ok);
  EXPECT_EQ(batch.size(), 4096u);
  EXPECT_EQ(q.try_push(0), Queue::PushResult::Ok);
}

TEST(BoundedQueueTest, ShardedQueueLosesNothingUnderConcurrentClose) {
  BoundedQueue<int> q(100000);
  std::atomic<long> accepted = 0;
  std::atomic<bool> stop = false;  // as the logger's shut-down flag: pushes already under way still land
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&] {
      while (!stop.load() && q.push(1) == Queue::PushResult::Ok) accepted.fetch_add(1);
    });
  }
  Queue::Batch batch;
  long got = 0;
  while (got < 20000) {
    ASSERT_EQ(q.pop_all(batch, 10s), Queue::PopResult::Ok);
    got += static_cast<long>(batch.size());
  }
  stop.store(true);
  while (q.take_all_or_close(batch)) got += static_cast<long>(batch.size());
  for (auto& p : producers) p.join();
  EXPECT_EQ(got, accepted.load());
}

}  // namespace
}  // namespace vornlib_core::logger
