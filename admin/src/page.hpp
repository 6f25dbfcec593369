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

  // The page as a gathered body of the fixed pieces and the escaped values: the connection sends
  // the large pieces from the program's own memory, so an answer is not copied into a buffer of its
  // own first, and no page-sized buffer is allocated per answer. Freed in bursts (16 pipelined
  // pages are 320 KB), those buffers made malloc give memory back to the system and take it again,
  // each time a TLB shootdown across the workers' CPUs and fresh page faults.
  void render_into(Response& r) const;
  // The same page joined into one text.
  std::string render() const;

 private:
  const std::string& value_of(page_template::Field f) const;
};

// Appends value with " & ' < > replaced by &#34; &#38; &#39; &#60; &#62;; every other byte as is.
void append_escaped(std::string& out, std::string_view value);

// GET /: needs the BasePath extension; answers 500 when it is missing.
Response dashboard_page(const Request& request);

}  // namespace vorn::admin
