// The two ways start-up can fail: a start-up error (printed by main as "UI server error: ...",
// status 1) and a fatal error (its message on stderr, status 101, unwinding on the way out).
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace vorn::admin {

struct StartupError {
  std::string message;
};

// A system error as the user sees it: "Description (os error N)".
inline std::string error_text(int os_errno) {
  return std::string(std::strerror(os_errno)) + " (os error " + std::to_string(os_errno) + ")";
}

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorn::admin
