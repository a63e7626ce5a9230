// Letting go of descriptors that a peer chose, without waiting for what their release waits on.
//
// A peer can pass us descriptors we never asked for: over a connection (SCM_RIGHTS rides with
// any message), beside the one we expect, or in a message queued behind it. Closing such a
// descriptor drops what may be the last reference to a file the peer picked, and the kernel
// releases it on the closing thread: a TCP socket with SO_LINGER and a full send queue holds
// that thread for the whole linger time, an AF_UNIX socket releases whatever is queued on it
// (more such sockets), a FUSE file waits for its daemon. So each kind is let go of in its own
// way, and none is kept open after the call: a peer cannot make us hold its descriptors.
#pragma once

#include "unique_fd.h"

namespace Zorvan {
namespace platform {

// Closes `fd`, a descriptor a peer chose, without waiting on the peer:
//   - a socket of any family but AF_UNIX: abortive close (SO_LINGER {1, 0}), at once;
//   - an AF_UNIX socket: shut for reading (nothing more can be queued on it), what is queued
//     on it taken and let go of the same way (connections waiting on a listening one too),
//     then closed; nested sockets deeper than a few levels go to the background closer;
//   - pipes and files of the memory file systems (memfds, tmpfs, anonymous inodes, procfs):
//     closed at once;
//   - anything else (devices, FUSE, disk and network file systems): close_in_background(),
//     which closes it here when its bounded queue is full.
// errno is kept.
void release_peer_fd(int fd);

// Takes up to `most` messages a peer has queued on our connected AF_UNIX stream socket `sock`,
// without waiting, and lets go of every descriptor they carry through release_peer_fd(): for a
// connection whose bytes only ask us to look again. False once the peer has closed its end
// (the end of the stream was read), or the socket failed; true otherwise, whether or not more
// is queued. errno is kept.
bool take_queued(int sock, int most);

// Closes a connected AF_UNIX socket of ours whose peer may have queued descriptors on it: shut
// for reading first (the kernel then refuses the peer's sends), then whatever was queued is
// taken and each descriptor let go of through release_peer_fd(), then the socket is closed.
// Returns once all of it is closed or handed over. errno is kept.
void close_connection(UniqueFd sock);

}  // namespace platform
}  // namespace Zorvan
