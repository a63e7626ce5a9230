// Closing, off the caller's thread, descriptors whose release may wait on someone else.
//
// The last close of some files waits on another party: a FUSE file's flush waits for its
// daemon, a device's release for its driver (a terminal drains its output). When a peer chose
// such a descriptor, the library closes it on one background thread per process, which nobody
// waits for. Sockets and memory files never need it: see peer_release.h.
#pragma once

#include <cstddef>

namespace Zorvan {
namespace platform {

// How many descriptors wait for the background closer at most, in one process.
constexpr size_t kBackgroundCloseLimit = 16;

// Closes `fd` on the process's background closer (started on first use, in each process,
// forked children included), returning at once. When kBackgroundCloseLimit descriptors wait
// there already, or no closer can be started, `fd` is closed on this thread instead: nothing
// is ever left open. errno is kept.
void close_in_background(int fd);

// How many descriptors wait for the background closer now.
size_t background_close_pending();

}  // namespace platform
}  // namespace Zorvan
