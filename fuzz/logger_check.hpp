// What must hold for any source name, directory, clock value and record the logger is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::fuzz {

// `input` holds the fields now, log_dir, src, level, ts, aux, message, tag... separated by 0x1f
// (numbers in decimal; missing or unreadable ones are 0). Checks derive_log_path against an
// independent reading of the source-name rules and the UTC calendar, and format_line against the
// line layout: four tabs and one final newline, the numbers, the tags without White_Space or
// commas, the message with its tabs and line breaks replaced; format_line_into on a used buffer
// gives the same line. Returns what broke, nullopt when all held.
std::optional<std::string> check_logger(std::string_view input);

}  // namespace vorn::fuzz
