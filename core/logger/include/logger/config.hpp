#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vornlib_core::logger {

// HOME when set and not empty, else the home directory of the real user id from the user database,
// else /tmp; then vorn/var/logs below it. Creates nothing.
std::filesystem::path default_log_dir();

// The choice behind default_log_dir(), with its two inputs made explicit (either may be null).
std::filesystem::path log_dir_for(const char* home_env, const char* user_db_home);

// A default-constructed LoggerConfig carries the production defaults.
struct LoggerConfig {
  std::filesystem::path log_dir = default_log_dir();
  std::optional<std::uint32_t> rate_limit_per_sec = 100;  // absent or 0: no rate limiting
  std::uint64_t channel_capacity = 100000;                // 0: hand-over queue without storage
  std::uint64_t flush_interval_ms = 100;
  std::uint64_t write_buffer_bytes = 262144;
  std::uint64_t max_open_files = 128;  // 0 is raised to 1
  std::uint64_t max_file_bytes = 268435456;
  std::uint64_t rotate_keep = 8;  // 0: a full file is closed but never renamed
  std::uint64_t max_tracked_sources = 4096;
  std::uint32_t rate_limit_burst = 200;
  std::uint32_t block_after_secs = 3;
  std::uint32_t block_secs = 30;
  bool fsync_on_shutdown = false;
};

}  // namespace vornlib_core::logger
