// The whole request path from raw bytes: parser, request context, router, handlers, serialiser.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "session_check.hpp"

// Beast hands some header values over from its own stack frame; a view kept past that frame is
// only caught with the fake stack on.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto failure = vorn::fuzz::check_http_session({reinterpret_cast<const char*>(data), size})) {
    std::fprintf(stderr, "http_session invariant broken: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
