#include "routes.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

#include "assets.hpp"
#include "middleware.hpp"
#include "page.hpp"
#include "text.hpp"

namespace vorn::admin {

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// The bodies never change, so they are serialised once; each answer is byte-for-byte what
// serialising a fresh key-ordered object gives.
const std::string& health_body() {
  // A function-local static is initialised once even when several workers ask first at the same
  // time, and it lives until the process exits, so responses may refer to it.
  static const std::string body =
      nlohmann::json{{"service", "vorn_browser_admin"}, {"status", "ok"}, {"version", kVersion}}.dump();
  return body;
}

const std::string& manifest_body() {
  static const std::string body = nlohmann::json{
      {"description", "Vorn Browser admin dashboard"},
      {"name", "vorn_browser"},
      {"protocol", "ui"},
      {"socket", "ui"},
      {"title", "Vorn Browser UI"},
      {"version", kVersion}}.dump();
  return body;
}

Response json_response(const std::string& body) {
  Response r(200);
  r.add_header("content-type", "application/json");
  r.set_static_body(body);
  return r;
}

Response route_health(const Request&, std::string_view) { return health(); }
Response route_manifest(const Request&, std::string_view) { return service_manifest(); }
Response route_page(const Request& req, std::string_view) { return dashboard_page(req); }
// The embedded file "<dir><path>", its name put together on the stack when it fits (nearly every one
// does): a heap allocation was a tenth of an answer's work.
Response serve_under(std::string_view dir, std::string_view path) {
  char name[256];
  if (dir.size() + path.size() > sizeof name) return serve_embedded_file(std::string(dir).append(path));
  std::memcpy(name, dir.data(), dir.size());
  std::memcpy(name + dir.size(), path.data(), path.size());
  return serve_embedded_file({name, dir.size() + path.size()});
}
Response serve_css(const Request&, std::string_view p) { return serve_under("css/", p); }
Response serve_js(const Request&, std::string_view p) { return serve_under("js/", p); }
Response serve_fonts(const Request&, std::string_view p) { return serve_under("fonts/", p); }
Response serve_favicon(const Request&, std::string_view) { return serve_embedded_file("favicon.svg"); }
Response serve_static(const Request&, std::string_view p) { return serve_embedded_file(p); }

// The wildcard headers differ by kind: a preflight is told which methods and headers it may use,
// any other answer which response headers scripts may read.
void add_cors(Response& r, bool preflight) {
  r.add_header("access-control-allow-origin", "*");
  r.add_header("vary", kVary);
  if (preflight) {
    r.add_header("access-control-allow-methods", "*");
    r.add_header("access-control-allow-headers", "*");
  } else {
    r.add_header("access-control-expose-headers", "*");
  }
}

}  // namespace

Response health() { return json_response(health_body()); }
Response service_manifest() { return json_response(manifest_body()); }

RouteTable::RouteTable()
    : routes_{{
          {"/health", false, route_health},
          {"/.well-known/vornservice.json", false, route_manifest},
          {"/", false, route_page, /*uses_context=*/true},
          {"/css/", true, serve_css},
          {"/js/", true, serve_js},
          {"/fonts/", true, serve_fonts},
          {"/favicon.svg", false, serve_favicon},
          {"/static/", true, serve_static},
      }} {}

std::string_view target_path(std::string_view target) {
  if (!target.starts_with('/')) {
    // absolute-form: scheme "://" authority path
    auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      auto path_start = target.find_first_of("/?", scheme_end + 3);
      target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
      if (target.starts_with('?')) return "/";
    }
  }
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// The first match in table order wins. capture is written only for a catch-all, and it is a view
// into path, valid only as long as the bytes behind path.
const RouteTable::Route* RouteTable::match(std::string_view path, std::string_view* capture) const {
  for (const auto& r : routes_) {
    if (!r.catch_all) {
      // Literal patterns must match whole, so "/" does not swallow other paths, and /css/ with
      // nothing after it matches no route.
      if (path == r.pattern) return &r;
    } else if (path.size() > r.pattern.size() && path.starts_with(r.pattern)) {
      // the catch-all needs at least one character
      if (capture) *capture = path.substr(r.pattern.size());
      return &r;
    }
  }
  return nullptr;
}

Response RouteTable::handle(Request& request) const {
  std::string_view capture;
  const Route* route = match(target_path(request.target), &capture);

  if (request.method == "OPTIONS") {
    Response r(200);
    if (route) r.add_header("allow", "GET,HEAD");
    add_cors(r, true);
    return r;
  }

  if (route && route->uses_context) base_path_middleware(request);

  // made in place: a response is large enough that moving one costs more than routing
  Response r = [&] {
    if (!route) return Response(404);
    if (request.method != "GET" && request.method != "HEAD") {
      Response not_allowed(405);
      not_allowed.add_header("allow", "GET,HEAD");
      return not_allowed;
    }
    if (!route->catch_all) return route->handler(request, {});
    // decoding changes nothing without a '%': no copy then
    std::string storage;
    std::string_view decoded = capture;
    if (capture.find('%') != std::string_view::npos) decoded = storage = percent_decode(capture);
    return valid_utf8(decoded) ? route->handler(request, decoded)
                               : text_response(400, "Invalid URL: Invalid UTF-8 in `path`");
  }();
  add_cors(r, false);
  return r;
}

}  // namespace vorn::admin
