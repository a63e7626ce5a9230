// Checks of what Python passes before it reaches the library: NUL characters in names and
// paths, timeouts, socket modes; and the attach and serve options made from them.
#include <pybind11/pybind11.h>

#include "arguments.h"

#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace zorvan_python {

namespace py = pybind11;

void refuse_nul(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos) {
        throw py::value_error(std::string(what) +
                              " contains a NUL character, which would cut it short");
    }
}

int timeout_to_ms(const std::optional<double>& timeout) {
    if (!timeout) {
        return -1;
    }
    if (std::isnan(*timeout) || *timeout < 0) {
        throw py::value_error("timeout must be None or a number of seconds >= 0");
    }
    const double ms = std::ceil(*timeout * 1000.0);
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

void refuse_zero_mode(const std::optional<mode_t>& mode) {
    if (mode && *mode == 0) {
        // The library takes 0 for "from the umask": a mode of 0 is not what it would get.
        throw py::value_error("mode must be None or permission bits from 1 to 0o777");
    }
}

zorvan_attach_options attach_options(const std::optional<double>& timeout,
                                     const std::optional<uid_t>& server_uid) {
    zorvan_attach_options options = ZORVAN_ATTACH_OPTIONS_INIT;
    options.timeout_ms = timeout_to_ms(timeout);
    if (server_uid) {
        options.check_server_uid = 1;
        options.server_uid = *server_uid;
    }
    return options;
}

zorvan_serve_options serve_options(const std::vector<uid_t>& allow_uids,
                                   const std::vector<gid_t>& allow_gids,
                                   const std::optional<mode_t>& mode) {
    zorvan_serve_options options = ZORVAN_SERVE_OPTIONS_INIT;
    options.allow_uids = allow_uids.data();
    options.allow_uid_count = allow_uids.size();
    options.allow_gids = allow_gids.data();
    options.allow_gid_count = allow_gids.size();
    options.socket_mode = mode.value_or(0);
    return options;
}

}  // namespace zorvan_python
