#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// The queue's critical sections are a few moves long: spinning beats parking in the kernel, which is what a
// contended std::mutex does at once. Yields after a short spin so that a preempted holder can finish.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 128) {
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

}  // namespace detail

// Bounded multi-producer, single-consumer queue. The consumer takes everything queued in one lock, so a busy
// consumer pays one lock per batch. Taken values are not destroyed: they go back to the queue as spent slots
// that later producers overwrite, so that strings keep their storage and the steady state allocates nothing.
// Capacity 0 makes it a hand-over point: a push succeeds only while the consumer is waiting and nothing is in
// flight. close() ends it for producers; the consumer still receives what was queued before, then Closed.
template <class T>
class BoundedQueue {
 public:
  enum class PushResult { Ok, Full, Closed };
  enum class PopResult { Ok, Timeout, Closed };

  // What the consumer takes: items[0, count) are the messages, in queue order; the rest are spent slots.
  struct Batch {
    std::vector<T> items;
    std::size_t count = 0;
    T* begin() { return items.data(); }
    T* end() { return items.data() + count; }
  };

  explicit BoundedQueue(std::uint64_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // `fill(T& slot)` runs under the queue's lock and must make `slot` the new message; the slot may hold a
  // spent value whose storage it can reuse. Never waits.
  template <class F>
  PushResult try_push_with(F&& fill) {
    std::unique_lock lock(mutex_);
    if (closed_) return PushResult::Closed;
    if (full()) return PushResult::Full;
    return push_locked(fill, lock);
  }

  // As try_push_with, but waits as long as needed for room.
  template <class F>
  PushResult push_with(F&& fill) {
    std::unique_lock lock(mutex_);
    while (!closed_ && full()) {
      ++blocked_producers_;
      not_full_.wait(lock);
      --blocked_producers_;
    }
    if (closed_) return PushResult::Closed;
    return push_locked(fill, lock);
  }

  PushResult try_push(T&& value) {
    return try_push_with([&](T& slot) { slot = std::move(value); });
  }
  PushResult push(T&& value) {
    return push_with([&](T& slot) { slot = std::move(value); });
  }

  // Consumer only. Swaps `batch` for everything queued, waiting at most `timeout` for the first message; the
  // spent slots in `batch` go back to the queue. Ok means batch.count > 0.
  PopResult pop_all(Batch& batch, std::chrono::milliseconds timeout) {
    const bool small_batch = batch.count < kSmallBatch;
    trim(batch);
    if (capacity_ >= kMinBatchingCapacity) {
      // A consumer faster than its producers would take one message per lock; letting a few microseconds of
      // traffic gather first keeps the lock and its cache lines quiet. Only for queues that can hold that much.
      if (small_batch && pending_.load(std::memory_order_relaxed) != 0) pause_for(kGather);
      spin_for_work();
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (count_ == 0) {
      if (closed_) return PopResult::Closed;
      consumer_waiting_ = true;
      // A hand-over queue has room exactly while we wait: let blocked producers in.
      if (capacity_ == 0 && blocked_producers_ != 0) not_full_.notify_one();
      const bool timed_out = not_empty_.wait_until(lock, deadline) == std::cv_status::timeout;
      consumer_waiting_ = false;
      if (timed_out && count_ == 0) return closed_ ? PopResult::Closed : PopResult::Timeout;
    }
    take_locked(batch, lock);
    return PopResult::Ok;
  }

  // Consumer only, never waits. Takes everything queued and returns true; when nothing is queued, closes the
  // queue in the same lock and returns false, so no producer can slip a message in behind the last look.
  bool take_all_or_close(Batch& batch) {
    trim(batch);
    std::unique_lock lock(mutex_);
    if (count_ == 0) {
      close_locked(lock);
      return false;
    }
    take_locked(batch, lock);
    return true;
  }

  void close() {
    std::unique_lock lock(mutex_);
    close_locked(lock);
  }

  // Destroys whatever is still queued (consumer side, after it has stopped).
  void clear() {
    std::vector<T> gone;
    std::unique_lock lock(mutex_);
    gone.swap(items_);
    count_ = 0;
    pending_.store(0, std::memory_order_relaxed);
  }

  bool closed() const {
    std::unique_lock lock(mutex_);
    return closed_;
  }

 private:
  // Spent slots kept beyond this are freed, so that one burst does not pin its memory for good.
  static constexpr std::size_t kMaxSpentSlots = 8192;
  // How long the consumer polls before it sleeps: under steady traffic it never needs waking, which would cost
  // a system call per message.
  static constexpr auto kSpin = std::chrono::microseconds(50);
  static constexpr auto kGather = std::chrono::microseconds(20);
  static constexpr std::size_t kSmallBatch = 64;
  static constexpr std::uint64_t kMinBatchingCapacity = 4096;

  bool full() const {
    if (capacity_ == 0) return !(consumer_waiting_ && count_ == 0);
    return count_ >= capacity_;
  }

  template <class F>
  PushResult push_locked(F& fill, std::unique_lock<detail::SpinLock>& lock) {
    if (count_ < items_.size()) {
      fill(items_[count_]);
    } else {
      fill(items_.emplace_back());
    }
    // Touched only by the first message of a batch: the consumer polls this line, and a store per message
    // would pull it away from the consumer every time.
    if (++count_ == 1) pending_.store(1, std::memory_order_relaxed);
    // Only the first producer after the consumer went to sleep pays for the wake-up.
    const bool wake = consumer_waiting_ && !consumer_signalled_;
    if (wake) consumer_signalled_ = true;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return PushResult::Ok;
  }

  void take_locked(Batch& batch, std::unique_lock<detail::SpinLock>& lock) {
    batch.items.swap(items_);
    batch.count = count_;
    count_ = 0;
    pending_.store(0, std::memory_order_relaxed);
    consumer_signalled_ = false;
    const bool wake = blocked_producers_ != 0;
    lock.unlock();
    if (wake) not_full_.notify_all();
  }

  void close_locked(std::unique_lock<detail::SpinLock>& lock) {
    closed_ = true;
    lock.unlock();
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  void trim(Batch& batch) {
    if (batch.items.size() > kMaxSpentSlots) batch.items.resize(kMaxSpentSlots);
    batch.count = 0;
  }

  void spin_for_work() {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 1; pending_.load(std::memory_order_relaxed) == 0; ++i) {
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
  // mutex_ guards everything below except pending_, a lock-free copy of count_ for the consumer's polling.
  mutable detail::SpinLock mutex_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::vector<T> items_;
  std::size_t count_ = 0;
  std::uint64_t blocked_producers_ = 0;
  bool consumer_waiting_ = false;
  bool consumer_signalled_ = false;
  bool closed_ = false;
  std::atomic<std::size_t> pending_{0};
};

}  // namespace vornlib_core::logger
