#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <system_error>

#include "log_bridge.hpp"
#include "run_ui.hpp"

int main() {
  // A peer that hangs up must become an error value, not a process-ending signal.
  std::signal(SIGPIPE, SIG_IGN);
  using namespace vorn::admin;
  install_silent_default();
  try {
    std::unique_ptr<Runtime> runtime;
    try {
      runtime = std::make_unique<Runtime>(available_processors());
    } catch (const std::system_error& e) {
      throw FatalError("failed to create the asynchronous runtime: " + error_text(e.code()));
    }
    auto result = run_ui(*runtime);
    if (!result) {
      std::fprintf(stderr, "UI server error: %s\n", result.error().message.c_str());
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(1);  // nothing else runs on this path: no runtime shutdown, no destructors
    }
    runtime->shutdown();
    return 0;
  } catch (const FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  }
}
