/*
 * Picks the directory for log files: HOME first, then the home directory from the user database,
 * then /tmp, with vorn/var/logs appended in each case.
 */
#include "logger/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vornlib_core::logger {

std::filesystem::path log_dir_for(const char* home_env, const char* user_db_home) {
  std::filesystem::path home = "/tmp";
  if (home_env != nullptr && *home_env != '\0') {
    home = home_env;
  } else if (user_db_home != nullptr && *user_db_home != '\0') {
    home = user_db_home;
  }
  return home / "vorn" / "var" / "logs";
}

std::filesystem::path default_log_dir() {
  const char* home_env = std::getenv("HOME");
  if (home_env != nullptr && *home_env != '\0') return log_dir_for(home_env, nullptr);

  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the buffer was too small, so it doubles, say from 16384 to 32768, until it
  // reaches 1 MiB; after that rc keeps ERANGE and the lookup counts as failed.
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // An unknown user can give rc 0 with a null found, hence both tests. pw_dir points into buf, so
  // the path is built while buf is alive.
  return log_dir_for(nullptr, rc == 0 && found != nullptr ? found->pw_dir : nullptr);
}

}  // namespace vornlib_core::logger
