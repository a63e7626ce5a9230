// Waking the other side of a channel through an eventfd, without ever blocking on it.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "os/errno_saver.h"
#include "os/retry.h"

namespace Zorvan {
namespace IPC {
namespace channel {

// Adds 1 to the eventfd `fd` (opened non-blocking): readable from then on. A full counter
// (EAGAIN) is readable already. errno is kept.
inline void wake(int fd) {
    const platform::ErrnoSaver keep;
    const uint64_t one = 1;
    (void)platform::retry_on_eintr([&] { return write(fd, &one, sizeof(one)); });
}

// Empties the eventfd `fd` (opened non-blocking): not readable until the next wake().
// errno is kept.
inline void drain_wakes(int fd) {
    const platform::ErrnoSaver keep;
    uint64_t count;
    (void)platform::retry_on_eintr([&] { return read(fd, &count, sizeof(count)); });
}

}  // namespace channel
}  // namespace IPC
}  // namespace Zorvan
