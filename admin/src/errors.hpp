// The two ways start-up can fail: a start-up error (printed by main as "UI server error: ...",
// status 1) and a fatal error (its message on stderr, status 101, unwinding on the way out).
#pragma once

#include <boost/system/error_code.hpp>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vorn::admin {

struct StartupError {
  std::string message;
};

// An error as the user sees it: its category's message, and for a system error the number too:
// "Description (os error N)".
inline std::string error_text(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return ec.message();
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}
inline std::string error_text(int os_errno) { return error_text(std::error_code(os_errno, std::system_category())); }
// Asio's codes formatted by their own category: converting them to std::error_code goes through an
// adaptor category that is not needed here.
inline std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return ec.message();
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorn::admin
