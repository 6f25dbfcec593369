/*
 * Turns three forwarding headers into a base path, a context id and a claims list, and stores them
 * in the request's extensions. Each value first passes readable(), so a missing header and one
 * with bytes outside tab and printable ASCII end the same way: empty path, id 0 or no claims.
 * trim_blank() relies on that check, as it looks only for spaces and tabs.
 */
#include "middleware.hpp"

#include <limits>

namespace vorn::admin {

namespace {
std::optional<std::string_view> readable(std::optional<std::string_view> v) {
  if (v && header_value_readable(*v)) return v;
  return std::nullopt;
}

std::string_view trim_blank(std::string_view s) {
  // In a readable value only spaces and tabs can be white space.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool header_value_readable(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string base_path_from(std::optional<std::string_view> prefix) {
  auto v = readable(prefix);
  if (!v) return {};
  std::string_view p = *v;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

std::uint64_t context_id_from(std::optional<std::string_view> value) {
  auto v = readable(value);
  if (!v) return 0;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. At n =
    // 1844674407370955161 the digit 5 passes and reaches the maximum, while 6 lowers the bound to
    // 1844674407370955160 and gives 0.
    if (n > (kMax - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// nullopt means missing or unreadable. A present but empty header gives one empty claim, and "a,
// ,b" gives "a", "" and "b".
std::optional<std::vector<std::string>> claims_from(std::optional<std::string_view> value) {
  auto v = readable(value);
  if (!v) return std::nullopt;
  std::vector<std::string> items;
  std::string_view rest = *v;
  for (;;) {
    auto comma = rest.find(',');
    items.emplace_back(trim_blank(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

void base_path_middleware(Request& request) {
  std::string base = base_path_from(request.header("x-forwarded-prefix"));
  VornContext ctx;
  ctx.context_id = context_id_from(request.header("x-vorn-context"));
  ctx.claims = claims_from(request.header("x-vorn-claims"));
  // Must be a copy made before the next statement, which moves base away.
  ctx.base_path = base;
  request.extensions.base_path = BasePath{std::move(base)};
  request.extensions.vorn_context = std::move(ctx);
}

}  // namespace vorn::admin
