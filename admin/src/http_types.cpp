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

void Response::clear_body() {
  kind_ = Kind::fixed;
  asset_ = -1;
  static_ = {};
  owned_.clear();
  pieces_.clear();
  gathered_size_ = 0;
  joined_.clear();
}

void Response::start_gathered_body(std::size_t pieces, std::size_t own_bytes) {
  clear_body();
  kind_ = Kind::gathered;
  pieces_.reserve(pieces);
  owned_.reserve(own_bytes);
}

std::string_view Response::body() const {
  switch (kind_) {
    case Kind::fixed:
      return static_;
    case Kind::owned:
      return owned_;
    case Kind::gathered:
      break;
  }
  if (joined_.size() != gathered_size_) {
    joined_.clear();
    joined_.reserve(gathered_size_);
    for (std::size_t i = 0; i < pieces_.size(); ++i) joined_.append(piece(i).text);
  }
  return joined_;
}

Response text_response(std::uint16_t status, std::string_view static_body) {
  Response r(status);
  r.add_header("content-type", "text/plain; charset=utf-8");
  r.set_static_body(static_body);
  return r;
}

}  // namespace vorn::admin
