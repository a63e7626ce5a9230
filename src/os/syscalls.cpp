#include "os/syscalls.h"

#include <sys/syscall.h>
#include <unistd.h>

// Which calls the target's C library wraps. ZORVAN_FORCE_RAW_SYSCALLS (tests only) makes the
// system calls directly even where a wrapper exists, to test that path on the build machine.
#if defined(ZORVAN_FORCE_RAW_SYSCALLS)
#define ZORVAN_LIBC_HAS_MEMFD_CREATE 0
#define ZORVAN_LIBC_HAS_STATX 0
#elif defined(__ANDROID__)
#define ZORVAN_LIBC_HAS_MEMFD_CREATE (__ANDROID_API__ >= 30)
#define ZORVAN_LIBC_HAS_STATX (__ANDROID_API__ >= 30)
#elif defined(__GLIBC__)
#define ZORVAN_LIBC_HAS_MEMFD_CREATE __GLIBC_PREREQ(2, 27)
#define ZORVAN_LIBC_HAS_STATX __GLIBC_PREREQ(2, 28)
#else
#define ZORVAN_LIBC_HAS_MEMFD_CREATE 0
#define ZORVAN_LIBC_HAS_STATX 0
#endif

namespace Zorvan {
namespace platform {

int sys_memfd_create(const char* name, unsigned int flags) {
#if ZORVAN_LIBC_HAS_MEMFD_CREATE
    return memfd_create(name, flags);
#else
    return static_cast<int>(syscall(__NR_memfd_create, name, flags));
#endif
}

int sys_statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) {
#if ZORVAN_LIBC_HAS_STATX
    return statx(dirfd, path, flags, mask, buf);
#else
    return static_cast<int>(syscall(__NR_statx, dirfd, path, flags, mask, buf));
#endif
}

bool syscalls_use_libc_wrappers() {
    return ZORVAN_LIBC_HAS_MEMFD_CREATE && ZORVAN_LIBC_HAS_STATX;
}

}  // namespace platform
}  // namespace Zorvan
