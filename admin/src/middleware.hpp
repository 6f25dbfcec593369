// Request context: derives BasePath and VornContext from the proxy's forwarding headers.
// Never rejects a request; unreadable or malformed headers fall back to defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_types.hpp"

namespace vorn::admin {

// Every byte a horizontal tab or in 0x20..0x7E.
bool header_value_readable(std::string_view value);

std::string base_path_from(std::optional<std::string_view> prefix);
std::uint64_t context_id_from(std::optional<std::string_view> value);
std::optional<std::vector<std::string>> claims_from(std::optional<std::string_view> value);

// Attaches BasePath and VornContext to the request's extensions (replacing earlier ones).
void base_path_middleware(Request& request);

}  // namespace vorn::admin
