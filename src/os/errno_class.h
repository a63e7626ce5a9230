// What a failure's errno says about whether to go on.
#pragma once

#include <cerrno>

namespace Zorvan {
namespace platform {

// Failures of accept() and the like that concern one connection only: serve on.
inline bool is_per_connection_error(int err) {
    return err == ECONNABORTED || err == EINTR || err == EPROTO || err == EPERM;
}

// Failures from exhausted resources (descriptors, buffers, memory): pause, then go on.
inline bool is_resource_error(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// A mapping refused for want of a right (the region's or the descriptor's): map with fewer.
inline bool is_permission_error(int err) {
    return err == EPERM || err == EACCES;
}

}  // namespace platform
}  // namespace Zorvan
