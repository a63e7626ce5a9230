// The client's connection to a server, for what the library builds on it.
#pragma once

#include <string>

#include "os/unique_fd.h"
#include "zorvan/ipc/AndroidAshmem.h"

namespace Zorvan {
namespace IPC {

// Connects to the server at `path` within options.timeout_ms, checks its uid if
// options.server_uid asks, and waits (within the same deadline) until its answer can be read.
// The connected socket, whose owner lets go of it with platform::close_connection(); an empty
// one on failure, with errno and one Error line filed under `func` (the lines and errno of
// AndroidAshmem::connect_server()).
platform::UniqueFd open_answered_connection(const std::string& path, const AttachOptions& options,
                                           const char* func);

}  // namespace IPC
}  // namespace Zorvan
