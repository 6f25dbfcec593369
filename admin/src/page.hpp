// The dashboard page: fixed pieces compiled in at build time, two values written between them.
#pragma once

#include <string>
#include <string_view>

#include "http_types.hpp"
#include "version.hpp"  // kVersion, generated from the project version

namespace vorn::admin {

struct IndexTemplate {
  std::string base_path;
  std::string version;

  std::string render() const;
};

// Appends value with " & ' < > replaced by &#34; &#38; &#39; &#60; &#62;; every other byte as is.
void append_escaped(std::string& out, std::string_view value);

// GET /: needs the BasePath extension; answers 500 when it is missing.
Response dashboard_page(const Request& request);

}  // namespace vorn::admin
