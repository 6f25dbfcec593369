// The route table with its two layers (cross-origin, request context) and the JSON endpoints.
// Built once, immutable, shared by every connection without locking.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "http_types.hpp"

namespace vorn::admin {

Response health();
Response service_manifest();

class RouteTable {
 public:
  using Handler = Response (*)(const Request&, std::string_view path_param);

  struct Route {
    std::string_view pattern;  // a literal path, or a prefix ending in "/" when catch_all
    bool catch_all;
    Handler handler;
    // The handler reads the request context (BasePath, VornContext). The middleware derives it for
    // these only: it has no other effect, and for the rest it was a third of an answer's work.
    bool uses_context = false;
  };

  RouteTable();

  // The whole answer to one request: cross-origin layer, middleware, method dispatch, handler.
  // HEAD is answered as GET; the connection drops the body.
  Response handle(Request& request) const;

  // The route a path matches, and the raw (still percent-encoded) capture of a catch-all.
  const Route* match(std::string_view path, std::string_view* capture) const;

 private:
  std::array<Route, 8> routes_;
};

// The path of a request target: no query, and no scheme or authority for absolute-form targets.
std::string_view target_path(std::string_view target);

}  // namespace vorn::admin
