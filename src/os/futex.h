// Futex calls on 32-bit words of shared mappings.
//
// The operations are the shared (not *_PRIVATE) ones: the kernel keys a waiter by the mapped
// file and the word's offset in it, so waiters and wakers may be in different processes and
// may have mapped the file at different addresses, read-only or read-write.
#pragma once

#include <cstdint>

namespace Zorvan {
namespace platform {

// One FUTEX_WAIT on `word` while it holds `expected`, for at most `timeout_ns` nanoseconds
// (negative: no limit; at most 2^31 - 1 seconds). `word` must be 4-byte aligned. 0 when woken
// (which may be spurious); -1 with errno otherwise: EAGAIN when the word did not hold `expected`,
// ETIMEDOUT, EINTR when a signal handler ran. No retry.
int futex_wait(const std::uint32_t* word, std::uint32_t expected, std::int64_t timeout_ns);

// FUTEX_WAKE: wakes up to `count` (at least 1) waiters on `word`. The number woken, or -1
// with errno.
int futex_wake(const std::uint32_t* word, int count);

}  // namespace platform
}  // namespace Zorvan
