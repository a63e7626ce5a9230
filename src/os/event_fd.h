// Events between threads and processes through an eventfd, never blocking on it.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "os/errno_saver.h"
#include "os/retry.h"
#include "os/unique_fd.h"

namespace Zorvan {
namespace platform {

// A new eventfd, non-blocking and close-on-exec; empty (check it) with errno on failure.
inline UniqueFd make_event() {
    return UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// Adds 1 to the eventfd `fd` (opened non-blocking): readable from then on. A full counter
// (EAGAIN) is readable already. errno is kept.
inline void signal_event(int fd) {
    const ErrnoSaver keep;
    const uint64_t one = 1;
    (void)retry_on_eintr([&] { return write(fd, &one, sizeof(one)); });
}

// Empties the eventfd `fd` (opened non-blocking): not readable until the next signal_event().
// errno is kept.
inline void drain_event(int fd) {
    const ErrnoSaver keep;
    uint64_t count;
    (void)retry_on_eintr([&] { return read(fd, &count, sizeof(count)); });
}

}  // namespace platform
}  // namespace Zorvan
