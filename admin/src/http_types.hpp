// The request and response shapes that handlers see. Deliberately free of Beast and Asio:
// handlers are pure functions and are unit-tested without a socket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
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
  void set_static_body(std::string_view body) { body_ = Fixed{body, -1}; }
  // An embedded file's contents, with its index in the asset table: the connection may send it from
  // its copy of the files instead.
  void set_asset_body(std::size_t index, std::string_view contents) {
    body_ = Fixed{contents, static_cast<int>(index)};
  }
  // The asset-table index of the body, or -1 when it is not an embedded file.
  int asset() const {
    const auto* f = std::get_if<Fixed>(&body_);
    return f ? f->asset : -1;
  }
  void set_body(std::string body) { body_ = std::move(body); }

  // A body gathered from pieces and sent as they are, never joined into one buffer on the way out:
  // texts that outlive every response (the page's fixed pieces) and texts of the response's own (the
  // values written between them). start_gathered_body() makes the body an empty gathered one; each
  // add_ call then appends a piece. An own piece is written at the end of own_text() first, and
  // add_own_piece() takes what that text gained since `from`.
  void start_gathered_body(std::size_t pieces, std::size_t own_bytes);
  void add_static_piece(std::string_view text) {
    auto& g = gathered();
    g.pieces.push_back({text.data(), 0, text.size()});
    g.size += text.size();
  }
  std::string& own_text() { return gathered().own; }
  void add_own_piece(std::size_t from) {
    auto& g = gathered();
    g.pieces.push_back({nullptr, from, g.own.size() - from});
    g.size += g.own.size() - from;
  }
  bool body_is_gathered() const { return std::holds_alternative<Gathered>(body_); }
  struct Piece {
    std::string_view text;
    bool is_static;  // outlives the response; otherwise valid while the response lives unchanged
  };
  std::size_t piece_count() const;
  Piece piece(std::size_t i) const;

  // The whole body as one text; a gathered one is joined on first asking (tests, small answers)
  // and kept until the body next changes.
  std::string_view body() const;
  std::size_t body_size() const;
  bool body_is_static() const { return std::holds_alternative<Fixed>(body_); }
  // Moves an owned body out (the response then has an empty fixed one).
  std::string take_body();

 private:
  struct Fixed {
    std::string_view text;
    int asset;  // index into the asset table, or -1
  };
  struct GatheredPiece {
    const char* data;  // a static piece; null for one of own
    std::size_t offset;
    std::size_t len;
  };
  struct Gathered {
    std::vector<GatheredPiece> pieces;
    std::string own;
    std::size_t size = 0;
    mutable std::optional<std::string> joined;  // dropped by every change
  };
  // The gathered body, for a change: what was joined from it is no longer the body.
  Gathered& gathered() {
    auto& g = std::get<Gathered>(body_);
    g.joined.reset();
    return g;
  }

  std::uint16_t status_ = 200;
  std::uint8_t header_count_ = 0;
  std::array<ResponseHeader, 10> headers_{};
  std::variant<Fixed, std::string, Gathered> body_{Fixed{{}, -1}};
};

Response text_response(std::uint16_t status, std::string_view static_body);

}  // namespace vorn::admin
