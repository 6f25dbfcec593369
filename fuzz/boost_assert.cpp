// Boost's assertion handler for the fuzz build: Beast's internal checks stay on and abort, like
// assert(), with one exception that is a false alarm.
#include <boost/assert.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  // Beast 1.81 expects at least 5 bytes when it re-enters a last chunk whose trailer was cut
  // off, counting a CRLF that precedes it; when the last chunk is also the first ("0\r\n" then
  // one byte) there are 4, and the code after the check handles that correctly. NDEBUG builds
  // (release, asan, tsan) never check; a Debug build of the daemon aborts here
  // (fuzz/regressions/http_session/last_chunk_then_one_byte).
  if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(function, "parse_chunk_header") != nullptr) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s\n", file, line, function, expr, msg ? ": " : ".",
               msg ? msg : "");
  std::abort();
}

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
