// Retrying system calls that a signal interrupted.
#pragma once

#include <cerrno>

namespace Zorvan {
namespace platform {

// Calls `call` again for as long as it fails with EINTR; returns its last result, errno as it
// left it. For calls that fail with -1 (or a negative value) and errno.
template <typename Call>
auto retry_on_eintr(Call&& call) -> decltype(call()) {
    for (;;) {
        const auto rc = call();
        if (!(rc < 0 && errno == EINTR)) {
            return rc;
        }
    }
}

}  // namespace platform
}  // namespace Zorvan
