// zorvan-shm's options about trust: whom `serve` lets in and how its socket file is made,
// and how long a client waits for, and which server it accepts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zorvan/ipc/AndroidAshmem.h>

#include "cli_args.h"

namespace zorvan_shm {

// The longest --timeout, in seconds: its milliseconds must fit an int.
constexpr std::uint32_t kMaxTimeoutSeconds = 2147483;
// --timeout when none is given.
constexpr std::uint32_t kDefaultTimeoutSeconds = 10;

// A user or group id: decimal digits, 0 to 4294967294 (4294967295 is (uid_t)-1, which names
// nobody). nullopt for anything else, including a sign, spaces and a name.
std::optional<std::uint32_t> parse_id(const std::string& text);

// A socket file mode: octal digits (leading zeros allowed) of permission bits only, 1 to
// 7777. nullopt for anything else, including 0 (no mode the server can set exactly).
std::optional<mode_t> parse_mode(const std::string& text);

// Whole seconds: decimal digits, 0 to kMaxTimeoutSeconds. nullopt for anything else,
// including fractions.
std::optional<std::uint32_t> parse_seconds(const std::string& text);

// --allow-uid (repeatable), --allow-gid (repeatable) and --mode of `serve`. Throws UsageError
// naming the option and its value when one is not valid.
Zorvan::IPC::ServeOptions serve_options(const ParsedArgs& args);

// --timeout and --server-uid of `info`, `read` and `write`: timeout_ms is the seconds times
// 1000, -1 for 0 (wait as long as it takes). Throws UsageError like serve_options().
Zorvan::IPC::AttachOptions attach_options(const ParsedArgs& args);

// The one-line reason (without the program name) why attaching at `path` with `options`
// failed with `err`, the errno attach_ashmem() left: a timeout, a server of another user, a
// server that refused this client, or else that no region could be attached.
// Attaches to the region served at `path` with `options`; on failure prints why (from
// attach_failure(), or only "cannot attach to a region at PATH" when `explain` is false) and
// returns null.
std::unique_ptr<Zorvan::IPC::SharedMemory> attach(const std::string& path,
                                                  const Zorvan::IPC::AttachOptions& options,
                                                  bool explain = true);

std::string attach_failure(const std::string& path, int err,
                           const Zorvan::IPC::AttachOptions& options);

}  // namespace zorvan_shm
