// The request and response shapes that handlers see. Deliberately free of Beast and Asio:
// handlers are pure functions and are unit-tested without a socket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::admin {

struct Header {
  std::string_view name;
  std::string_view value;
};

// External URL prefix from x-forwarded-prefix, trailing slashes removed; empty at the root.
struct BasePath {
  std::string value;
};

struct VornContext {
  std::string base_path;
  std::optional<std::vector<std::string>> claims;
  std::uint64_t context_id = 0;
};

// The typed per-request extension map: at most one value of each type.
struct Extensions {
  std::optional<BasePath> base_path;
  std::optional<VornContext> vorn_context;
};

// Views into the request head the session copied out of its read buffer as it was parsed: valid
// only while the request is being answered.
struct Request {
  std::string_view method;
  std::string_view target;
  unsigned version = 11;  // 10 or 11
  std::span<const Header> headers;
  Extensions extensions;

  // First value of a header, names compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Header names and values of responses are static text: every header this server sends is one
// of a handful of constants, which keeps building a response free of allocations.
struct ResponseHeader {
  std::string_view name;
  std::string_view value;
};

class Response {
 public:
  Response() = default;
  explicit Response(std::uint16_t status) : status_(status) {}

  std::uint16_t status() const { return status_; }
  void set_status(std::uint16_t s) { status_ = s; }

  void add_header(std::string_view name, std::string_view value);
  std::span<const ResponseHeader> headers() const { return {headers_.data(), header_count_}; }
  std::optional<std::string_view> header(std::string_view name) const;

  // A body that outlives every response (embedded assets, fixed texts): never copied.
  void set_static_body(std::string_view body) {
    owned_.clear();
    static_ = body;
    owns_body_ = false;
  }
  void set_body(std::string body) {
    owned_ = std::move(body);
    owns_body_ = true;
  }
  std::string_view body() const { return owns_body_ ? std::string_view(owned_) : static_; }
  bool body_is_static() const { return !owns_body_; }
  // Moves an owned body out (the response then has an empty one).
  std::string take_body() {
    std::string b = std::move(owned_);
    owned_.clear();
    return b;
  }

 private:
  std::uint16_t status_ = 200;
  std::uint8_t header_count_ = 0;
  bool owns_body_ = false;
  std::array<ResponseHeader, 10> headers_{};
  std::string_view static_;
  std::string owned_;
};

Response text_response(std::uint16_t status, std::string_view static_body);

}  // namespace vorn::admin
