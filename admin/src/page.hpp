// The dashboard page: fixed pieces compiled in at build time, two values written between them.
#pragma once

#include <string>
#include <string_view>

#include "http_types.hpp"
#include "version.hpp"  // kVersion, generated from the project version

namespace vorn::admin {

namespace page_template {
enum class Field;
}

struct IndexTemplate {
  std::string base_path;
  std::string version;

  // The page as one text.
  std::string render() const;
  // The same bytes as a gathered body: the fixed pieces are sent from the program's own memory and
  // only the escaped values are written per request, so an answer copies its 15 KB once (into the
  // socket) instead of twice, and allocates no page-sized buffer that malloc would give back to the
  // system between bursts (each time a TLB shootdown on every CPU of the process).
  void render_into(Response& r) const;

 private:
  const std::string& value_of(page_template::Field f) const;
};

// Appends value with " & ' < > replaced by &#34; &#38; &#39; &#60; &#62;; every other byte as is.
void append_escaped(std::string& out, std::string_view value);

// GET /: needs the BasePath extension; answers 500 when it is missing.
Response dashboard_page(const Request& request);

}  // namespace vorn::admin
