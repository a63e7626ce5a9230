// Carrying one descriptor over a connected AF_UNIX stream socket (SCM_RIGHTS).
#pragma once

namespace Zorvan {
namespace platform {

// Sends one zero byte with `fd` attached. 0 when the byte went out; -1 with errno
// otherwise (EIO when nothing was sent). A peer that has gone gives EPIPE, never SIGPIPE.
// Neither `sock` nor `fd` is closed. A send interrupted by a signal is retried.
int SendFd(int sock, int fd);

// Receives one message and stores the first descriptor it carries in *fd (close-on-exec).
// 0 on success; -1 with errno otherwise, *fd untouched: EIO when the peer closed without
// sending, EBADMSG when the reply carries no descriptor or its control data was cut.
// Descriptors beyond the first, and all of them on failure, are closed. A receive
// interrupted by a signal is retried.
int ReceiveFd(int sock, int* fd);

}  // namespace platform
}  // namespace Zorvan
