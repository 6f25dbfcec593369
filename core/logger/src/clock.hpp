#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace vornlib_core::logger {

// The logger's only notion of time: whole seconds since 1970-01-01 00:00 UTC. Both the rate check and the
// date in a log file's name read it, so tests drive both with one fake. Implementations must be thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_secs() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now_secs() const override {
    // Second resolution is all we need, and the coarse clock costs a few nanoseconds per record.
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec);
  }
};

inline std::shared_ptr<const Clock> system_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<const SystemClock>();
  return clock;
}

// The writer's sense of elapsed time, for how long a record may wait in a buffer; tests drive it by hand.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

inline const MonotonicClock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace vornlib_core::logger
