// Letting go of descriptors that a peer chose, without waiting for what their release waits on.
//
// A peer can pass us descriptors we never asked for: over a connection (SCM_RIGHTS rides with any
// message), beside the one we expect, or in a message queued behind it. Closing such a
// descriptor, or a connection whose receive queue still holds some, drops the last reference to
// files the peer picked, and the kernel releases them on the closing thread: a TCP socket with
// SO_LINGER and a full send queue holds that thread for the whole linger time. Closes of that
// kind go to one background thread per process instead, which nobody waits for.
#pragma once

#include <cstddef>

#include "unique_fd.h"

namespace Zorvan {
namespace platform {

// Closes `fd` on the process's background closer (started on first use, in each process),
// returning at once. At most kBackgroundCloseLimit descriptors wait there at a time; one handed
// over beyond that, or when no closer thread can be started, stays open for the life of the
// process and is counted (background_close_abandoned()). errno is kept.
void close_in_background(int fd);

// How many descriptors close_in_background() waits on at most.
constexpr size_t kBackgroundCloseLimit = 1024;

// Descriptors close_in_background() had to keep open so far in this process.
size_t background_close_abandoned();

// Closes a connected AF_UNIX stream socket of ours: at once when its receive queue is empty, in
// the background otherwise. Stops the peer from queuing anything more first (shutdown for
// reading: the kernel then refuses the peer's sends), so an empty queue stays empty and the
// close releases nothing the peer chose. errno is kept.
void close_connection(UniqueFd sock);

}  // namespace platform
}  // namespace Zorvan
