/*
 * Keeps a response's headers in a fixed array and its body as one of three variant alternatives:
 * fixed text, an owned string or gathered pieces. Readers branch on the alternative held. A
 * gathered body must be begun with start_gathered_body() before pieces are added, and is joined
 * into one text only when body() asks.
 */
#include "http_types.hpp"

#include <cstdlib>

#include "text.hpp"

namespace vorn::admin {

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) return h.value;
  return std::nullopt;
}

void Response::add_header(std::string_view name, std::string_view value) {
  // The capacity covers the largest set any route produces; overflowing it is a programming error.
  if (header_count_ == headers_.size()) std::abort();
  headers_[header_count_++] = {name, value};
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers())
    if (iequals_ascii(h.name, name)) return h.value;
  return std::nullopt;
}

void Response::start_gathered_body(std::size_t pieces, std::size_t own_bytes) {
  Gathered g;
  g.pieces.reserve(pieces);
  g.own.reserve(own_bytes);
  body_ = std::move(g);
}

std::size_t Response::piece_count() const {
  const auto* g = std::get_if<Gathered>(&body_);
  return g ? g->pieces.size() : 0;
}

Response::Piece Response::piece(std::size_t i) const {
  const auto& p = std::get<Gathered>(body_).pieces[i];
  // Own pieces are kept as offsets because the own text may reallocate while it grows; the pointer
  // is formed only here, on reading.
  return p.data ? Piece{{p.data, p.len}, true} : Piece{{std::get<Gathered>(body_).own.data() + p.offset, p.len}, false};
}

std::string_view Response::body() const {
  if (const auto* f = std::get_if<Fixed>(&body_)) return f->text;
  if (const auto* o = std::get_if<std::string>(&body_)) return *o;
  const auto& g = std::get<Gathered>(body_);
  if (!g.joined) {
    std::string j;
    j.reserve(g.size);
    for (std::size_t i = 0; i < g.pieces.size(); ++i) j.append(piece(i).text);
    g.joined = std::move(j);
  }
  return *g.joined;
}

std::size_t Response::body_size() const {
  // The running total answers for a gathered body, so asking its size does not trigger the join.
  if (const auto* g = std::get_if<Gathered>(&body_)) return g->size;
  return body().size();
}

std::string Response::take_body() {
  std::string b;
  // A fixed or gathered body yields an empty string here, yet is still replaced below.
  if (auto* o = std::get_if<std::string>(&body_)) b = std::move(*o);
  body_ = Fixed{{}, -1};
  return b;
}

Response text_response(std::uint16_t status, std::string_view static_body) {
  Response r(status);
  r.add_header("content-type", "text/plain; charset=utf-8");
  r.set_static_body(static_body);
  return r;
}

}  // namespace vorn::admin
