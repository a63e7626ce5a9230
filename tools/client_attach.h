// Attaching to a served region for the client commands (info, read, write, wait, notify), or to
// a served channel (sub), and the one line that says why it failed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zorvan/ipc/AndroidAshmem.h>
#include <zorvan/ipc/Channel.h>

#include "cli_args.h"
#include "command_timer.h"

namespace zorvan_shm {

// How long a client command may take when --timeout is not given (and how long `wait` may
// take to attach).
constexpr std::uint64_t kDefaultClientLimitMs = 10000;

// What a client command was told about its time and its server.
struct ClientLimits {
    // --timeout in milliseconds, or the command's default; nullopt: no limit ("--timeout 0").
    std::optional<std::uint64_t> limit_ms;
    // --server-uid.
    std::optional<uid_t> server_uid;
    // --wait: while nothing is at the path, or its socket refuses connections, try again
    // until the time to attach runs out.
    bool wait_for_server = false;
};

// --timeout SECONDS (decimals allowed, 0: no limit), --server-uid UID and --wait. Without --timeout
// the limit is `default_ms` (nullopt: none). Throws UsageError naming the option and its value.
ClientLimits client_limits(const ParsedArgs& args, std::optional<std::uint64_t> default_ms);

// Attaches to the region served at `path`, within what is left of `timer` (and within
// `attach_cap_ms` when given). With limits.wait_for_server, a path with nothing at it or a
// socket that refuses connections is tried again every few tens of milliseconds until that
// time has nearly run out. The library's lines about the attempts are held back; on failure
// one line on stderr says why, about the last attempt (see attach_failure()), and null is
// returned.
std::unique_ptr<Zorvan::IPC::SharedMemory> attach(const std::string& path,
                                                  const ClientLimits& limits, CommandTimer& timer,
                                                  std::optional<std::uint64_t> attach_cap_ms =
                                                      std::nullopt);

// Subscribes to the channel served at `path` as attach() attaches to a region: within what is
// left of `timer` (and `attach_cap_ms`), the library's lines held back, one line on stderr
// and null on failure.
std::unique_ptr<Zorvan::IPC::Subscriber> subscribe(
    const std::string& path, const ClientLimits& limits, CommandTimer& timer,
    std::optional<std::uint64_t> attach_cap_ms = std::nullopt);

// What a client attaches to, for attach_failure()'s last resort.
enum class Served { kRegion, kChannel };

// The one-line reason (without the program name) why attaching at `path` failed with `err`,
// the errno attach_ashmem() (or Subscriber::attach()) left; `waited_ms` is the time the attach
// was given. The path is looked at (never connected to) to tell a missing path, a file that is
// not a socket and a stale socket file apart when the connection failed with ENOENT or
// ECONNREFUSED.
std::string attach_failure(const std::string& path, int err, std::uint64_t waited_ms,
                           bool server_uid_given, Served served = Served::kRegion);

}  // namespace zorvan_shm
