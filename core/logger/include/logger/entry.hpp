#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornlib_core::logger {

// Severity codes, written into the line as decimal numbers.
inline constexpr std::uint8_t kDebug = 0;
inline constexpr std::uint8_t kInfo = 10;
inline constexpr std::uint8_t kWarn = 30;
inline constexpr std::uint8_t kError = 254;

struct LogEntry {
  std::string src;  // one to three non-empty names joined by "."; picks the file and the rate-limit bucket
  std::uint8_t level = 0;
  std::string message;  // at most 2048 bytes
  std::vector<std::string> tags;
  std::uint32_t ts = 0;   // seconds since 1970 UTC; 0 = stamp with the current second
  std::uint32_t aux = 0;  // written verbatim as the second column
};

// The complete line for `entry`, newline included: ts, aux, level, tags, message, tab-separated.
// Tags lose every Unicode White_Space character and every ","; no tags is "-". In the message a tab becomes a
// space and CR LF, a lone CR and a lone LF each become "[BR]", so a line holds exactly four tabs and one newline.
std::string format_line(const LogEntry& entry, std::uint64_t now_secs);
// The same, into `out` (replacing its contents, reusing its storage).
void format_line_into(std::string& out, const LogEntry& entry, std::uint64_t now_secs);

// Appends `tag` without its White_Space characters and commas. Bytes that are not valid UTF-8 are kept.
void append_clean_tag(std::string& out, std::string_view tag);

}  // namespace vornlib_core::logger
