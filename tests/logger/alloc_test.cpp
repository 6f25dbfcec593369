// Every allocation in this test binary goes through the counter below, on every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "logger/sink.hpp"
#include "queue.hpp"
#include "test_support.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// g++ sees these inlined into gtest's `new TestClass` / `delete` pairs and takes free() on a new'd pointer for a
// mismatch; here both sides are ours and both use malloc/free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t al) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t al) { return operator new(n, al); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vornlib_core::logger {
namespace {

// Once the slots and the file's buffer exist, a record costs no allocation on either thread: not for its path,
// its line, the queue, the rate check, a drop or the write. The entries are built beforehand, since building one
// allocates its message.
TEST(AllocationTest, NothingIsAllocatedPerRecordOnceWarm) {
  struct Row {
    const char* name;
    OverflowPolicy policy;
    std::optional<std::uint32_t> rate_limit;
  };
  const std::vector<Row> rows = {{"Block", OverflowPolicy::Block, std::nullopt},
                                 {"DropNewest", OverflowPolicy::DropNewest, std::nullopt},
                                 {"RateLimited", OverflowPolicy::Block, 100}};
  for (const auto& [name, policy, rate_limit] : rows) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    LoggerConfig c;
    c.log_dir = dir.path();
    c.rate_limit_per_sec = rate_limit;
    c.channel_capacity = 64;  // the slots reach their full number while warming up
    auto logger = Logger::with_overflow(c, policy, std::make_shared<testing::FakeClock>(testing::kMarch7)).value();
    const std::string message(100, 'm');
    auto batch = [&](int n) {
      std::vector<LogEntry> entries;
      for (int i = 0; i < n; ++i) entries.push_back({"svc.part", kInfo, message, {"tag"}, 0, 7});
      return entries;
    };
    // Warm means every slot has carried a record: under DropNewest most records may be dropped meanwhile, and
    // with rate limiting on only the first 200 pass (more than there are slots).
    for (std::uint64_t sent = 0; sent < 1000 + logger->stats().dropped_info && logger->stats().rate_limited == 0;) {
      for (auto& e : batch(1000)) (void)logger->log(std::move(e));
      sent += 1000;
    }
    auto entries = batch(20000);
    const std::uint64_t before = g_allocations.load();
    for (auto& e : entries) (void)logger->log(std::move(e));
    const std::uint64_t during = g_allocations.load() - before;
    logger->shutdown();
    EXPECT_EQ(during, 0u);
  }
}

// A queue kept full goes through a chain of its largest segments; drained ones go back to their ring, so once
// warm even the longest backlog allocates nothing (nor frees the storage its values keep).
TEST(AllocationTest, FullQueueReusesItsDrainedSegments) {
  using Queue = BoundedQueue<int>;
  constexpr int kCapacity = 100000;
  Queue q(kCapacity);
  Queue::Batch batch;
  auto fill_and_take = [&] {
    for (int i = 0; i < kCapacity; ++i) ASSERT_EQ(q.try_push(int{i}), Queue::PushResult::Ok);
    ASSERT_EQ(q.pop_all(batch, std::chrono::milliseconds(0)), Queue::PopResult::Ok);
    ASSERT_EQ(batch.size(), static_cast<std::size_t>(kCapacity));
  };
  for (int i = 0; i < 4; ++i) fill_and_take();
  const std::uint64_t before = g_allocations.load();
  for (int i = 0; i < 8; ++i) fill_and_take();
  EXPECT_EQ(g_allocations.load() - before, 0u);
}

}  // namespace
}  // namespace vornlib_core::logger
