// Wake-ups between two processes as bytes on the AF_UNIX stream connection between them.
//
// Each side sends on and reads from its own end of the connection, whose file flags are its
// own: a peer can neither make our sends and reads wait nor fill a counter we read. A byte
// only says "look again": what to look at is in shared memory.
#pragma once

#include <sys/socket.h>

#include "os/errno_saver.h"
#include "os/peer_release.h"
#include "os/retry.h"

namespace Zorvan {
namespace platform {

// Messages taken from a connection by one take_wakes(): a peer that keeps sending cannot hold
// the taker there, it only keeps the connection readable.
constexpr int kWakeMessagesTaken = 8;

// Sends one byte on `sock` without waiting. A full queue (EAGAIN) leaves the peer readable
// already; a peer gone (EPIPE) is seen through its hang-up, and raises no SIGPIPE. errno is
// kept.
inline void send_wake(int sock) {
    const ErrnoSaver keep;
    const char byte = 'w';
    (void)retry_on_eintr([&] { return send(sock, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

// Takes the bytes queued on `sock` now (a bounded amount), letting go of any descriptor the
// peer passed with them: not readable afterwards until the peer sends again, unless it sent
// more than one call takes. False once the peer has closed its end. errno is kept.
inline bool take_wakes(int sock) {
    return take_queued(sock, kWakeMessagesTaken);
}

}  // namespace platform
}  // namespace Zorvan
