#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "logger/config.hpp"
#include "logger/entry.hpp"
#include "logger/errors.hpp"

namespace vornlib_core::logger {

// Internals, kept out of the users' view.
class Clock;
struct WriterMsg;
struct FaultState;
template <class T>
class BoundedQueue;
using WriterQueue = BoundedQueue<WriterMsg>;

// Fixed, not configurable: a message of exactly this many bytes still passes.
inline constexpr std::uint64_t kMaxMessageBytes = 2048;

enum class OverflowPolicy {
  DropNewest,  // a record that finds the queue full is discarded and counted
  Block,       // the producer waits for room
};

struct LoggerStats {
  std::uint64_t dropped_debug;
  std::uint64_t dropped_info;
  std::uint64_t dropped_other;
  std::uint64_t rate_limited;
  std::uint64_t oversized;
};

// A line written after every pending record when the process dies of a signal.
struct FaultLine {
  std::string_view src;
  std::uint8_t level;
  std::string_view message;  // at most kMaxMessageBytes; longer ones are cut
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual std::expected<void, LoggerError> log(LogEntry entry) = 0;
  virtual void shutdown() = 0;
};

// The file path for `src` under `log_dir` on the UTC day of `now_secs`: log_dir/a/b/c/MM-DD.log.
// InvalidSrc for an empty name, an empty part, or a part holding "/" or "\"; SrcTooDeep beyond three parts.
std::expected<std::string, LoggerError> derive_log_path(std::string_view log_dir, std::string_view src,
                                                        std::uint64_t now_secs);

// The producer side of the logging library. Validation, rate limiting and formatting run on the calling thread;
// the writer thread "vorn-logger" only appends the finished lines. Thread-safe; share it by shared_ptr.
class Logger final : public LogSink {
 public:
  // Same as with_overflow(config, OverflowPolicy::DropNewest).
  static std::expected<std::shared_ptr<Logger>, LoggerError> create(LoggerConfig config);
  // Starts the writer thread; fails only with Io when the thread cannot be started. Touches no file.
  // A null clock means the system's wall clock.
  static std::expected<std::shared_ptr<Logger>, LoggerError> with_overflow(
      LoggerConfig config, OverflowPolicy policy, std::shared_ptr<const Clock> clock = nullptr);

  // Never throws. Waits only under OverflowPolicy::Block, for room in the queue. A record discarded because the
  // queue is full still returns success; it shows in stats().
  std::expected<void, LoggerError> log(LogEntry entry) override;
  // Idempotent. Returns once the writer has written everything queued before, flushed and ended.
  void shutdown() override;
  LoggerStats stats() const;

  // For a fatal signal handler, on any thread, the writer's included: writes to their files every record that
  // log() accepted and that is not there yet, then `last` (stamped now, bypassing the rate check, to today's
  // files). Async-signal-safe: allocates nothing and waits on no lock; it waits at most a second for the writer
  // to stop at a record boundary. The writer writes nothing afterwards: call it once, as the process ends.
  void write_out_after_fault(std::span<const FaultLine> last) noexcept;

  ~Logger() override;

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  struct RateState {
    std::optional<std::uint64_t> streak_start;  // second of the first refusal of the current run
    double tokens;
    std::uint64_t last_refill;
    std::uint64_t last_seen;
    std::uint64_t blocked_until;  // 0: not blocked
  };

  Logger(const LoggerConfig& config, OverflowPolicy policy, std::shared_ptr<const Clock> clock,
         std::shared_ptr<WriterQueue> queue, std::shared_ptr<FaultState> fault);

  // nullopt: accepted; otherwise refused, with the seconds after which a retry may pass.
  std::optional<std::uint32_t> rate_check(const std::string& src, std::uint64_t now);
  // The file for `src` on the day of `now`, from the calling thread's cache when it logged there last.
  std::expected<const std::string*, LoggerError> path_for(const std::string& src, std::uint64_t now);
  std::expected<void, LoggerError> log_unchecked(LogEntry& entry);

  const LoggerConfig config_;
  const std::string log_dir_;
  const OverflowPolicy overflow_;
  const std::shared_ptr<const Clock> clock_;
  const double refill_rate_;
  const bool rate_limit_enabled_;
  const std::uint32_t rate_limit_burst_;
  const std::uint32_t block_after_secs_;
  const std::uint32_t block_secs_;
  const std::uint64_t max_tracked_sources_;
  const std::uint64_t id_;  // tells this logger's entries in the per-thread path cache from others'

  // rate_mutex_ guards rate_states_, for one rate check at a time and nothing else.
  std::mutex rate_mutex_;
  std::unordered_map<std::string, RateState> rate_states_;

  // The sending end is the queue itself, kept for the logger's life; shutdown "takes" it by clearing
  // sender_open_, after which no producer starts a new send.
  const std::shared_ptr<WriterQueue> queue_;
  const std::shared_ptr<FaultState> fault_;  // shared with the writer thread
  std::atomic<bool> sender_open_{true};

  // thread_mutex_ guards writer_thread_.
  std::mutex thread_mutex_;
  std::thread writer_thread_;

  // Statistics only, never used for decisions: relaxed.
  std::atomic<std::uint64_t> dropped_debug_{0};
  std::atomic<std::uint64_t> dropped_info_{0};
  std::atomic<std::uint64_t> dropped_other_{0};
  std::atomic<std::uint64_t> rate_limited_{0};
  std::atomic<std::uint64_t> oversized_{0};

  std::atomic<bool> shut_down_{false};
};

}  // namespace vornlib_core::logger
