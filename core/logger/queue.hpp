#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace vornlib_core::logger {

// Bounded multi-producer, single-consumer queue. The consumer takes everything queued in one lock, so a busy
// writer pays one lock per batch, not per message. Capacity 0 makes it a hand-over point: a push succeeds only
// while the consumer is waiting and nothing is in flight. close() ends it for producers; the consumer still
// receives what was queued before, then Closed.
template <class T>
class BoundedQueue {
 public:
  enum class PushResult { Ok, Full, Closed };
  enum class PopResult { Ok, Timeout, Closed };

  explicit BoundedQueue(std::uint64_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Never waits. `value` is moved from only on Ok.
  PushResult try_push(T&& value) {
    std::unique_lock lock(mutex_);
    if (closed_) return PushResult::Closed;
    if (full()) return PushResult::Full;
    return push_locked(std::move(value), lock);
  }

  // Waits as long as needed for room. `value` is moved from only on Ok.
  PushResult push(T&& value) {
    std::unique_lock lock(mutex_);
    while (!closed_ && full()) {
      ++blocked_producers_;
      not_full_.wait(lock);
      --blocked_producers_;
    }
    if (closed_) return PushResult::Closed;
    return push_locked(std::move(value), lock);
  }

  // Consumer only. Appends everything queued to `out`, waiting at most `timeout` for the first message.
  PopResult pop_all(std::vector<T>& out, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (items_.empty()) {
      if (closed_) return PopResult::Closed;
      consumer_waiting_ = true;
      // A hand-over queue has room exactly while we wait: let blocked producers in.
      if (capacity_ == 0 && blocked_producers_ != 0) not_full_.notify_one();
      const bool timed_out = not_empty_.wait_until(lock, deadline) == std::cv_status::timeout;
      consumer_waiting_ = false;
      if (timed_out && items_.empty()) return closed_ ? PopResult::Closed : PopResult::Timeout;
    }
    take_locked(out, lock);
    return PopResult::Ok;
  }

  // Consumer only, never waits. Takes everything queued and returns true; when nothing is queued, closes the
  // queue in the same lock and returns false, so no producer can slip a message in behind the last look.
  bool take_all_or_close(std::vector<T>& out) {
    std::unique_lock lock(mutex_);
    if (items_.empty()) {
      close_locked(lock);
      return false;
    }
    take_locked(out, lock);
    return true;
  }

  void close() {
    std::unique_lock lock(mutex_);
    close_locked(lock);
  }

  // Destroys whatever is still queued (consumer side, after it has stopped).
  void clear() {
    std::vector<T> gone;
    std::lock_guard lock(mutex_);
    gone.swap(items_);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  bool full() const {
    if (capacity_ == 0) return !(consumer_waiting_ && items_.empty());
    return items_.size() >= capacity_;
  }

  PushResult push_locked(T&& value, std::unique_lock<std::mutex>& lock) {
    items_.push_back(std::move(value));
    // Only the first producer after the consumer went to sleep pays for the wake-up.
    const bool wake = consumer_waiting_ && !consumer_signalled_;
    if (wake) consumer_signalled_ = true;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return PushResult::Ok;
  }

  void take_locked(std::vector<T>& out, std::unique_lock<std::mutex>& lock) {
    if (out.empty()) {
      out.swap(items_);
    } else {
      for (auto& item : items_) out.push_back(std::move(item));
      items_.clear();
    }
    consumer_signalled_ = false;
    const bool wake = blocked_producers_ != 0;
    lock.unlock();
    if (wake) not_full_.notify_all();
  }

  void close_locked(std::unique_lock<std::mutex>& lock) {
    closed_ = true;
    lock.unlock();
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  const std::uint64_t capacity_;
  // mutex_ guards everything below.
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<T> items_;
  std::uint64_t blocked_producers_ = 0;
  bool consumer_waiting_ = false;
  bool consumer_signalled_ = false;
  bool closed_ = false;
};

}  // namespace vornlib_core::logger
