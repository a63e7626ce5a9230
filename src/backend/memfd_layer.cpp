// The memfd layer: the ashmem driver's interface emulated on memfds, for kernels without the
// device. A region is a memfd named "dev/ashmem" (unnamed) or "dev/ashmem/<name>", so that its
// name travels with the descriptor to every process that holds it.
#include "memfd_layer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "backend/ashmem_device.h"
#include "backend/layer_names.h"
#include "backend/prot.h"
#include "os/errno_class.h"
#include "os/retry.h"
#include "os/syscalls.h"
#include "os/unique_fd.h"

namespace Zorvan {
namespace platform {
namespace {

constexpr size_t kDefaultNameLen = sizeof(kLayerUnnamed) - 1;
constexpr size_t kNamedPrefixLen = sizeof(kLayerNamedPrefix) - 1;
constexpr size_t kLinkPrefixLen = sizeof(kMemfdLinkPrefix) - 1;
constexpr size_t kLinkSuffixLen = sizeof(kMemfdLinkSuffix) - 1;
constexpr unsigned int kMemfdFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
#ifndef F_SEAL_EXEC
#define F_SEAL_EXEC 0x0020
#endif
// The exec bits of a memfd's mode: PROT_EXEC is the region's while any of them is set.
constexpr mode_t kExecBits = S_IXUSR | S_IXGRP | S_IXOTH;
// Seals put on a region once mapped: its size is fixed from then on.
constexpr int kMappedSeals = F_SEAL_GROW | F_SEAL_SHRINK;
#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif
// The seals that take PROT_WRITE away.
constexpr int kNoWriteSeals = F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;

// What a request needs to know about an emulated region.
struct RegionState {
    char name[kAshmemNameLen];  // without the prefix, at most kEmulatedNameMax bytes
    int seals;
    off_t size;
    mode_t mode;
};

// Identity of an open file: its inode and the instant the inode was made (where the kernel
// reports it), so that an inode number reused after the counter wrapped is told apart.
struct FileIdentity {
    std::uint32_t dev_major;
    std::uint32_t dev_minor;
    std::uint64_t ino;
    std::int64_t birth_sec;
    std::uint32_t birth_nsec;
};

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.ino == b.ino && a.dev_major == b.dev_major && a.dev_minor == b.dev_minor &&
           a.birth_sec == b.birth_sec && a.birth_nsec == b.birth_nsec;
}

// The region this thread last identified or made. A memfd's name is fixed when it is made,
// so a descriptor that still shows the same file has the same name, and reading it again
// from /proc can be skipped. The requests of one creation (open, name, size) and of one
// attachment (size, name) come one after another on one thread, which is what this serves.
struct LastRegion {
    bool valid;
    int fd;
    FileIdentity id;
    size_t name_len;
    char name[kEmulatedNameMax + 1];
};
thread_local LastRegion last_region;

void remember_region(int fd, const FileIdentity& id, const char* name, size_t name_len) {
    LastRegion& last = last_region;
    last.valid = true;
    last.fd = fd;
    last.id = id;
    last.name_len = name_len;
    std::memcpy(last.name, name, name_len);
    last.name[name_len] = '\0';
}

bool recall_region(int fd, const FileIdentity& id, char (&name)[kAshmemNameLen]) {
    const LastRegion& last = last_region;
    if (!last.valid || last.fd != fd || !same_file(last.id, id)) {
        return false;
    }
    std::memcpy(name, last.name, last.name_len + 1);
    return true;
}

// The identity of `fd`, and its size and mode where asked. -1 with errno on failure.
int read_identity(int fd, FileIdentity& id, off_t* size, mode_t* mode = nullptr) {
    constexpr unsigned int kWanted = STATX_INO | STATX_SIZE | STATX_BTIME | STATX_MODE;
    struct statx sx;
    if (sys_statx(fd, "", AT_EMPTY_PATH, kWanted, &sx) < 0) {
        return -1;
    }
    if (mode != nullptr) {
        *mode = sx.stx_mode;
    }
    id.dev_major = sx.stx_dev_major;
    id.dev_minor = sx.stx_dev_minor;
    id.ino = sx.stx_ino;
    const bool born = (sx.stx_mask & STATX_BTIME) != 0;
    id.birth_sec = born ? sx.stx_btime.tv_sec : 0;
    id.birth_nsec = born ? sx.stx_btime.tv_nsec : 0;
    if (size != nullptr) {
        *size = static_cast<off_t>(sx.stx_size);
    }
    return 0;
}

// Reads the name that the memfd behind `fd` was made with (any program's) from its /proc
// link into `name`, zero-terminated. -1 with errno ENOTTY when `fd` is no memfd.
int read_memfd_name(int fd, char (&name)[kAshmemNameLen], size_t& name_len) {
    char link[32];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof(target));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(target)) {
        errno = ENOTTY;
        return -1;
    }
    const size_t len = static_cast<size_t>(n);
    if (len < kLinkPrefixLen + kLinkSuffixLen ||
        std::memcmp(target, kMemfdLinkPrefix, kLinkPrefixLen) != 0 ||
        std::memcmp(target + len - kLinkSuffixLen, kMemfdLinkSuffix, kLinkSuffixLen) != 0) {
        errno = ENOTTY;
        return -1;
    }
    name_len = len - kLinkPrefixLen - kLinkSuffixLen;
    // The kernel keeps memfd names far shorter than this.
    if (name_len >= kAshmemNameLen) {
        errno = ENOTTY;
        return -1;
    }
    std::memcpy(name, target + kLinkPrefixLen, name_len);
    name[name_len] = '\0';
    return 0;
}

// Reads the name of the region behind `fd` (without the prefix, zero-terminated). -1 with
// errno ENOTTY when it is not a memfd of a region.
int read_region_name(int fd, char (&name)[kAshmemNameLen], size_t& name_len) {
    size_t len = 0;
    if (read_memfd_name(fd, name, len) < 0) {
        return -1;
    }
    // "dev/ashmem" alone, or "dev/ashmem/" followed by the name.
    if (len == kDefaultNameLen && std::memcmp(name, kLayerUnnamed, len) == 0) {
        name[0] = '\0';
        name_len = 0;
        return 0;
    }
    if (len < kNamedPrefixLen || len - kNamedPrefixLen > kEmulatedNameMax ||
        std::memcmp(name, kLayerNamedPrefix, kNamedPrefixLen) != 0) {
        errno = ENOTTY;
        return -1;
    }
    name_len = len - kNamedPrefixLen;
    std::memmove(name, name + kNamedPrefixLen, name_len + 1);
    return 0;
}

// Checks that `fd` is an emulated region and fills `region`. -1 with errno EBADF or ENOTTY.
int emulated_region(int fd, RegionState& region) {
    // F_GET_SEALS answers only for shmem-backed files and tells a bad descriptor apart.
    region.seals = fcntl(fd, F_GET_SEALS);
    if (region.seals < 0) {
        if (errno != EBADF) {
            errno = ENOTTY;
        }
        return -1;
    }
    FileIdentity id;
    if (read_identity(fd, id, &region.size, &region.mode) < 0) {
        if (errno != EBADF) {
            errno = ENOTTY;
        }
        return -1;
    }
    if (recall_region(fd, id, region.name)) {
        return 0;
    }
    size_t name_len = 0;
    if (read_region_name(fd, region.name, name_len) < 0) {
        return -1;
    }
    remember_region(fd, id, region.name, name_len);
    return 0;
}

bool region_mapped(const RegionState& region) {
    return (region.seals & kMappedSeals) != 0;
}

// How this kernel makes regions, learnt from the first refusal: with MFD_EXEC (Linux 6.3 on),
// plainly (older kernels, which know no exec flag), or with MFD_NOEXEC_SEAL (where
// vm.memfd_noexec = 2 forbids executable memfds).
enum class ExecFlag { Exec, None, NoExecSeal };
std::atomic<ExecFlag> exec_flag{ExecFlag::Exec};

// A new memfd for a region. A region starts with every right, PROT_EXEC included, as on the
// device: its mode keeps the exec bits, which is where the loss of PROT_EXEC is recorded later
// (then sealed with F_SEAL_EXEC). Naming the flag spares the kernel's notice about memfds made
// without one. Where the system forbids executable memfds the region is made without the exec
// right, for good.
int make_memfd(const char* name) {
    ExecFlag flag = exec_flag.load(std::memory_order_relaxed);
    if (flag == ExecFlag::Exec) {
        const int fd = sys_memfd_create(name, kMemfdFlags | MFD_EXEC);
        if (fd >= 0 || (errno != EINVAL && errno != EACCES)) {
            return fd;
        }
        flag = errno == EACCES ? ExecFlag::NoExecSeal : ExecFlag::None;
        exec_flag.store(flag, std::memory_order_relaxed);
    }
    const unsigned int exec = flag == ExecFlag::NoExecSeal ? MFD_NOEXEC_SEAL : 0;
    return sys_memfd_create(name, kMemfdFlags | exec);
}

// Whether the kernel knows F_SEAL_EXEC (Linux 6.3 on, with MFD_NOEXEC_SEAL, which sets it),
// asked once per process by making a memfd with that flag: 1 yes, 0 no, -1 not known yet.
std::atomic<int> exec_seal_known{-1};

// 1 or 0 as above; -1 with errno when the probe could not be made (asked again next time).
int kernel_has_exec_seal() {
    int known = exec_seal_known.load(std::memory_order_relaxed);
    if (known < 0) {
        const UniqueFd probe(sys_memfd_create("exec seal probe", kMemfdFlags | MFD_NOEXEC_SEAL));
        if (!probe && errno != EINVAL) {
            return -1;
        }
        known = probe ? 1 : 0;
        exec_seal_known.store(known, std::memory_order_relaxed);
    }
    return known;
}

// ftruncate() retried when a signal interrupts it.
int resize_file(int fd, off_t size) {
    return retry_on_eintr([&] { return ftruncate(fd, size); });
}

constexpr size_t kMemfdNameSize = kNamedPrefixLen + kEmulatedNameMax + 1;

// Writes "dev/ashmem/<name>" into `memfd_name`, the name cut as the layer cuts it, and returns
// the length of the name part.
size_t make_memfd_name(const char* requested, char (&memfd_name)[kMemfdNameSize]) {
    // The device reads at most kAshmemNameLen bytes and keeps kAshmemNameLen - 1 of them.
    size_t len = strnlen(requested, kAshmemNameLen - 1);
    if (len > kEmulatedNameMax) {
        len = kEmulatedNameMax;
    }
    std::memcpy(memfd_name, kLayerNamedPrefix, kNamedPrefixLen);
    std::memcpy(memfd_name + kNamedPrefixLen, requested, len);
    memfd_name[kNamedPrefixLen + len] = '\0';
    return len;
}

int emulated_set_name(int fd, const char* requested) {
    RegionState region;
    if (emulated_region(fd, region) < 0) {
        return -1;
    }
    if (region_mapped(region)) {
        errno = EINVAL;
        return -1;
    }
    const int fd_flags = fcntl(fd, F_GETFD);
    if (fd_flags < 0) {
        return -1;
    }
    char memfd_name[kMemfdNameSize];
    const size_t len = make_memfd_name(requested, memfd_name);

    // A memfd cannot be renamed: make a new one of the same size and put it at the same
    // descriptor number. An unmapped region holds no data yet, so only the size carries over.
    const UniqueFd named(make_memfd(memfd_name));
    if (!named) {
        return -1;
    }
    FileIdentity id;
    if ((region.size > 0 && resize_file(named.get(), region.size) < 0) ||
        read_identity(named.get(), id, nullptr) < 0 ||
        dup3(named.get(), fd, (fd_flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0) < 0) {
        return -1;
    }
    remember_region(fd, id, memfd_name + kNamedPrefixLen, len);
    return 0;
}

int emulated_get_name(int fd, char* out) {
    RegionState region;
    if (emulated_region(fd, region) < 0) {
        return -1;
    }
    const char* shown = region.name[0] != '\0' ? region.name : kLayerUnnamed;
    std::memcpy(out, shown, std::strlen(shown) + 1);
    return 0;
}

int emulated_set_size(int fd, unsigned long size) {
    RegionState region;
    if (emulated_region(fd, region) < 0) {
        return -1;
    }
    if (region_mapped(region) || size > static_cast<unsigned long>(LONG_MAX)) {
        errno = EINVAL;
        return -1;
    }
    return resize_file(fd, static_cast<off_t>(size));
}

int emulated_get_size(int fd) {
    RegionState region;
    if (emulated_region(fd, region) < 0) {
        return -1;
    }
    // The request's result is an int, as on the device: sizes from 2 GiB read negative.
    // errno then says why, where the device would leave whatever it held.
    if (region.size > INT_MAX) {
        errno = EOVERFLOW;
    }
    return static_cast<int>(region.size);
}

// The rights of `wanted` that a memfd with `seals` and `mode` still holds. PROT_WRITE is gone
// once a seal refuses new writable mappings, PROT_EXEC once the mode has no exec bit; both are
// kept by the kernel, so no holder can bring them back. PROT_READ is always held.
int rights_held(int seals, mode_t mode, int wanted) {
    int held = wanted & kProtAll;
    if ((seals & kNoWriteSeals) != 0) {
        held &= ~PROT_WRITE;
    }
    if ((mode & kExecBits) == 0) {
        held &= ~PROT_EXEC;
    }
    return held;
}

// Takes the exec right away from every holder for good: the exec bits leave the mode, then
// F_SEAL_EXEC keeps anyone, root included, from setting them again. Every check that can fail
// comes before the mode changes; should the seal still fail, the mode is put back. -1 with
// errno: EOPNOTSUPP where the kernel has no F_SEAL_EXEC (before Linux 6.3), EPERM through a
// descriptor open for reading only, on a memfd whose seals are sealed, or for a caller that
// does not own the memfd (only its owner may change its mode).
int drop_exec(int fd, const RegionState& region) {
    const int has_seal = kernel_has_exec_seal();
    if (has_seal <= 0) {
        if (has_seal == 0) {
            errno = EOPNOTSUPP;
        }
        return -1;
    }
    const int access = fcntl(fd, F_GETFL);
    if (access < 0) {
        return -1;
    }
    if ((access & O_ACCMODE) == O_RDONLY || (region.seals & F_SEAL_SEAL) != 0) {
        errno = EPERM;
        return -1;
    }
    const mode_t permissions = region.mode & 07777;
    if (fchmod(fd, permissions & ~kExecBits) < 0) {
        return -1;
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_EXEC) < 0) {
        const int err = errno;
        (void)fchmod(fd, permissions);  // the request failed: it changes nothing
        errno = err;
        return -1;
    }
    return 0;
}

int emulated_get_prot_mask(int fd) {
    RegionState region;
    if (emulated_region(fd, region) < 0) {
        return -1;
    }
    return rights_held(region.seals, region.mode, kProtAll);
}

int emulated_set_prot_mask(int fd, unsigned long prot) {
    RegionState region;
    if (emulated_region(fd, region) < 0) {
        return -1;
    }
    const int mask = rights_held(region.seals, region.mode, kProtAll);
    // Rights can only be given up: a right the mask no longer holds, or a bit that is no
    // right at all, makes the request fail.
    if ((prot & ~static_cast<unsigned long>(mask)) != 0) {
        errno = EINVAL;
        return -1;
    }
    const int lost = mask & ~static_cast<int>(prot);
    // No kernel keeps a memfd's holder from reading it, and a loss kept anywhere else could be
    // undone, or forged, by any holder.
    if ((lost & PROT_READ) != 0) {
        errno = EPERM;
        return -1;
    }
    if ((lost & PROT_EXEC) != 0 && drop_exec(fd, region) < 0) {
        return -1;
    }
    // Existing writable mappings keep writing; the kernel refuses every new way to write.
    if ((lost & PROT_WRITE) != 0 && fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE) < 0) {
        return -1;
    }
    return 0;
}

// Seals the size of the memfd behind `fd` against shrinking and growing. 0 also when another
// holder has fixed it meanwhile; -1 with the errno of F_ADD_SEALS when it cannot be fixed:
// EPERM for a memfd made without MFD_ALLOW_SEALING, a tmpfs file (both carry F_SEAL_SEAL) or
// a descriptor open for reading only.
int fix_size(int fd) {
    if (fcntl(fd, F_ADD_SEALS, kMappedSeals) == 0) {
        return 0;
    }
    const int err = errno;
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals >= 0 && (seals & kMappedSeals) == kMappedSeals) {
        return 0;
    }
    errno = err;
    return -1;
}

}  // namespace

int memfd_open() {
    const int fd = make_memfd(kLayerUnnamed);
    FileIdentity id;
    if (fd >= 0 && read_identity(fd, id, nullptr) == 0) {
        // The requests that follow (name, size) then need not read the name from /proc.
        remember_region(fd, id, "", 0);
    }
    return fd;
}

int memfd_ioctl(int fd, unsigned long request, unsigned long arg) {
    switch (request) {
        case kAshmemSetName:
            return emulated_set_name(fd, reinterpret_cast<const char*>(arg));
        case kAshmemGetName:
            return emulated_get_name(fd, reinterpret_cast<char*>(arg));
        case kAshmemSetSize:
            return emulated_set_size(fd, arg);
        case kAshmemGetSize:
            return emulated_get_size(fd);
        case kAshmemSetProtMask:
            return emulated_set_prot_mask(fd, arg);
        case kAshmemGetProtMask:
            return emulated_get_prot_mask(fd);
        default:
            // As on the device, a bad descriptor is reported before an unknown request.
            if (fcntl(fd, F_GETFD) < 0) {
                return -1;
            }
            errno = ENOTTY;
            return -1;
    }
}

int memfd_region_create(const char* name, size_t size, unsigned long* failed_request) {
    *failed_request = 0;
    // A memfd takes its name when it is made, so the emulation names and sizes a new region
    // in two calls instead of open, rename and resize.
    char memfd_name[kMemfdNameSize];
    make_memfd_name(name, memfd_name);
    UniqueFd fd(make_memfd(memfd_name));
    if (!fd) {
        return -1;
    }
    if (size > static_cast<size_t>(LONG_MAX)) {
        errno = EINVAL;
        *failed_request = kAshmemSetSize;
        return -1;
    }
    if (resize_file(fd.get(), static_cast<off_t>(size)) < 0) {
        *failed_request = kAshmemSetSize;
        return -1;
    }
    return fd.release();
}

void* memfd_region_create_mapped(int fd, size_t size) {
    // The memfd was made by this call's caller a moment ago and is sized: nobody else holds it,
    // so it needs no checks; only its size is fixed before the mapping, for every later holder.
    if (fcntl(fd, F_ADD_SEALS, kMappedSeals) < 0) {
        return MAP_FAILED;
    }
    return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

int memfd_attach(int fd, std::uint64_t* size, void** mapping, bool* read_only) {
    *mapping = MAP_FAILED;
    // F_GET_SEALS answers only for shmem-backed files; anything else takes the full path,
    // which says why it is no region.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) {
        return kMemfdFullPath;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        return kMemfdFullPath;
    }
    // A size that some holder has fixed already: the seals and one fstat tell all a mapping
    // needs. Any other memfd, ours or another program's, has its size fixed here first, so that
    // nobody can shrink it under the mapping; the size is read again once it can no longer
    // change. An empty one is left as it is, for the mapping to refuse.
    if ((seals & kMappedSeals) != kMappedSeals && st.st_size > 0) {
        if (fix_size(fd) < 0) {
            return kMemfdSizeNotSealed;
        }
        if (fstat(fd, &st) < 0) {
            return kMemfdFullPath;
        }
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > SIZE_MAX) {
        return kMemfdFullPath;
    }
    const size_t len = static_cast<size_t>(st.st_size);
    *size = static_cast<std::uint64_t>(st.st_size);
    // The loss of PROT_WRITE is a seal; PROT_READ cannot be lost on a memfd, and the mapping
    // asks for no PROT_EXEC.
    *read_only = (seals & kNoWriteSeals) != 0;
    void* addr = MAP_FAILED;
    if (!*read_only) {
        addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // A descriptor opened for reading only (EACCES) is mapped read-only instead.
        if (addr == MAP_FAILED && is_permission_error(errno)) {
            *read_only = true;
        }
    }
    if (*read_only) {
        addr = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    }
    *mapping = addr;
    return addr == MAP_FAILED ? -1 : 1;
}

int memfd_attached_name(int fd, char (&name)[kAshmemNameLen]) {
    size_t len = 0;
    if (read_memfd_name(fd, name, len) < 0) {
        return -1;
    }
    if (len >= kNamedPrefixLen && std::memcmp(name, kLayerNamedPrefix, kNamedPrefixLen) == 0) {
        std::memmove(name, name + kNamedPrefixLen, len - kNamedPrefixLen + 1);
        if (name[0] == '\0') {
            std::memcpy(name, kLayerUnnamed, kDefaultNameLen + 1);
        }
    }
    return 0;
}

int memfd_region_size(int fd, std::uint64_t* size) {
    RegionState region;
    if (emulated_region(fd, region) < 0) {
        return -1;
    }
    *size = static_cast<std::uint64_t>(region.size);
    return 0;
}

namespace {

// True when every page of [offset, offset + len) lies over the file behind `fd`. The page
// that holds the file's last byte can be used to its end, as on the device, which rounds a
// region's size up to whole pages when it maps it.
bool mapping_fits(int fd, off_t offset, size_t len) {
    struct stat st;
    if (fstat(fd, &st) < 0 || offset < 0) {
        return false;
    }
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t usable = (static_cast<std::uint64_t>(st.st_size) + page - 1) / page * page;
    return static_cast<std::uint64_t>(offset) <= usable &&
           len <= usable - static_cast<std::uint64_t>(offset);
}

}  // namespace

void* memfd_mmap(size_t len, int prot, int flags, int fd, off_t offset) {
    const int saved = errno;
    // Only a shmem file has seals; anything else is mapped as it is.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals >= 0) {
        // The mapping must stay within the region's protection mask, as on the device. The
        // mode matters only to an executable mapping.
        struct stat st;
        st.st_mode = kExecBits;
        if ((prot & PROT_EXEC) != 0 && fstat(fd, &st) < 0) {
            return MAP_FAILED;
        }
        if ((prot & kProtAll) != rights_held(seals, st.st_mode, prot)) {
            errno = EPERM;
            return MAP_FAILED;
        }
    }
    void* addr = mmap(nullptr, len, prot, flags, fd, offset);
    if (addr == MAP_FAILED) {
        return addr;
    }
    // A region some holder has mapped already keeps its size for good: one look at it does.
    if (seals >= 0 && (seals & kMappedSeals) == kMappedSeals) {
        if (!mapping_fits(fd, offset, len)) {
            munmap(addr, len);
            errno = EINVAL;
            return MAP_FAILED;
        }
        errno = saved;
        return addr;
    }
    // A region shorter than the mapping is refused before anything is fixed: touching the
    // mapping past the region would raise SIGBUS, and a refused mapping must leave the region
    // as it was (still sizeable).
    if (seals >= 0 && !mapping_fits(fd, offset, len)) {
        munmap(addr, len);
        errno = EINVAL;
        return MAP_FAILED;
    }
    // Fix the region's size for every holder, as mapping does on the device, so that nobody
    // can shrink it under this mapping. Only a file that is not shmem at all (EINVAL) is
    // mapped as it is; a region that cannot keep its size is refused.
    if (fcntl(fd, F_ADD_SEALS, kMappedSeals) < 0) {
        if (errno == EINVAL) {
            errno = saved;
            return addr;
        }
        const int seals = fcntl(fd, F_GET_SEALS);
        if (seals < 0 || (seals & kMappedSeals) != kMappedSeals) {
            munmap(addr, len);
            errno = EINVAL;
            return MAP_FAILED;
        }
    }
    // Another holder may have shrunk the region between the check and the seal.
    if (!mapping_fits(fd, offset, len)) {
        munmap(addr, len);
        errno = EINVAL;
        return MAP_FAILED;
    }
    errno = saved;
    return addr;
}

}  // namespace platform
}  // namespace Zorvan
