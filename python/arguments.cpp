// Checks of what Python passes before it reaches the library: NUL characters in names and
// paths, timeouts, socket modes.
#include <pybind11/pybind11.h>

#include "arguments.h"

#include <climits>
#include <cmath>
#include <optional>
#include <string>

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

}  // namespace zorvan_python
