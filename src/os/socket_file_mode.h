// Giving a bound AF_UNIX socket's file its mode without looking its path up again.
#pragma once

#include <sys/types.h>

namespace Zorvan {
namespace platform {

// Changes the mode of the file `sock` is bound to: the kernel opens that very file for us
// (SIOCUNIXFILE, an O_PATH descriptor), it is checked to be a socket, and its mode is changed
// through that descriptor. Whatever has been put at the path since the bind is never touched.
// 0, or -1 with the errno of the step that failed: EPERM where the caller lacks CAP_NET_ADMIN
// (which the kernel asks for SIOCUNIXFILE) or the file is not a socket, ENOTTY or EINVAL on a
// kernel without SIOCUNIXFILE, ENOENT where /proc is not mounted.
int chmod_bound_socket(int sock, mode_t mode);

// True when the process's umask, read without changing it (/proc/self/status), clears none of
// `mode`'s bits: a socket bound with that mode then appears with it exactly, and nothing needs
// widening. False when it clears some, or cannot be read. errno is kept.
bool process_umask_keeps(mode_t mode);

}  // namespace platform
}  // namespace Zorvan
