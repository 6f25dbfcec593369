// The bridge from the server's spdlog events into the project's own file logger, and the level
// filter read from SPDLOG_LEVEL.
#pragma once

#include <spdlog/sinks/sink.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/sink.hpp"

namespace vorn::admin {

inline constexpr std::string_view kLogTarget = "vorn_browser_admin";
inline constexpr std::string_view kDefaultFilter = "vorn_browser_admin=info";

// Each event that passes the level filter becomes a LogEntry for the logger; the result of
// log() is ignored, so a refused record vanishes without a trace on any console.
//
// Repeats are folded before they reach the logger. The same text at the same level within a second of its first
// event passes while a budget shared by all repeats lasts (150 at once, 50 more a second); beyond it a repeat is
// only counted, and when its second is over one line "N more in the last second: <text>" says how many. A flood of
// one connection error therefore costs the source at most about fifty records a second after the first 150, and
// never the rate-limit bucket that its start, signal and stop lines and its warnings need.
// When the logger has refused records (its counters), one line says how many since the last such line, at most
// once a second.
class VornLogLayer final : public spdlog::sinks::sink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Stats = std::function<vornlib_core::logger::LoggerStats()>;
  // Without `stats`, the counters of `logger` when it is a Logger.
  VornLogLayer(std::string src, std::shared_ptr<vornlib_core::logger::LogSink> logger, Clock clock = {},
               Stats stats = {});

  void log(const spdlog::details::log_msg& msg) override;
  // Writes the summaries still pending and the refusals not yet reported: before the logger shuts down.
  void flush() override;
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // For a fatal signal handler: the pending summaries as lines for the logger's fault path, in `out`, with their
  // text in static storage. Async-signal-safe; none when another thread is inside the layer at that moment.
  std::size_t fault_lines(std::span<vornlib_core::logger::FaultLine> out);

 private:
  struct Repeat {
    std::string text;
    std::uint8_t level = 0;
    bool used = false;
    std::chrono::steady_clock::time_point until;  // end of its second
    std::uint64_t more = 0;                        // repeats counted since its line
  };
  struct Summary {
    std::string text;
    std::uint8_t level;
  };
  static constexpr std::size_t kRepeats = 16;

  void submit(std::uint8_t level, std::string message);
  void report_refusals(std::chrono::steady_clock::time_point now, bool force);
  static std::string summary_text(std::string_view text, std::uint64_t more);
  void lock();
  bool try_lock();
  void unlock() { busy_.clear(std::memory_order_release); }

  std::string src_;
  std::shared_ptr<vornlib_core::logger::LogSink> logger_;
  Clock clock_;
  Stats stats_;
  // A spin lock, not a mutex: a fatal signal handler may try it without waiting.
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  std::array<Repeat, kRepeats> repeats_;
  double budget_;  // repeats that may still pass
  std::chrono::steady_clock::time_point budget_at_;
  std::atomic<std::uint64_t> reported_{0};  // refusals counted when the last line about them was written
  std::chrono::steady_clock::time_point next_report_{};
};

std::uint8_t level_code(spdlog::level::level_enum level);

// Directives "level" or "target=level", comma-separated; a target matches as a prefix and the
// longest matching target decides. nullopt when any directive does not parse.
struct LevelFilter {
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives;

  static std::optional<LevelFilter> parse(std::string_view text);
  // The filter for a raw environment value: unset, not UTF-8 or unparsable → the default.
  static LevelFilter from_env(const char* value);
  // Least severe level enabled for target; level::off when none is.
  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Installs the process-wide logger "vorn_browser_admin" (the default spdlog logger) with the
// filter and a VornLogLayer on top. Events raised before this go nowhere.
void install_subscriber(std::shared_ptr<vornlib_core::logger::LogSink> logger, const LevelFilter& filter);

// From here on SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT first write out every record the logger holds and
// one last line, "Fatal signal SIGSEGV" (etc.), and then end the process as they would have: the same signal
// under its default disposition, so the exit status and any core dump stay what they were. The logger is kept
// for the rest of the process.
void install_fatal_signal_handlers(std::shared_ptr<vornlib_core::logger::Logger> logger);

// Replaces spdlog's console default so that nothing ever reaches stdout or stderr.
void install_silent_default();

}  // namespace vorn::admin
