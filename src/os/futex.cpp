#include "futex.h"

#include <asm/posix_types.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace Zorvan {
namespace platform {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

// There is no libc wrapper (bionic has none, glibc only recently), so the system call is made
// directly, with the time type that call takes from the kernel, not the libc's `timespec`:
// where a 32-bit libc uses a 64-bit time_t the two differ.
//
// __NR_futex takes the kernel's native `long` pair: 32-bit on 32-bit ABIs, which holds any
// relative timeout of an int of milliseconds. 32-bit ABIs that have a 64-bit variant
// (__NR_futex_time64) get it when __NR_futex is missing or configured out (ENOSYS).
struct NativeTimespec {
    __kernel_long_t tv_sec;
    __kernel_long_t tv_nsec;
};

#ifdef __NR_futex_time64
struct Timespec64 {
    std::int64_t tv_sec;
    std::int64_t tv_nsec;
};
#endif

long futex_call(const std::uint32_t* word, int op, std::uint32_t value, std::int64_t timeout_ns) {
    const bool timed = timeout_ns >= 0;
    const std::int64_t seconds = timed ? timeout_ns / kNanosPerSecond : 0;
    const std::int64_t nanos = timed ? timeout_ns % kNanosPerSecond : 0;
#ifdef __NR_futex
    NativeTimespec native{static_cast<__kernel_long_t>(seconds),
                          static_cast<__kernel_long_t>(nanos)};
    const long rc = syscall(__NR_futex, word, op, value, timed ? &native : nullptr, nullptr, 0);
#ifdef __NR_futex_time64
    if (rc < 0 && errno == ENOSYS) {
        Timespec64 wide{seconds, nanos};
        return syscall(__NR_futex_time64, word, op, value, timed ? &wide : nullptr, nullptr, 0);
    }
#endif
    return rc;
#else
    Timespec64 wide{seconds, nanos};
    return syscall(__NR_futex_time64, word, op, value, timed ? &wide : nullptr, nullptr, 0);
#endif
}

}  // namespace

int futex_wait(const std::uint32_t* word, std::uint32_t expected, std::int64_t timeout_ns) {
    return futex_call(word, FUTEX_WAIT, expected, timeout_ns) < 0 ? -1 : 0;
}

int futex_wake(const std::uint32_t* word, int count) {
    return static_cast<int>(futex_call(word, FUTEX_WAKE, static_cast<std::uint32_t>(count), -1));
}

}  // namespace platform
}  // namespace Zorvan
