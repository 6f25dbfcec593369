/*
 * Works out the UI socket's path from the environment and clears the way for binding there.
 * Choosing the path is kept apart from reading the environment, so the choice depends on its
 * arguments alone.
 */
#include "socket.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "errors.hpp"
#include "text.hpp"

namespace vorn::admin {

std::string join_path(std::string_view left, std::string_view right) {
  std::string out(left);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(right);
  return out;
}

std::optional<std::string> ui_socket_path_from(const char* socket_dir, const char* home) {
  std::string base;
  // A directory that is not valid UTF-8 counts as unset and falls through to home. With home
  // /home/u the result is /home/u/vorn/var/sockets/vorn_browser/admin.sock.
  if (socket_dir && valid_utf8(socket_dir)) {
    base = socket_dir;
  } else if (home && valid_utf8(home)) {
    base = join_path(home, "vorn/var/sockets");
  } else {
    return std::nullopt;
  }
  return join_path(join_path(base, "vorn_browser"), "admin.sock");
}

std::string ui_socket_path() {
  const char* home = std::getenv("HOME");
  auto path = ui_socket_path_from(std::getenv("VORN_SOCKET_DIR"), home);
  // Failing with home present means home itself was not valid UTF-8, which picks the message.
  if (!path)
    throw FatalError(home ? "HOME must be set: environment variable was not valid UTF-8"
                          : "HOME must be set: environment variable not found");
  return *path;
}

// Binding a Unix socket fails when the path already exists, so a file left by an earlier run must
// go first.
void prepare_socket_path(const std::string& path) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  ::unlink(path.c_str());
}

}  // namespace vorn::admin
