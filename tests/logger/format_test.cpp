/*
 * Checks how a record becomes a file path and a line of text, without starting a logger.
 * derive_log_path turns a source name and a time into one directory per dotted part plus a
 * month-day file name, or returns an error. format_line joins its fields with tabs and replaces
 * tabs and line breaks in the message, so that one record stays one line.
 */
#include <gtest/gtest.h>

#include "logger/entry.hpp"
#include "logger/sink.hpp"
#include "test_support.hpp"

namespace vornlib_core::logger {
namespace {

using testing::kMarch7;

TEST(DerivePathTest, SourceNames) {
  struct Row {
    const char* name;
    std::string src;
    std::optional<LoggerError::Kind> error;  // nullopt: accepted
    std::string path_or_text;
  };
  // In the last row a..b.c.d splits into five parts, one of them empty, so it breaks both rules
  // and the bad part has to win.
  const std::vector<Row> rows = {
      {"Empty", "", LoggerError::Kind::InvalidSrc, "invalid log src ''"},
      {"LeadingDot", ".a", LoggerError::Kind::InvalidSrc, "invalid log src '.a'"},
      {"TrailingDot", "a.", LoggerError::Kind::InvalidSrc, "invalid log src 'a.'"},
      {"DoubledDot", "a..b", LoggerError::Kind::InvalidSrc, "invalid log src 'a..b'"},
      {"Slash", "a/b", LoggerError::Kind::InvalidSrc, "invalid log src 'a/b'"},
      {"Backslash", "a\\b", LoggerError::Kind::InvalidSrc, "invalid log src 'a\\b'"},
      {"OnePart", "admin", std::nullopt, "/logs/admin/03-07.log"},
      {"ThreeParts", "a.b.c", std::nullopt, "/logs/a/b/c/03-07.log"},
      {"FourParts", "a.b.c.d", LoggerError::Kind::SrcTooDeep, "log src 'a.b.c.d' has 4 parts, max is 3"},
      {"BadPartBeatsDepth", "a..b.c.d", LoggerError::Kind::InvalidSrc, "invalid log src 'a..b.c.d'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = derive_log_path("/logs", row.src, kMarch7);
    if (!row.error) {
      // ASSERT guards the dereference of path below. The streamed error() is evaluated only when
      // the check fails, that is, when there is an error to read.
      ASSERT_TRUE(path.has_value()) << path.error().message();
      EXPECT_EQ(*path, row.path_or_text);
    } else {
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().kind(), *row.error);
      EXPECT_EQ(path.error().message(), row.path_or_text);
    }
  }
}

TEST(DerivePathTest, FileNameIsUtcMonthAndDay) {
  struct Row {
    const char* name;
    std::uint64_t now;
    std::string file;
  };
  // The year is not part of the name: the last row gives 03-07.log, just as kMarch7 does above.
  // 1704067200 is exactly 19723 days, so 1704067199 must still fall on the old day.
  const std::vector<Row> rows = {
      {"Epoch", 0, "01-01.log"},
      {"LeapDay", 951782400, "02-29.log"},            // 2000-02-29 00:00:00
      {"LastSecondOfYear", 1704067199, "12-31.log"},  // 2023-12-31 23:59:59
      {"NextYearSameDay", 1741348800, "03-07.log"},   // 2025-03-07 12:00:00
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // This root ends in a slash, unlike the one in the test above; the separator must not be
    // doubled.
    EXPECT_EQ(derive_log_path("/l/", "s", row.now).value(), "/l/s/" + row.file);
  }
}

TEST(FormatLineTest, Lines) {
  struct Row {
    const char* name;
    LogEntry entry;
    std::string line;
  };
  // CR LF is one break and gives one [BR], while LF CR gives two. Commas separate the tags, so
  // they are removed from inside a tag along with white space. A tag left empty keeps its place,
  // and an empty tag list is written as "-".
  const std::vector<Row> rows = {
      {"BridgeInfo", {"vorn_browser_admin", kInfo, "started", {}, 1700000000, 0}, "1700000000\t0\t10\t-\tstarted\n"},
      {"ZeroTsTakesNow", {"s", kError, "boom", {}, 0, 7}, std::to_string(kMarch7) + "\t7\t254\t-\tboom\n"},
      {"CrLfTab", {"s", kDebug, "a\r\nb\tc", {}, 1, 0}, "1\t0\t0\t-\ta[BR]b c\n"},
      {"LfCr", {"s", kDebug, "a\n\rb", {}, 1, 0}, "1\t0\t0\t-\ta[BR][BR]b\n"},
      {"LoneCrAndTrailingLf", {"s", kWarn, "\ra\n", {}, 1, 0}, "1\t0\t30\t-\t[BR]a[BR]\n"},
      {"TagsLoseSpaceAndComma", {"s", kInfo, "m", {" x ,y", "z"}, 1, 0}, "1\t0\t10\txy,z\tm\n"},
      {"EmptyTagKeepsItsPlace", {"s", kInfo, "m", {"a", " , ", "b"}, 1, 0}, "1\t0\t10\ta,,b\tm\n"},
      // NBSP, NEL, ogham space, en quad, hair space, line and paragraph separators, narrow NBSP,
      // medium math space, ideographic space; the zero-width space U+200B is not White_Space.
      {"UnicodeWhiteSpaceInTags",
       {"s",
        kInfo,
        "m",
        {"a\u00A0b\u0085c\u1680d", "\u2000e\u200Af\u2028\u2029g\u202Fh\u205Fi\u3000", "\t\n\v\f\rj", "k\u200Bl"},
        1,
        0},
       "1\t0\t10\tabcd,efghi,j,k\u200Bl\tm\n"},
      // Past the first 16 bytes, with control bytes that are neither tab nor line break (kept as they are).
      {"LongMessageMixedControls",
       {"s", kInfo, std::string(20, 'a') + "\x01\x0b\tb" + std::string(17, 'c') + "\r\nd\n", {}, 1, 0},
       "1\t0\t10\t-\t" + std::string(20, 'a') + "\x01\x0b b" + std::string(17, 'c') + "[BR]d[BR]\n"},
      {"NonAsciiTextKept", {"s", kInfo, "größe\u00A0ok", {"ü"}, 1, 0}, "1\t0\t10\tü\tgröße\u00A0ok\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The second argument matters only to the row whose own time is 0.
    EXPECT_EQ(format_line(row.entry, kMarch7), row.line);
  }
}

}  // namespace
}  // namespace vornlib_core::logger
