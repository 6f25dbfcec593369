/*
 * Checks percent decoding, including escapes that must stay as they are, and UTF-8 validation over
 * a table of byte strings.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::admin {
namespace {

TEST(TextTest, PercentDecodingAndUtf8) {
  // %zz has no hex digits and %4 is cut short, so both come through unchanged.
  EXPECT_EQ(percent_decode("a%2Fb%5c%zz%4"), "a/b\\%zz%4");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  struct Row {
    const char* bytes;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xc3", false},
      {"\xe2\x82", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bytes);
    EXPECT_EQ(valid_utf8(r.bytes), r.valid);
  }
}

}  // namespace
}  // namespace vorn::admin
