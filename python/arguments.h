// Checks of what Python passes before it reaches the library (arguments.cpp): an argument the
// library would take for something else is refused with ValueError.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zorvan_python {

// A string the library takes as a C string would be cut at its first NUL: refused instead.
// `what` names the string in the message ("the socket path").
void refuse_nul(const std::string& text, const char* what);

// A timeout in seconds (None: no limit) as the library's milliseconds (-1: no limit), rounded
// up and capped at INT_MAX; a negative or NaN timeout is refused.
int timeout_to_ms(const std::optional<double>& timeout);

// A socket file's mode (None: from the umask): 0 is refused, the library would read it as None.
void refuse_zero_mode(const std::optional<mode_t>& mode);

}  // namespace zorvan_python
