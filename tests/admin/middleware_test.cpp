/*
 * These tests pin down how forwarded headers become request extensions. First the parsers for base
 * path, context id and claims are checked alone, then base_path_middleware is run on whole
 * requests to show that their results are attached. Unusable input never fails a request: it falls
 * back to the value a missing header gives.
 */
#include "middleware.hpp"

#include <gtest/gtest.h>

namespace vorn::admin {
namespace {

using Opt = std::optional<std::string_view>;

// Only trailing slashes are removed, all of them; spaces and a missing leading slash are left
// alone. A byte outside readable ASCII, tab excepted, makes the whole value count as missing.
TEST(MiddlewareTest, BasePathFromPrefix) {
  struct Row {
    const char* name;
    Opt header;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"missing", std::nullopt, ""},
      {"root slash", "/", ""},
      {"only slashes", "///", ""},
      {"trailing slash", "/admin/", "/admin"},
      {"two trailing", "/a/b//", "/a/b"},
      {"no leading slash kept", "admin", "admin"},
      {"spaces kept", " /x ", " /x "},
      {"high byte unreadable", "/caf\xc3\xa9", ""},
      {"control byte unreadable", "/a\x01", ""},
      {"tab is readable", "/a\tb", "/a\tb"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(base_path_from(r.header), r.want);
  }
}

// Accepts digits with at most one leading plus. The largest 64-bit value passes, and one more
// gives 0 rather than wrapping or being clamped.
TEST(MiddlewareTest, ContextIdParse) {
  struct Row {
    Opt header;
    std::uint64_t want;
  };
  const std::vector<Row> rows = {
      {std::nullopt, 0},
      {"42", 42},
      {"+42", 42},
      {"007", 7},
      {"-1", 0},
      {"4 2", 0},
      {"", 0},
      {"+", 0},
      {"++1", 0},
      {" 1", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
      {"1a", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.header ? std::string(*r.header) : "<missing>");
    EXPECT_EQ(context_id_from(r.header), r.want);
  }
}

TEST(MiddlewareTest, ClaimsSplitAndTrimmed) {
  using V = std::vector<std::string>;
  // Every comma separates, so empty items are kept, and spaces and tabs are trimmed from both ends
  // of each item.
  EXPECT_EQ(claims_from("a, b ,c"), (V{"a", "b", "c"}));
  EXPECT_EQ(claims_from("a,,b"), (V{"a", "", "b"}));
  EXPECT_EQ(claims_from(""), (V{""}));
  EXPECT_EQ(claims_from("\t x\t,"), (V{"x", ""}));
  // A missing header gives no list at all, whereas an empty one gives a list with one empty claim.
  EXPECT_EQ(claims_from(std::nullopt), std::nullopt);
  EXPECT_EQ(claims_from("a,\x80"), std::nullopt);
}

TEST(MiddlewareTest, AttachesBothExtensionsFromFirstHeaderValues) {
  std::vector<Header> headers = {
      {"X-Forwarded-Prefix", "/p/"},
      {"x-forwarded-prefix", "/second"},
      {"X-VORN-CONTEXT", "9"},
      {"x-vorn-claims", "r, w"},
  };
  // Header names match in any case and the first of two equal names wins, hence "/p" and not
  // "/second".
  Request req;
  req.headers = headers;
  base_path_middleware(req);
  ASSERT_TRUE(req.extensions.base_path);
  EXPECT_EQ(req.extensions.base_path->value, "/p");
  ASSERT_TRUE(req.extensions.vorn_context);
  EXPECT_EQ(req.extensions.vorn_context->base_path, "/p");
  EXPECT_EQ(req.extensions.vorn_context->context_id, 9u);
  EXPECT_EQ(req.extensions.vorn_context->claims, (std::vector<std::string>{"r", "w"}));

  // Without headers both extensions are still attached, holding defaults, so handlers can rely on
  // them being there.
  Request bare;
  base_path_middleware(bare);
  EXPECT_EQ(bare.extensions.base_path->value, "");
  EXPECT_EQ(bare.extensions.vorn_context->context_id, 0u);
  EXPECT_FALSE(bare.extensions.vorn_context->claims);
}

}  // namespace
}  // namespace vorn::admin
