#pragma once

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vornlib_core::logger {

namespace detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Critical sections here are a few moves long: spinning beats parking in the kernel, which is what a contended
// std::mutex does at once. Only a holder that lost its CPU keeps the lock for long, so the waiter yields after
// tens of microseconds of spinning; yielding sooner hands the CPU to other processes on a busy machine.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 4096) {
          cpu_relax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() { return !locked_.exchange(true, std::memory_order_acquire); }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// Each producer thread keeps to one shard, so producers on different threads rarely share a cache line.
inline std::size_t thread_shard_seed() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t seed = next.fetch_add(1, std::memory_order_relaxed);
  return seed;
}

}  // namespace detail

// Bounded multi-producer, single-consumer queue with timed receive and a close signal.
//
// Producers append to one of several shards (one per thread, round robin), each behind its own short lock, so
// that they neither queue up behind one another nor share a counter. Every message is stamped with the
// monotonic clock inside its shard's lock, and the consumer hands messages out in stamp order: a message queued
// after another one, as seen by any thread, comes out after it. Stamps at or after the consumer's own reading
// at the start of a round wait for the next round, since an earlier one may still be on its way into a shard
// already passed.
//
// The consumer takes whole shards at once. Taken values are not destroyed but go back to the shards as spent
// slots that later producers overwrite, so that strings keep their storage and the steady state allocates
// nothing. Room is handed to shards in chunks from one counter of the whole capacity; a chunk's unused part
// stays with its shard, so a sharded queue may report full up to kChunk messages per shard early. Queues with a
// capacity below kMinShardedCapacity use one shard and one-message chunks and hold the bound exactly.
// Capacity 0 makes it a hand-over point: a push succeeds only while the consumer is waiting and nothing is in
// flight. close() ends it for producers; the consumer still receives what was queued before, then Closed.
template <class T>
class BoundedQueue {
  struct Entry {
    std::uint64_t stamp = 0;  // monotonic nanoseconds, taken under the shard lock
    T value{};
  };

 public:
  enum class PushResult { Ok, Full, Closed };
  enum class PopResult { Ok, Timeout, Closed };

  // What the consumer took, in queue order; valid until the consumer's next call.
  class Batch {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = T;
      using difference_type = std::ptrdiff_t;
      using pointer = T*;
      using reference = T&;
      iterator() = default;
      explicit iterator(T* const* p) : p_(p) {}
      reference operator*() const { return **p_; }
      pointer operator->() const { return *p_; }
      iterator& operator++() {
        ++p_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++p_;
        return old;
      }
      bool operator==(const iterator&) const = default;

     private:
      T* const* p_ = nullptr;
    };

    iterator begin() const { return iterator(order_.data()); }
    iterator end() const { return iterator(order_.data() + order_.size()); }
    std::size_t size() const { return order_.size(); }
    T& operator[](std::size_t i) const { return *order_[i]; }

   private:
    friend class BoundedQueue;
    std::vector<T*> order_;
  };

  explicit BoundedQueue(std::uint64_t capacity)
      : capacity_(capacity),
        shard_count_(capacity >= kMinShardedCapacity ? kMaxShards : 1),
        chunk_(shard_count_ == 1 ? 1 : kChunk) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // `fill(T& slot)` runs under a shard lock and must make `slot` the new message; the slot may hold a spent
  // value whose storage it can reuse. Called only when the push succeeds. Never waits.
  template <class F>
  PushResult try_push_with(F&& fill) {
    Shard& shard = shards_[detail::thread_shard_seed() % shard_count_];
    {
      std::unique_lock lock(shard.lock);
      if (closed_.load(std::memory_order_relaxed)) return PushResult::Closed;
      if (shard.budget == 0 && !reserve(shard)) return PushResult::Full;
      --shard.budget;
      Entry& slot = shard.count < shard.items.size() ? shard.items[shard.count] : shard.items.emplace_back();
      slot.stamp = now_ns();
      fill(slot.value);
      ++shard.count;
    }
    // Read first: the line stays shared among producers while the flag is already set.
    if (!work_.load(std::memory_order_seq_cst)) work_.store(true, std::memory_order_seq_cst);
    // Only the first producer after the consumer went to sleep pays for the wake-up.
    if (consumer_waiting_.load(std::memory_order_seq_cst) && consumer_waiting_.exchange(false)) {
      std::lock_guard wait_lock(wait_mutex_);
      not_empty_.notify_one();
    }
    return PushResult::Ok;
  }

  // As try_push_with, but waits as long as needed for room.
  template <class F>
  PushResult push_with(F&& fill) {
    for (;;) {
      const PushResult result = try_push_with(fill);
      if (result != PushResult::Full) return result;
      std::unique_lock wait_lock(wait_mutex_);
      blocked_producers_.fetch_add(1, std::memory_order_seq_cst);
      not_full_.wait(wait_lock, [&] { return closed_.load() || has_room(); });
      blocked_producers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  PushResult try_push(T&& value) {
    return try_push_with([&](T& slot) { slot = std::move(value); });
  }
  PushResult push(T&& value) {
    return push_with([&](T& slot) { slot = std::move(value); });
  }

  // Consumer only. Fills `batch` with messages in queue order, waiting at most `timeout` for the first one.
  // Ok means batch.size() > 0.
  PopResult pop_all(Batch& batch, std::chrono::milliseconds timeout) {
    const bool small_batch = batch.size() < kSmallBatch;
    batch.order_.clear();
    if (capacity_ >= kMinShardedCapacity) {
      // A consumer faster than its producers would take one message per round; letting a few microseconds of
      // traffic gather first keeps the shards' cache lines quiet.
      if (small_batch && has_work()) pause_for(kGather);
      spin_for_work();
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!has_work() && !wait_for_work(deadline)) {
        if (closed_.load()) return PopResult::Closed;
        release_spent();
        return PopResult::Timeout;
      }
      sweep(batch);
      if (batch.size() != 0) return PopResult::Ok;
    }
  }

  // Consumer only, never waits. Takes what is queued and returns true; when nothing is queued, closes the queue
  // under every shard lock and returns false, so no producer can slip a message in behind the last look.
  bool take_all_or_close(Batch& batch) {
    batch.order_.clear();
    for (;;) {
      if (!has_work()) {
        lock_all();
        bool empty = held_count_[held_side_] == 0;
        for (std::size_t i = 0; i < shard_count_; ++i) empty = empty && shards_[i].count == 0;
        if (empty) closed_.store(true);
        unlock_all();
        if (empty) {
          wake_all();
          return false;
        }
      }
      sweep(batch);
      if (batch.size() != 0) return true;
    }
  }

  void close() {
    lock_all();
    closed_.store(true);
    unlock_all();
    wake_all();
  }

  // Destroys whatever is still queued or held (consumer side, after it has stopped).
  void clear() {
    lock_all();
    for (std::size_t i = 0; i < shard_count_; ++i) {
      shards_[i].items.clear();
      shards_[i].count = 0;
    }
    unlock_all();
    for (auto& taken : taken_) taken.clear();
    for (auto& held : held_) held.clear();
    held_count_ = {};
  }

  bool closed() const { return closed_.load(); }

 private:
  static constexpr std::size_t kMaxShards = 16;
  static constexpr std::uint64_t kMinShardedCapacity = 4096;
  // Spent slots are kept while traffic lasts (freeing them on the consumer would slow it just when it is
  // busiest); once the queue has been quiet for a whole timeout, all but this many per vector are freed.
  static constexpr std::size_t kIdleSpentSlots = 64;
  // How long the consumer polls before it sleeps: under steady traffic it never needs waking, which would cost
  // a system call per message.
  static constexpr auto kSpin = std::chrono::microseconds(50);
  static constexpr auto kGather = std::chrono::microseconds(20);
  static constexpr std::size_t kSmallBatch = 64;
  static constexpr std::uint64_t kChunk = 64;

  struct alignas(64) Shard {
    detail::SpinLock lock;
    std::vector<Entry> items;  // [0, count) queued, the rest spent slots
    std::size_t count = 0;
    std::uint64_t budget = 0;  // room reserved from reserved_ and not used yet
  };

  static std::uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
  }

  // How much the whole queue may hold right now; a hand-over queue holds one message while the consumer waits.
  std::uint64_t current_capacity() const {
    if (capacity_ != 0) return capacity_;
    return consumer_waiting_.load(std::memory_order_seq_cst) ? 1 : 0;
  }

  // Under the shard's lock: moves up to one chunk of room from the whole capacity to the shard.
  bool reserve(Shard& shard) {
    const std::uint64_t cap = current_capacity();
    std::uint64_t r = reserved_.load(std::memory_order_seq_cst);
    for (;;) {
      if (r >= cap) return false;
      const std::uint64_t want = std::min(chunk_, cap - r);
      if (reserved_.compare_exchange_weak(r, r + want, std::memory_order_seq_cst)) {
        shard.budget += want;
        return true;
      }
    }
  }

  bool has_room() const { return reserved_.load(std::memory_order_seq_cst) < current_capacity(); }

  bool has_work() const { return work_.load(std::memory_order_seq_cst) || held_count_[held_side_] != 0; }

  void release_spent() {
    auto shrink = [](std::vector<Entry>& v, std::size_t keep) {
      if (v.size() <= std::max(keep, kIdleSpentSlots)) return;
      v.resize(std::max(keep, kIdleSpentSlots));
      v.shrink_to_fit();
    };
    for (std::size_t i = 0; i < shard_count_; ++i) {
      shrink(taken_[i], 0);
      std::lock_guard lock(shards_[i].lock);
      shrink(shards_[i].items, shards_[i].count);
    }
    for (auto& held : held_) shrink(held, 0);
  }

  // Sleeps until a message is announced or the deadline passes; false on timeout or close with nothing queued.
  bool wait_for_work(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock wait_lock(wait_mutex_);
    for (;;) {
      if (has_work()) return true;
      if (closed_.load()) return false;
      consumer_waiting_.store(true, std::memory_order_seq_cst);
      // A hand-over queue has room exactly while we wait: let blocked producers in.
      if (capacity_ == 0 && blocked_producers_.load(std::memory_order_seq_cst) != 0) not_full_.notify_all();
      if (has_work()) {
        consumer_waiting_.store(false);
        return true;
      }
      const bool timed_out = not_empty_.wait_until(wait_lock, deadline) == std::cv_status::timeout;
      consumer_waiting_.store(false);
      if (timed_out) return has_work();
    }
  }

  // Takes every shard and merges them with the messages held back last time into `batch`, in stamp order.
  void sweep(Batch& batch) {
    work_.store(false, std::memory_order_seq_cst);
    const std::uint64_t limit = now_ns();
    std::uint64_t taken_now = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
      Shard& shard = shards_[i];
      std::vector<Entry>& mine = taken_[i];
      {
        std::lock_guard lock(shard.lock);
        taken_count_[i] = shard.count;
        if (shard.count != 0) {
          mine.swap(shard.items);
          shard.count = 0;
        }
      }
      taken_now += taken_count_[i];
    }
    if (taken_now != 0) {
      reserved_.fetch_sub(taken_now, std::memory_order_seq_cst);
      if (blocked_producers_.load(std::memory_order_seq_cst) != 0) {
        std::lock_guard wait_lock(wait_mutex_);
        not_full_.notify_all();
      }
    }
    merge(batch, limit);
  }

  void merge(Batch& batch, std::uint64_t limit) {
    std::vector<Entry>& held = held_[held_side_];
    std::vector<Entry>& next_held = held_[held_side_ ^ 1];
    std::size_t& next_held_count = held_count_[held_side_ ^ 1];
    next_held_count = 0;
    // Runs: every shard's take and the previous hold-back, each already in number order.
    struct Run {
      Entry* at;
      Entry* end;
    };
    std::array<Run, kMaxShards + 1> runs{};
    std::size_t n = 0;
    if (held_count_[held_side_] != 0) runs[n++] = {held.data(), held.data() + held_count_[held_side_]};
    for (std::size_t i = 0; i < shard_count_; ++i) {
      if (taken_count_[i] != 0) runs[n++] = {taken_[i].data(), taken_[i].data() + taken_count_[i]};
    }
    while (n != 0) {
      std::size_t best = 0;
      for (std::size_t r = 1; r < n; ++r) {
        if (runs[r].at->stamp < runs[best].at->stamp) best = r;
      }
      Entry* e = runs[best].at++;
      if (e->stamp < limit) {
        batch.order_.push_back(&e->value);
      } else {
        // Swapped, not moved: the slot left behind keeps storage for the producer that reuses it.
        Entry& keep = next_held_count < next_held.size() ? next_held[next_held_count] : next_held.emplace_back();
        ++next_held_count;
        keep.stamp = e->stamp;
        std::swap(keep.value, e->value);
      }
      if (runs[best].at == runs[best].end) runs[best] = runs[--n];
    }
    // The old hold-back is referenced by this batch; it is cleared on the sweep after next.
    held_side_ ^= 1;
  }

  void lock_all() {
    for (std::size_t i = 0; i < shard_count_; ++i) shards_[i].lock.lock();
  }
  void unlock_all() {
    for (std::size_t i = 0; i < shard_count_; ++i) shards_[i].lock.unlock();
  }
  void wake_all() {
    std::lock_guard wait_lock(wait_mutex_);
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  void spin_for_work() {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 1; !has_work(); ++i) {
      detail::cpu_relax();
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
    }
  }

  static void pause_for(std::chrono::microseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    do {
      for (int i = 0; i < 64; ++i) detail::cpu_relax();
    } while (std::chrono::steady_clock::now() < until);
  }

  const std::uint64_t capacity_;
  const std::size_t shard_count_;
  const std::uint64_t chunk_;
  std::array<Shard, kMaxShards> shards_;

  // Producers and consumer.
  alignas(64) std::atomic<std::uint64_t> reserved_{0};  // queued messages plus the shards' unused budgets
  alignas(64) std::atomic<bool> work_{false};           // set after a push, cleared by the consumer's sweep
  alignas(64) std::atomic<bool> consumer_waiting_{false};
  std::atomic<bool> closed_{false};  // written under every shard lock
  std::atomic<std::uint64_t> blocked_producers_{0};
  std::mutex wait_mutex_;  // for the two condition variables only
  std::condition_variable not_empty_;
  std::condition_variable not_full_;

  // Consumer only.
  alignas(64) std::array<std::vector<Entry>, kMaxShards> taken_;
  std::array<std::size_t, kMaxShards> taken_count_{};
  std::array<std::vector<Entry>, 2> held_;  // [0, held_count_) held back for the next sweep
  std::array<std::size_t, 2> held_count_{};
  std::size_t held_side_ = 0;
};

}  // namespace vornlib_core::logger
