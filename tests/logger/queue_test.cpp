#include "queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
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

// True once `done()` holds; false if it still does not after ten seconds.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(BoundedQueueTest, CloseWakesBlockedProducer) {
  Queue q(1);
  q.push(1);
  std::thread producer([&] { EXPECT_EQ(q.push(2), Queue::PushResult::Closed); });
  // Closed only once the producer waits for room, or the test would pass for a push that never blocked.
  ASSERT_TRUE(eventually([&] { return q.blocked_producers() == 1; }));
  q.close();
  producer.join();
}

TEST(BoundedQueueTest, BlockedProducerProceedsOnceConsumerTakes) {
  Queue q(1);
  q.push(1);
  std::thread producer([&] { EXPECT_EQ(q.push(2), Queue::PushResult::Ok); });
  ASSERT_TRUE(eventually([&] { return q.blocked_producers() == 1; }));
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

// Every producer thread pushes into a ring of its own; what comes out must still be one FIFO order.
TEST(BoundedQueueTest, KeepsHappensBeforeOrderAcrossProducerThreads) {
  BoundedQueue<int> q(100000);
  constexpr int kThreads = 4, kTotal = 200000;
  // Each value is pushed only after the previous one was, by whichever thread's turn it is, so the values are
  // ordered by happens-before although they go through different rings.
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

// From 4096 up room is taken in chunks per ring; a single ring still gets all of it, and no more.
TEST(BoundedQueueTest, ChunkedRoomGivesOneThreadTheWholeCapacity) {
  BoundedQueue<int> q(4096);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(q.try_push(int{i}), Queue::PushResult::Ok) << i;
  EXPECT_EQ(q.try_push(0), Queue::PushResult::Full);
  Queue::Batch batch;
  ASSERT_EQ(q.pop_all(batch, 0ms), Queue::PopResult::Ok);
  EXPECT_EQ(batch.size(), 4096u);
  EXPECT_EQ(q.try_push(0), Queue::PushResult::Ok);
}

// A ring outgrows its first segment under a backlog, links larger ones while the consumer is partway through
// the one before, and goes back to a small one after a quiet spell: through all of it, one FIFO order, the
// whole capacity and not one message more.
TEST(BoundedQueueTest, GrowingAndShrinkingRingKeepsOrderAndCapacity) {
  constexpr std::size_t kCapacity = 100000;
  Queue q(kCapacity);
  std::mt19937 rng(7);
  Queue::Batch batch;
  int pushed = 0;
  std::vector<int> got;
  auto take = [&] {
    if (q.pop_all(batch, 0ms) == Queue::PopResult::Ok) got.insert(got.end(), batch.begin(), batch.end());
  };
  for (int round = 0; round < 300; ++round) {
    // Now and then a burst fills the queue to the brim.
    const int burst = round % 25 == 12 ? static_cast<int>(kCapacity)
                                       : std::uniform_int_distribution<int>(0, round % 10 == 0 ? 40000 : 600)(rng);
    for (int i = 0; i < burst; ++i) {
      const auto result = q.try_push(int{pushed});
      if (pushed - got.size() == kCapacity) {
        ASSERT_EQ(result, Queue::PushResult::Full) << "round " << round;
        break;
      }
      ASSERT_EQ(result, Queue::PushResult::Ok) << "round " << round << ", " << pushed - got.size() << " queued";
      ++pushed;
    }
    switch (rng() % 3) {
      case 0:  // the backlog grows
        break;
      case 1:
        take();
        break;
      case 2:  // drained, then quiet for a whole timeout: grown rings are asked to shrink
        take();
        ASSERT_EQ(q.pop_all(batch, 1ms), Queue::PopResult::Timeout);
        break;
    }
  }
  take();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(pushed));
  for (int i = 0; i < pushed; ++i) ASSERT_EQ(got[i], i);
}

// How many slots a steady trickle (one push, one take, a thousand times) goes round.
std::size_t slots_gone_round(Queue& q) {
  std::set<const int*> slots;
  Queue::Batch batch;
  for (int i = 0; i < 1000; ++i) {
    q.push_with([&](int& slot) {
      slots.insert(&slot);
      slot = i;
    });
    EXPECT_EQ(q.pop_all(batch, 0ms), Queue::PopResult::Ok);
  }
  return slots.size();
}

// After a burst has grown the ring, a quiet spell takes it back to a segment as small as a fresh one's, so that
// the trickle that follows stays in a few cache lines instead of sweeping the burst's.
TEST(BoundedQueueTest, RingGoesBackToASmallSegmentAfterAQuietSpell) {
  Queue q(100000);
  const std::size_t fresh = slots_gone_round(q);
  for (int i = 0; i < 50000; ++i) ASSERT_EQ(q.try_push(int{i}), Queue::PushResult::Ok);
  Queue::Batch batch;
  ASSERT_EQ(q.pop_all(batch, 0ms), Queue::PopResult::Ok);
  ASSERT_EQ(batch.size(), 50000u);
  ASSERT_EQ(q.pop_all(batch, 1ms), Queue::PopResult::Timeout);
  EXPECT_EQ(slots_gone_round(q), fresh);
}

// A ring takes room in chunks and keeps the values it carried. Two hundred threads in turn, each pushing once,
// would leave nearly all the room taken and every value alive, were their rings kept.
TEST(BoundedQueueTest, RingsOfEndedThreadsAreLetGo) {
  using PtrQueue = BoundedQueue<std::shared_ptr<int>>;
  PtrQueue q(4096);
  PtrQueue::Batch batch;
  std::vector<std::weak_ptr<int>> carried;
  for (int i = 0; i < 200; ++i) {
    std::thread([&] { EXPECT_EQ(q.try_push(std::make_shared<int>(i)), PtrQueue::PushResult::Ok); }).join();
    ASSERT_EQ(q.pop_all(batch, 10s), PtrQueue::PopResult::Ok) << "thread " << i;
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(*batch[0], i);
    carried.push_back(batch[0]);
  }
  ASSERT_EQ(q.pop_all(batch, 0ms), PtrQueue::PopResult::Timeout);
  EXPECT_EQ(std::count_if(carried.begin(), carried.end(), [](const auto& w) { return !w.expired(); }), 0);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(q.try_push(std::make_shared<int>(i)), PtrQueue::PushResult::Ok) << i;
  EXPECT_EQ(q.try_push(std::make_shared<int>(0)), PtrQueue::PushResult::Full);
}

// Producer threads come and go while the consumer drains: each round, short-lived threads push a burst and end
// and two long-lived ones push one each; then all is quiet until the consumer has timed out, so that rings
// grown in one round shrink in the next. Room is tight, so producers block as well. Everything pushed must come
// out once, each thread's pushes in their order, and every round after the one before it.
TEST(BoundedQueueTest, ProducersStartAndEndWhileConsumerDrains) {
  using StringQueue = BoundedQueue<std::string>;
  constexpr int kRounds = 6, kLongLived = 2, kShortLived = 4;
  StringQueue q(4096);
  std::atomic<int> timeouts = 0;
  std::vector<std::string> got;
  std::thread consumer([&] {
    StringQueue::Batch batch;
    for (;;) {
      const auto result = q.pop_all(batch, 1ms);
      if (result == StringQueue::PopResult::Closed) return;
      if (result == StringQueue::PopResult::Timeout) timeouts.fetch_add(1);
      for (const std::string& value : batch) got.push_back(value);
    }
  });
  auto burst = [&](int round, int producer, int n) {
    for (int i = 0; i < n; ++i) {
      // Into the spent slot's own storage, as the logger does.
      const auto result = q.push_with([&](std::string& slot) {
        slot.resize(32);
        slot.resize(static_cast<std::size_t>(std::snprintf(slot.data(), 32, "%d %d %d", round, producer, i)));
      });
      ASSERT_EQ(result, StringQueue::PushResult::Ok);
    }
  };
  std::map<std::pair<int, int>, int> expected;  // (round, producer) -> pushes
  std::atomic<int> round_open = -1;
  std::atomic<int> long_done = 0;
  std::vector<std::thread> long_lived;
  for (int p = 0; p < kLongLived; ++p) {
    for (int round = 0; round < kRounds; ++round) expected[{round, p}] = round % 2 == 0 ? 6000 : 50;
    long_lived.emplace_back([&, p] {
      for (int round = 0; round < kRounds; ++round) {
        while (round_open.load() < round) std::this_thread::yield();
        burst(round, p, expected.at({round, p}));
        long_done.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int p = kLongLived; p < kLongLived + kShortLived; ++p) expected[{round, p}] = 1 + (round * 7 + p) % 5 * 700;
    round_open.store(round);
    std::vector<std::thread> short_lived;
    for (int p = kLongLived; p < kLongLived + kShortLived; ++p) {
      short_lived.emplace_back(burst, round, p, expected.at({round, p}));
    }
    for (auto& t : short_lived) t.join();
    ASSERT_TRUE(eventually([&] { return long_done.load() == (round + 1) * kLongLived; }));
    const int before = timeouts.load();
    ASSERT_TRUE(eventually([&] { return timeouts.load() > before; }));
  }
  for (auto& t : long_lived) t.join();
  q.close();
  consumer.join();

  std::map<std::pair<int, int>, int> seen;
  int last_round = 0;
  for (const std::string& value : got) {
    int round = -1, producer = -1, i = -1;
    ASSERT_EQ(std::sscanf(value.c_str(), "%d %d %d", &round, &producer, &i), 3) << value;
    ASSERT_GE(round, last_round) << value;
    last_round = round;
    ASSERT_EQ(i, (seen[{round, producer}]++)) << value;
  }
  EXPECT_EQ(seen, expected);
}

TEST(BoundedQueueTest, EveryAcceptedPushIsHandedOutUnderConcurrentClose) {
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
