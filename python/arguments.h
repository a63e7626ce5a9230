// Checks of what Python passes before it reaches the library (arguments.cpp): an argument the
// library would take for something else is refused with ValueError; attach and serve options
// are made from the arguments that remain.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "zorvan/region.h"

namespace zorvan_python {

// A string the library takes as a C string would be cut at its first NUL: refused instead.
// `what` names the string in the message ("the socket path").
void refuse_nul(const std::string& text, const char* what);

// A timeout in seconds (None: no limit) as the library's milliseconds (-1: no limit), rounded
// up and capped at INT_MAX; a negative or NaN timeout is refused.
int timeout_to_ms(const std::optional<double>& timeout);

// A socket file's mode (None: from the umask): 0 is refused, the library would read it as None.
void refuse_zero_mode(const std::optional<mode_t>& mode);

// The library's attach options for a timeout in seconds (as timeout_to_ms() takes it) and the
// uid the server must run as (None: any).
zorvan_attach_options attach_options(const std::optional<double>& timeout,
                                     const std::optional<uid_t>& server_uid);

// The library's serve options for the allow lists and the socket file's mode (None: from the
// umask). They point into the lists, which must outlive them.
zorvan_serve_options serve_options(const std::vector<uid_t>& allow_uids,
                                   const std::vector<gid_t>& allow_gids,
                                   const std::optional<mode_t>& mode);

}  // namespace zorvan_python
