/*
 * Turns a LogEntry into one tab-separated text line. format_line_into does the work in column
 * order and format_line wraps it with a fresh string. Tags and message pass through separate
 * cleaners that work on bytes and append straight to the output, so that no field can add a tab or
 * newline of its own. The functions share no state, and a caller that passes the same string again
 * saves allocations.
 */
#include "logger/entry.hpp"

#include <charconv>

namespace vornlib_core::logger {

namespace {

// Length of the UTF-8 encoded White_Space character starting at s[i], or 0. The lead bytes tested here never
// occur inside a multi-byte sequence, so scanning byte by byte decodes valid UTF-8 correctly.
std::size_t white_space_len(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 < 0xC2 || b0 > 0xE3) return 0;
  // Reads past the end yield 0, which matches no continuation byte. A tag cut off after E2 80
  // therefore counts as no white space and its bytes are kept.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned b1 = at(1);
  if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  const unsigned b2 = at(2);
  switch (b0) {
    case 0xE1:  // U+1680
      return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    case 0xE2:  // U+2000-U+200A, U+2028, U+2029, U+202F, U+205F
      if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;
    case 0xE3:  // U+3000
      return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

void append_number(std::string& out, std::uint64_t value) {
  // A 64-bit number has at most 20 digits, so the conversion cannot fail.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Copies the stretches between special characters in one piece; `start` marks the first byte not
// yet copied. "a\tb\r\nc" becomes "a b[BR]c".
void append_clean_message(std::string& out, std::string_view msg) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < msg.size(); ++i) {
    const char c = msg[i];
    if (c != '\t' && c != '\r' && c != '\n') continue;
    out.append(msg.data() + start, i - start);
    if (c == '\t') {
      out.push_back(' ');
    } else {
      out.append("[BR]");
      // Skips the LF of a CR LF pair, which would otherwise give a second "[BR]".
      if (c == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
    }
    start = i + 1;
  }
  out.append(msg.data() + start, msg.size() - start);
}

}  // namespace

void append_clean_tag(std::string& out, std::string_view tag) {
  for (std::size_t i = 0; i < tag.size();) {
    if (tag[i] == ',') {
      ++i;
      continue;
    }
    if (const std::size_t n = white_space_len(tag, i); n != 0) {
      i += n;
      continue;
    }
    out.push_back(tag[i++]);
  }
}

std::string format_line(const LogEntry& entry, std::uint64_t now_secs) {
  std::string line;
  format_line_into(line, entry, now_secs);
  return line;
}

void format_line_into(std::string& line, const LogEntry& entry, std::uint64_t now_secs) {
  line.clear();
  // Starts at 1 for the "-" of an entry without tags; each tag adds one for its comma. The 32
  // below covers the rest: 10 + 10 + 3 digits, four tabs and the newline make 28.
  std::size_t tags_len = 1;
  for (const auto& tag : entry.tags) tags_len += tag.size() + 1;
  // Line breaks grow to four bytes; reserve for the common case of none.
  line.reserve(32 + tags_len + entry.message.size());

  append_number(line, entry.ts != 0 ? entry.ts : static_cast<std::uint32_t>(now_secs));
  line.push_back('\t');
  append_number(line, entry.aux);
  line.push_back('\t');
  append_number(line, entry.level);
  line.push_back('\t');
  if (entry.tags.empty()) {
    line.push_back('-');
  } else {
    for (std::size_t i = 0; i < entry.tags.size(); ++i) {
      if (i != 0) line.push_back(',');
      // A tag that cleans to nothing still keeps its place: "a", " " and "b" give "a,,b".
      append_clean_tag(line, entry.tags[i]);
    }
  }
  line.push_back('\t');
  append_clean_message(line, entry.message);
  line.push_back('\n');
}

}  // namespace vornlib_core::logger
