/*
 * These tests check the dashboard page as text: what the escaping writer replaces, where the base
 * path and version are inserted, and how the handler reacts to a request with or without a base
 * path. Most render the template directly with a chosen base and search the result. The last goes
 * through base_path_middleware and dashboard_page, and expects the same text as a direct render.
 */
#include "page.hpp"

#include <gtest/gtest.h>

#include "middleware.hpp"

namespace vorn::admin {
namespace {

std::string render(std::string base) { return IndexTemplate{std::move(base), std::string(kVersion)}.render(); }

// Moves on by one character after each hit, so overlapping matches would be counted too.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Existing entities get no special treatment: the ampersand of "&amp;" is escaped again, giving
// "&#38;amp;". Bytes above ASCII pass through unchanged.
TEST(PageTest, EscapingWriterReplacesExactlyFiveCharacters) {
  struct Row {
    const char* in;
    const char* out;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"\"&'<>", "&#34;&#38;&#39;&#60;&#62;"},
      {"a&amp;b", "a&#38;amp;b"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},
      {"`=/\\", "`=/\\"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    std::string out;
    append_escaped(out, r.in);
    EXPECT_EQ(out, r.out);
  }
}

TEST(PageTest, ThirteenInsertionPointsInOrder) {
  // Contains none of the escaped characters, so it appears in the page exactly as given and can be
  // searched for.
  const std::string marker = "/M@RK";
  std::string page = render(marker);
  // Each insertion lies right before the quoted text that continues the page.
  const std::vector<std::string> places = {
      "/M@RK/\"",  // base href
      "/M@RK/favicon.svg",
      "/M@RK/css/bootstrap.min.css",
      "/M@RK/vorn-bootstrap-bridge.css",
      "/M@RK/css/bootstrap-icons.min.css",
      "/M@RK/css/dashboard.css",
      "/M@RK/\"",  // brand link
      "/M@RK/rpc/openrpc.json",
      "/M@RK/rpc/openrpc.json",  // the API-docs fetch
      "/M@RK/js/bootstrap.bundle.min.js",
      "/M@RK/js/connection-status.js",
      "/M@RK/js/dashboard.js",
  };
  std::size_t at = 0;
  for (const auto& p : places) {
    SCOPED_TRACE(p);
    auto found = page.find(p, at);
    ASSERT_NE(found, std::string::npos);
    // Continuing just behind the last hit enforces the order and makes the two equal openrpc.json
    // entries match two separate places.
    at = found + 1;
  }
  // The exact count shows that the list above leaves out no use of the prefix. The version,
  // checked below, is the thirteenth insertion.
  EXPECT_EQ(count(page, marker), 12u);
  EXPECT_LT(page.find("<base href=\"/M@RK/\""), page.find("/M@RK/favicon.svg"));
  EXPECT_NE(page.find(">" + std::string(kVersion) + "<"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(page.ends_with("</html>"));
}

TEST(PageTest, EmptyPrefixGivesRootAbsoluteUrls) {
  std::string page = render("");
  EXPECT_NE(page.find("<base href=\"/\""), std::string::npos);
  EXPECT_NE(page.find("\"/favicon.svg\""), std::string::npos);
  EXPECT_NE(page.find("\"/js/dashboard.js\""), std::string::npos);
  EXPECT_NE(page.find("/rpc/openrpc.json"), std::string::npos);
}

TEST(PageTest, HostilePrefixIsEscapedEverywhere) {
  std::string page = render("/\"><script>alert('x')</script>&");
  EXPECT_EQ(count(page, "<script>alert"), 0u);
  // Twelve escaped copies match the twelve prefix places, so every insertion goes through the
  // escaping writer, including those outside the attributes.
  EXPECT_EQ(count(page, "/&#34;&#62;&#60;script&#62;alert(&#39;x&#39;)&#60;/script&#62;&#38;"), 12u);
}

TEST(PageTest, HandlerNeedsBasePath) {
  Request req;
  // Without the middleware there is no base path, and the handler answers 500 and names the
  // missing extension rather than assuming the root.
  auto missing = dashboard_page(req);
  EXPECT_EQ(missing.status(), 500);
  EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(missing.body().starts_with("Missing request extension: "));
  EXPECT_NE(missing.body().find("`BasePath`"), std::string_view::npos);

  std::vector<Header> headers = {{"x-forwarded-prefix", "/p/"}};
  req.headers = headers;
  base_path_middleware(req);
  auto ok = dashboard_page(req);
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(ok.body(), render("/p"));
}

}  // namespace
}  // namespace vorn::admin
