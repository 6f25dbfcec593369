// Where the UI socket lives and how its path is prepared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::admin {

// Joins with one "/" unless left already ends with one; an empty left part contributes nothing.
std::string join_path(std::string_view left, std::string_view right);

// VORN_SOCKET_DIR (valid UTF-8, used unchanged, even relative or empty), else HOME joined with
// vorn/var/sockets; then vorn_browser/admin.sock. nullopt when neither can be used.
std::optional<std::string> ui_socket_path_from(const char* socket_dir, const char* home);

// The same from the environment; throws FatalError "HOME must be set: ..." when neither is usable.
std::string ui_socket_path();

// Creates the parent directories and removes whatever is at the path; failures are ignored,
// binding reports the real problem.
void prepare_socket_path(const std::string& path);

}  // namespace vorn::admin
