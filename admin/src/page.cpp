/*
 * Builds the dashboard page by alternating the template's fixed pieces with escaped field values.
 * The base path comes from the request's extensions, and render_into() fills the response's
 * gathered body; render() takes the same path and joins the result.
 */
#include "page.hpp"

#include "page_template.hpp"  // generated from admin/templates/index.html

namespace vorn::admin {

void append_escaped(std::string& out, std::string_view value) {
  // Start of the bytes not yet copied. For "a<b" the loop appends "a" and "&#60;" and leaves run
  // at 2, so the final append adds "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char* ref = nullptr;
    switch (value[i]) {
      case '"':
        ref = "&#34;";
        break;
      case '&':
        ref = "&#38;";
        break;
      case '\'':
        ref = "&#39;";
        break;
      case '<':
        ref = "&#60;";
        break;
      case '>':
        ref = "&#62;";
        break;
      default:
        continue;
    }
    out.append(value, run, i - run);
    out.append(ref, 5);
    run = i + 1;
  }
  out.append(value, run);
}

std::string IndexTemplate::render() const {
  Response r;
  render_into(r);
  return std::string(r.body());
}

void IndexTemplate::render_into(Response& r) const {
  constexpr std::size_t kFields = page_template::kFields.size();
  // Each field brings a fixed piece and at most one value, plus the closing piece: three fields
  // would need up to 7.
  r.start_gathered_body(2 * kFields + 1, kFields * (base_path.size() + 8));
  std::string& own = r.own_text();
  for (std::size_t i = 0; i < kFields; ++i) {
    r.add_static_piece(page_template::kPieces[i]);
    std::size_t from = own.size();
    append_escaped(own, value_of(page_template::kFields[i]));
    // An empty value, such as the base path at the root, adds no piece.
    if (own.size() > from) r.add_own_piece(from);
  }
  r.add_static_piece(page_template::kPieces.back());
}

const std::string& IndexTemplate::value_of(page_template::Field f) const {
  return f == page_template::Field::Version ? version : base_path;
}

Response dashboard_page(const Request& request) {
  if (!request.extensions.base_path)
    return text_response(500, "Missing request extension: Extension of type `BasePath` was not found.");
  IndexTemplate page{request.extensions.base_path->value, std::string(kVersion)};
  Response r(200);
  r.add_header("content-type", "text/html; charset=utf-8");
  page.render_into(r);
  return r;
}

}  // namespace vorn::admin
