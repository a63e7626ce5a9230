// System calls that the C library may not wrap at the build's target.
//
// Android's C library (bionic) declares memfd_create and statx only from API level 30, glibc
// from 2.27 and 2.28. Where the target's C library has the wrapper it is called; elsewhere the
// system call itself is made through syscall(). Either way the kernel must offer the call
// (memfd_create: Linux 3.17, statx: 4.11); where it does not, the call fails with ENOSYS.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

// The constants the memfd layer needs, for C library headers that predate them. The values
// are the kernel's (include/uapi/linux/memfd.h, fcntl.h, stat.h).
#ifndef MFD_CLOEXEC
#define MFD_CLOEXEC 0x0001U
#endif
#ifndef MFD_ALLOW_SEALING
#define MFD_ALLOW_SEALING 0x0002U
#endif
#ifndef F_LINUX_SPECIFIC_BASE
#define F_LINUX_SPECIFIC_BASE 1024
#endif
#ifndef F_ADD_SEALS
#define F_ADD_SEALS (F_LINUX_SPECIFIC_BASE + 9)
#endif
#ifndef F_GET_SEALS
#define F_GET_SEALS (F_LINUX_SPECIFIC_BASE + 10)
#endif
#ifndef F_SEAL_SEAL
#define F_SEAL_SEAL 0x0001
#endif
#ifndef F_SEAL_SHRINK
#define F_SEAL_SHRINK 0x0002
#endif
#ifndef F_SEAL_GROW
#define F_SEAL_GROW 0x0004
#endif
#ifndef F_SEAL_WRITE
#define F_SEAL_WRITE 0x0008
#endif
#ifndef STATX_INO
#define STATX_INO 0x00000100U
#endif
#ifndef STATX_SIZE
#define STATX_SIZE 0x00000200U
#endif
#ifndef STATX_BTIME
#define STATX_BTIME 0x00000800U
#endif

struct statx;

namespace Zorvan {
namespace platform {

// memfd_create(2). A new descriptor, or -1 with errno.
int sys_memfd_create(const char* name, unsigned int flags);

// statx(2). 0, or -1 with errno.
int sys_statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf);

// True when the two calls above go through the C library's wrappers, false when they make the
// system calls themselves. Fixed by the build.
bool syscalls_use_libc_wrappers();

}  // namespace platform
}  // namespace Zorvan
