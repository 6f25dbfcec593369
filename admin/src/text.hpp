// Byte-level text helpers shared by the request path, the asset responder and the log bridge.
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorn::admin {

// ASCII case-insensitive equality (header names, file extensions, level names); other bytes
// must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b);

// Percent-decodes a captured path; malformed escapes stay as they are.
std::string percent_decode(std::string_view raw);

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view s);

}  // namespace vorn::admin
