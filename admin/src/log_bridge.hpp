// The bridge from the server's spdlog events into the project's own file logger, and the level
// filter read from SPDLOG_LEVEL.
#pragma once

#include <spdlog/sinks/sink.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/sink.hpp"

namespace vorn::admin {

inline constexpr std::string_view kLogTarget = "vorn_browser_admin";
inline constexpr std::string_view kDefaultFilter = "vorn_browser_admin=info";

// Each event that passes the level filter becomes a LogEntry for the logger; the result of
// log() is ignored, so a refused record vanishes without a trace on any console.
class VornLogLayer final : public spdlog::sinks::sink {
 public:
  VornLogLayer(std::string src, std::shared_ptr<vornlib_core::logger::LogSink> logger);

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::string src_;
  std::shared_ptr<vornlib_core::logger::LogSink> logger_;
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
