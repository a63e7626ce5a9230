// Listening sockets the process was given (socket activation): checking one and knowing it
// again.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "os/unique_fd.h"

namespace Zorvan {
namespace platform {

// What tells one socket from another: its inode on the socket file system.
struct SocketKey {
    uint64_t dev = 0;  // wide enough for every ABI's st_dev and st_ino
    uint64_t ino = 0;
    bool valid() const { return ino != 0; }
    bool operator==(const SocketKey& other) const {
        return dev == other.dev && ino == other.ino;
    }
};

// The key of the socket `fd`; an invalid key for -1 or what is no socket.
SocketKey socket_key(int fd);

// A close-on-exec duplicate of `fd` when it is a listening AF_UNIX stream socket; empty with
// errno otherwise: EBADF (not open), ENOTSOCK (no socket), EINVAL (another family or type, or
// not listening).
UniqueFd adopt_listening_socket(int fd);

}  // namespace platform
}  // namespace Zorvan
