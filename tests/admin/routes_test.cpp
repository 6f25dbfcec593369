/*
 * Checks the route table on requests built in memory, with no socket or loop involved. All but one
 * of the tests go through call(), which hands the request to one shared const table and returns
 * the whole answer, so status, headers and body can be compared together. The catch-all test asks
 * match() instead, because it looks at the captured text itself.
 */
#include "routes.hpp"

#include <gtest/gtest.h>

#include "version.hpp"

namespace vorn::admin {
namespace {

Response call(std::string_view method, std::string_view target, std::vector<Header> headers = {}) {
  static const RouteTable table;
  Request req;
  req.method = method;
  req.target = target;
  req.headers = headers;
  return table.handle(req);
}

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

TEST(RoutesTest, StatusByMethodAndPath) {
  struct Row {
    const char* method;
    const char* target;
    int status;
  };
  // The path is settled before the method: POST /nowhere is 404, POST /health 405. A query is
  // ignored, while a trailing slash, a doubled slash or another letter case makes a different
  // path.
  const std::vector<Row> rows = {
      {"GET", "/health", 200},
      {"HEAD", "/health", 200},
      {"GET", "/health?x=1", 200},
      {"GET", "/health/", 404},
      {"GET", "/HEALTH", 404},
      {"GET", "//health", 404},
      {"GET", "/.well-known/vornservice.json", 200},
      {"GET", "/", 200},
      {"GET", "/?q", 200},
      {"GET", "/css/", 404},
      {"GET", "/css/missing.css", 404},
      {"GET", "/rpc", 404},
      {"GET", "/vorn-bootstrap-bridge.css", 404},
      {"POST", "/health", 405},
      {"DELETE", "/css/x", 405},
      {"get", "/health", 405},
      {"POST", "/nowhere", 404},
      {"OPTIONS", "/health", 200},
      {"OPTIONS", "/nowhere", 200},
      {"GET", "http://host/health", 200},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    EXPECT_EQ(call(r.method, r.target).status(), r.status);
  }
}

TEST(RoutesTest, JsonEndpointsAreCompactAndKeyOrdered) {
  auto h = call("GET", "/health");
  EXPECT_EQ(h.header("content-type"), "application/json");
  const std::string version(kVersion);
  // Comparing the whole text pins the key order and the absence of spaces; the version comes from
  // kVersion, so a new one needs no change here.
  EXPECT_EQ(h.body(), R"({"service":"vorn_browser_admin","status":"ok","version":")" + version + "\"}");
  auto m = call("GET", "/.well-known/vornservice.json");
  EXPECT_EQ(m.body(), R"({"description":"Vorn Browser admin dashboard","name":"vorn_browser","protocol":"ui",)"
                      R"("socket":"ui","title":"Vorn Browser UI","version":")" + version + "\"}");
}

TEST(RoutesTest, CrossOriginHeadersOnEveryAnswer) {
  // Error answers must carry these headers too: the rows include an unknown path, a wrong method
  // and a capture that is not UTF-8.
  for (auto [method, target] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/health"}, {"GET", "/nope"}, {"PUT", "/health"}, {"GET", "/css/%FF"}, {"GET", "/css/x.css"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    auto r = call(method, target);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("vary"), kVary);
    EXPECT_EQ(r.header("access-control-expose-headers"), "*");
    EXPECT_FALSE(r.header("access-control-allow-methods"));
  }
}

TEST(RoutesTest, EmptyBodiesForNotFoundAndWrongMethod) {
  auto nf = call("GET", "/nope");
  EXPECT_EQ(nf.body(), "");
  EXPECT_FALSE(nf.header("content-type"));
  auto na = call("POST", "/health");
  EXPECT_EQ(na.body(), "");
  EXPECT_EQ(na.header("allow"), "GET,HEAD");
}

TEST(RoutesTest, OptionsIsThePreflightAnswer) {
  auto routed = call("OPTIONS", "/health", {{"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(routed.status(), 200);
  EXPECT_EQ(routed.body(), "");
  EXPECT_EQ(routed.header("allow"), "GET,HEAD");
  EXPECT_EQ(routed.header("access-control-allow-origin"), "*");
  EXPECT_EQ(routed.header("access-control-allow-methods"), "*");
  EXPECT_EQ(routed.header("access-control-allow-headers"), "*");
  EXPECT_EQ(routed.header("vary"), kVary);
  EXPECT_FALSE(routed.header("access-control-expose-headers"));
  EXPECT_FALSE(routed.header("content-type"));
  // Without a route there are no methods to list, though the status is still 200.
  EXPECT_FALSE(call("OPTIONS", "/elsewhere").header("allow"));
}

TEST(RoutesTest, CatchAllNeedsOneCharacterAndKeepsSlashes) {
  RouteTable t;
  std::string_view cap;
  ASSERT_NE(t.match("/static/js/dashboard.js", &cap), nullptr);
  // The capture starts after the slash of /static/ and keeps inner slashes; /static/ alone would
  // leave it empty, so it does not match.
  EXPECT_EQ(cap, "js/dashboard.js");
  EXPECT_EQ(t.match("/static/", &cap), nullptr);
  EXPECT_EQ(t.match("/static", &cap), nullptr);
  EXPECT_EQ(t.match("/Static/x", &cap), nullptr);
}

TEST(RoutesTest, CapturedPathIsDecodedAndValidated) {
  auto bad = call("GET", "/css/%FF");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(bad.body(), "Invalid URL: Invalid UTF-8 in `path`");
  EXPECT_EQ(call("GET", "/static/%C0%AF").status(), 400);  // overlong "/"
  auto bs = call("GET", "/static/js%5Cdashboard.js");
  EXPECT_EQ(bs.status(), 200);
  EXPECT_EQ(bs.header("content-type"), "text/javascript");
  EXPECT_EQ(call("GET", "/css/dashboard%2Ecss").status(), 200);
  // undecoded paths are validated too, and names of any length are looked up
  EXPECT_EQ(call("GET", "/js/\xff.js").status(), 400);
  // Counted without the leading slash, css/ + 235 dots + /../dashboard.css is 4 + 235 + 17 = 256,
  // and fonts/ + 244 letters + .woff2 is 6 + 244 + 6 = 256; the neighbouring pads fall one short
  // and one past.
  for (std::size_t pad : {234u, 235u, 236u, 243u, 244u, 245u, 4000u}) {  // around 256 bytes a name
    SCOPED_TRACE(pad);
    EXPECT_EQ(call("GET", "/fonts/" + std::string(pad, 'a') + ".woff2").status(), 404);
    // The ".." is not folded away: resolved, this path would name css/dashboard.css, which exists.
    EXPECT_EQ(call("GET", "/css/" + std::string(pad, '.') + "/../dashboard.css").status(), 404);
  }
}

}  // namespace
}  // namespace vorn::admin
