#include "logger/entry.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vornlib_core::logger {

namespace {

// Length of the UTF-8 encoded White_Space character starting at s[i], or 0. The lead bytes tested here never
// occur inside a multi-byte sequence, so scanning byte by byte decodes valid UTF-8 correctly.
std::size_t white_space_len(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 < 0xC2 || b0 > 0xE3) return 0;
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

char* put_number(char* out, std::uint64_t value) { return std::to_chars(out, out + 20, value).ptr; }

// First byte at or after `p` that is a tab, CR or LF, or `end`. All three are below 0x0E, so a block of 16
// bytes with none below 0x0E (the common case: plain text) is passed over with one comparison.
const char* next_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i floor = _mm_set1_epi8(0x0E);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // max(v, 0x0E) == v exactly for the bytes at or above 0x0E.
    const int below = ~_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, floor), v)) & 0xFFFF;
    if (below == 0) {
      p += 16;
      continue;
    }
    const char* q = p + __builtin_ctz(static_cast<unsigned>(below));
    if (*q == '\t' || *q == '\r' || *q == '\n') return q;
    p = q + 1;
  }
#endif
  for (; p != end; ++p) {
    if (*p == '\t' || *p == '\r' || *p == '\n') return p;
  }
  return end;
}

// Copies `msg` to `out` with tabs as spaces and CR LF, CR and LF as "[BR]"; `out` has room for 4 bytes per byte.
char* put_clean_message(char* out, std::string_view msg) {
  const char* p = msg.data();
  const char* const end = p + msg.size();
  for (;;) {
    const char* special = next_special(p, end);
    std::memcpy(out, p, static_cast<std::size_t>(special - p));
    out += special - p;
    if (special == end) return out;
    if (*special == '\t') {
      *out++ = ' ';
    } else {
      std::memcpy(out, "[BR]", 4);
      out += 4;
    }
    p = special + 1;
    if (*special == '\r' && p != end && *p == '\n') ++p;
  }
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
  std::size_t tags_len = 1;
  for (const auto& tag : entry.tags) tags_len += tag.size() + 1;
  // Three numbers, four tabs, the tags, the message with every byte possibly grown to "[BR]", the newline.
  const std::size_t max_len = 3 * 20 + 4 + tags_len + 4 * entry.message.size() + 1;
  line.resize_and_overwrite(max_len, [&](char* const begin, std::size_t) {
    char* out = begin;
    out = put_number(out, entry.ts != 0 ? entry.ts : static_cast<std::uint32_t>(now_secs));
    *out++ = '\t';
    out = put_number(out, entry.aux);
    *out++ = '\t';
    out = put_number(out, entry.level);
    *out++ = '\t';
    if (entry.tags.empty()) {
      *out++ = '-';
    } else {
      std::string tags;
      for (std::size_t i = 0; i < entry.tags.size(); ++i) {
        if (i != 0) tags.push_back(',');
        append_clean_tag(tags, entry.tags[i]);
      }
      std::memcpy(out, tags.data(), tags.size());
      out += tags.size();
    }
    *out++ = '\t';
    out = put_clean_message(out, entry.message);
    *out++ = '\n';
    return static_cast<std::size_t>(out - begin);
  });
}

}  // namespace vornlib_core::logger
