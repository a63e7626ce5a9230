// Carrying one descriptor over a connected AF_UNIX stream socket (SCM_RIGHTS).
#pragma once

#include <cstddef>

namespace Zorvan {
namespace platform {

// Sends one zero byte with `fd` attached. 0 when the byte went out; -1 with errno
// otherwise (EIO when nothing was sent). A peer that has gone gives EPIPE, never SIGPIPE.
// Neither `sock` nor `fd` is closed. A send interrupted by a signal is retried.
int SendFd(int sock, int fd);

// The one byte a server sends, with no descriptor, to a client it refuses.
constexpr char kRefusalByte = 0x15;

// Sends kRefusalByte alone. 0 or -1 with errno, as SendFd.
int SendRefusal(int sock);

// Receives one message and stores the first descriptor it carries in *fd (close-on-exec).
// 0 on success; -1 with errno otherwise, *fd untouched: EIO when the peer closed without
// sending, EACCES when the reply is the refusal byte alone, EMFILE or ENFILE when the process
// had no descriptor left for what was passed (the kernel then cuts the control data), EBADMSG
// when any other reply carries no descriptor or its control data was cut.
// Room is made for every descriptor a message can carry, so that the kernel installs them all
// instead of releasing them on this thread. Descriptors beyond the first, and all of them on
// failure, are let go of through release_peer_fd() before the call returns: a peer chose them,
// and a plain close of one could wait on whatever its release waits on. A receive interrupted by a signal is retried.
int ReceiveFd(int sock, int* fd);

// Sends one byte, `payload`, with the `count` descriptors of `fds` attached (at most 253).
// 0 or -1 with errno, as SendFd.
int SendFds(int sock, char payload, const int* fds, size_t count);

// Receives one message that must carry exactly `count` descriptors (close-on-exec), stored in
// fds[0..count) in the order sent, and its payload byte in *payload. 0 on success; -1 with
// errno otherwise, fds untouched: as ReceiveFd, and EBADMSG when the message carries fewer.
// Descriptors beyond `count`, and all of them on failure, are let go of through
// release_peer_fd() before the call returns.
int ReceiveFds(int sock, char* payload, int* fds, size_t count);

}  // namespace platform
}  // namespace Zorvan
