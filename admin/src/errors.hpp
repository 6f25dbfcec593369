// The two ways start-up can fail: a start-up error (printed by main as "UI server error: ...",
// status 1) and a fatal error (its message on stderr, status 101, unwinding on the way out).
#pragma once

#include <stdexcept>
#include <string>

namespace vorn::admin {

struct StartupError {
  std::string message;
};

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorn::admin
