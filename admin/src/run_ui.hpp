// The server routine: logging set-up, socket path, banner, route table, bind, accept loop until
// SIGINT or SIGTERM, orderly stop.
#pragma once

#include <expected>

#include "errors.hpp"
#include "runtime.hpp"

namespace vorn::admin {

// Returns after the orderly stop; a StartupError when the logger cannot be created or binding
// fails, and also, after the orderly stop, when a worker's loop failed. Throws FatalError for the
// unrecoverable cases (HOME missing, banner not written, SIGTERM handler not installable).
std::expected<void, StartupError> run_ui(Runtime& runtime);

}  // namespace vorn::admin
