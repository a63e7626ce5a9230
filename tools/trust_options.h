// zorvan-shm's options about trust: whom `serve` lets in and how its socket file is made, and
// the ids a client names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include <zorvan/ipc/AndroidAshmem.h>

#include "cli_args.h"

namespace zorvan_shm {

// A user or group id: decimal digits, 0 to 4294967294 (4294967295 is (uid_t)-1, which names
// nobody). nullopt for anything else, including a sign, spaces and a name.
std::optional<std::uint32_t> parse_id(const std::string& text);

// A socket file mode: octal digits (leading zeros allowed) of permission bits only, 1 to
// 0777. nullopt for anything else: set-user-id, set-group-id and sticky bits, and 0, which
// the server would read as "no mode given".
std::optional<mode_t> parse_mode(const std::string& text);

// The value of the id option --`name`; throws UsageError naming the option and its value when
// it is not a numeric id.
std::uint32_t id_option(const std::string& name, const std::string& text);

// The value of --`name` that names a user: a user name, looked up with getpwnam_r, or digits,
// taken as the numeric id (as id_option takes them). Throws UsageError naming the option and
// its value when no such user is known.
std::uint32_t user_option(const std::string& name, const std::string& text);

// The same for a group, looked up with getgrnam_r.
std::uint32_t group_option(const std::string& name, const std::string& text);

// The user the client commands trust: --server-uid UID or --server-user NAME|UID (they exclude
// each other); nullopt when neither is given. Throws UsageError.
std::optional<uid_t> server_user_option(const ParsedArgs& args);

// --allow-uid and --allow-user (repeatable, the users to serve), --allow-gid and --allow-group
// (repeatable, the groups) and --mode of `serve`. Throws UsageError
// naming the option and its value when one is not valid.
Zorvan::IPC::ServeOptions serve_options(const ParsedArgs& args);

}  // namespace zorvan_shm
