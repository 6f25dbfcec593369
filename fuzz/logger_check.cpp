/*
 * Tests the logger's path derivation and line formatting by working out the expected result a
 * second time and comparing. check_logger cuts one input into fields, passes the directory, source
 * name and time to check_path, then builds a LogEntry from the fields and passes it to check_line,
 * which hands each tag to check_tag. A check returns nullopt on agreement and otherwise a text for
 * the first mismatch, so later comparisons can rely on what earlier ones established. No state is
 * kept between calls.
 */
#include "logger_check.hpp"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <vector>

#include "logger/entry.hpp"
#include "logger/sink.hpp"

namespace vorn::fuzz {

namespace {

namespace lg = vornlib_core::logger;

// Keeps empty parts, so the result has one part more than there are separators: "a..b" gives "a",
// "", "b", and empty input gives one empty part. The parts are views into s, whose text must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// from_chars stores a value only on success, so empty, non-numeric or too large text gives 0.
// Parsing stops at the first non-digit: "12x" gives 12.
std::uint64_t number(std::string_view s) {
  std::uint64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

std::optional<std::string> check_path(std::string_view dir, std::string_view src, std::uint64_t now) {
  auto parts = split(src, '.');
  bool bad_part = false;
  for (auto p : parts) bad_part |= p.empty() || p.find_first_of("/\\") != std::string_view::npos;
  auto got = lg::derive_log_path(dir, src, now);

  if (bad_part || parts.size() > 3) {
    if (got) return "derive_log_path accepted the source name '" + std::string(src) + "'";
    // A bad part takes precedence over depth: "a..b.c" has four parts, but the empty one makes
    // InvalidSrc the expected kind.
    const auto want = bad_part ? lg::LoggerError::Kind::InvalidSrc : lg::LoggerError::Kind::SrcTooDeep;
    if (got.error().kind() != want || got.error().src() != src) return "wrong error for '" + std::string(src) + "'";
    if (!bad_part && got.error().parts() != parts.size()) return "SrcTooDeep counts the parts wrongly";
    return std::nullopt;
  }
  if (!got) return "derive_log_path refused the valid source name '" + std::string(src) + "'";

  // Directory "logs" with source "a.b" gives "logs/a/b/". An empty directory gets no slash, which
  // would make the path absolute.
  std::string want(dir);
  if (!want.empty() && want.back() != '/') want.push_back('/');
  for (auto p : parts) want.append(p).push_back('/');
  const std::string& path = *got;
  // The 9 is the length of "MM-DD.log". Checking the size here keeps the fixed offsets below
  // inside the string.
  if (!path.starts_with(want) || path.size() != want.size() + 9 || !path.ends_with(".log"))
    return "path '" + path + "' is not '" + want + "MM-DD.log'";
  unsigned month = 0, day = 0;
  std::from_chars(path.data() + want.size(), path.data() + want.size() + 2, month);
  std::from_chars(path.data() + want.size() + 3, path.data() + want.size() + 5, day);
  if (path[want.size() + 2] != '-') return "path '" + path + "' lacks the MM-DD separator";
  // gmtime_r is the reference while the year has four digits.
  if (now < 253402300800ull) {
    std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    if (month != static_cast<unsigned>(tm.tm_mon + 1) || day != static_cast<unsigned>(tm.tm_mday))
      return "day of " + std::to_string(now) + " is " + std::to_string(tm.tm_mon + 1) + "-" +
             std::to_string(tm.tm_mday) + ", path says " + path;
  } else if (month < 1 || month > 12 || day < 1 || day > 31) {
    return "impossible date in '" + path + "'";
  }
  return std::nullopt;
}

// Strict UTF-8 decoding into code points; nullopt for anything that is not UTF-8.
std::optional<std::vector<char32_t>> decode(std::string_view s) {
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xE2 gives 3, while a stray continuation
    // byte such as 0x80 gives 0 and is refused.
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    // The shift leaves only the lead byte's payload bits, 0x0F for length 3. E2 82 AC thus starts
    // at 0x2, grows to 0x82 and ends as 0x20AC.
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by len. It refuses overlong forms: C0
    // 80 decodes to 0, below the 0x80 needed for two bytes.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    cps.push_back(cp);
    i += len;
  }
  return cps;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Does not validate c; the caller passes only code points that decode accepted.
void encode(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Taking the earliest match for each byte is enough to decide this. An empty part always passes.
bool subsequence(std::string_view part, std::string_view whole) {
  std::size_t i = 0;
  for (char c : whole)
    if (i < part.size() && part[i] == c) ++i;
  return i == part.size();
}

std::optional<std::string> check_tag(std::string_view tag, std::string_view cleaned) {
  if (auto cps = decode(tag)) {
    std::string want;
    for (char32_t c : *cps)
      if (c != ',' && !white_space(c)) encode(want, c);
    if (cleaned != want) return "tag cleaned to '" + std::string(cleaned) + "', want '" + want + "'";
    return std::nullopt;
  }
  // Not UTF-8: its bytes are kept, but never a comma or an ASCII white-space byte.
  if (!subsequence(cleaned, tag)) return "cleaning a tag added bytes";
  if (cleaned.find_first_of(", \t\n\v\f\r") != std::string_view::npos) return "cleaned tag keeps a separator";
  return std::nullopt;
}

std::optional<std::string> check_line(const lg::LogEntry& e, std::uint64_t now) {
  const std::string line = lg::format_line(e, now);
  std::string reused = "\n\t\tleft over from an earlier, longer record\t\n\t";
  // The buffer starts with tabs and newlines so that any leftover content shows up in the
  // comparison.
  lg::format_line_into(reused, e, now);
  if (reused != line) return "format_line_into on a used buffer differs from format_line";

  // The first newline must also be the last byte, so there is exactly one.
  if (!line.ends_with('\n') || line.find('\n') != line.size() - 1) return "the line has a newline inside";
  if (line.find('\r') != std::string::npos) return "the line has a carriage return";
  auto fields = split(std::string_view(line).substr(0, line.size() - 1), '\t');
  if (fields.size() != 5) return "the line has " + std::to_string(fields.size() - 1) + " tabs";

  // A zero timestamp stands for the current time, cut to 32 bits: 4294967301 becomes 5.
  const std::uint32_t ts = e.ts != 0 ? e.ts : static_cast<std::uint32_t>(now);
  if (fields[0] != std::to_string(ts) || fields[1] != std::to_string(e.aux) || fields[2] != std::to_string(e.level))
    return "numbers written as '" + std::string(fields[0]) + "\t" + std::string(fields[1]) + "\t" +
           std::string(fields[2]) + "'";

  if (e.tags.empty()) {
    if (fields[3] != "-") return "no tags must read '-'";
  } else {
    auto cleaned = split(fields[3], ',');
    // A comma surviving inside a tag would raise the count: "a,b" and "c" must read as "ab,c", two
    // parts.
    if (cleaned.size() != e.tags.size()) return "tag count changed";
    for (std::size_t i = 0; i < e.tags.size(); ++i)
      if (auto err = check_tag(e.tags[i], cleaned[i])) return err;
  }

  std::string msg;
  for (std::size_t i = 0; i < e.message.size(); ++i) {
    const char c = e.message[i];
    if (c == '\t') {
      msg.push_back(' ');
    } else if (c == '\r' || c == '\n') {
      msg += "[BR]";
      // CRLF counts as one break, so "a\r\nb" becomes "a[BR]b", while "\n\r" gives two marks.
      if (c == '\r' && i + 1 < e.message.size() && e.message[i + 1] == '\n') ++i;
    } else {
      msg.push_back(c);
    }
  }
  if (fields[4] != msg) return "message written as '" + std::string(fields[4]) + "'";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_logger(std::string_view input) {
  auto f = split(input, '\x1f');
  // Pads short input with empty fields so that f[0] to f[6] exist; missing numbers then read as 0.
  // Longer input keeps its extra fields.
  f.resize(std::max<std::size_t>(f.size(), 7));
  const std::uint64_t now = number(f[0]);
  if (auto err = check_path(f[1], f[2], now)) return "derive_log_path: " + *err;

  lg::LogEntry e;
  e.src = std::string(f[2]);
  // The casts keep the low bits, so any number yields a usable field: 300 becomes level 44.
  e.level = static_cast<std::uint8_t>(number(f[3]));
  e.ts = static_cast<std::uint32_t>(number(f[4]));
  e.aux = static_cast<std::uint32_t>(number(f[5]));
  e.message = std::string(f[6]);
  // Everything from the eighth field on is a tag, empty ones included.
  for (std::size_t i = 7; i < f.size(); ++i) e.tags.emplace_back(f[i]);
  if (auto err = check_line(e, now)) return "format_line: " + *err;
  return std::nullopt;
}

}  // namespace vorn::fuzz
