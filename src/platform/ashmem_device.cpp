#include "ashmem_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace Zorvan {
namespace platform {
namespace {

constexpr char kDevicePath[] = "/dev/ashmem";
// What GET_NAME reports for a region that has no name, as the device does.
constexpr char kDefaultName[] = "dev/ashmem";
constexpr char kNamedPrefix[] = "dev/ashmem/";
constexpr size_t kNamedPrefixLen = sizeof(kNamedPrefix) - 1;
// readlink() of a memfd reads "/memfd:<memfd name> (deleted)".
constexpr char kLinkPrefix[] = "/memfd:dev/ashmem";
constexpr size_t kLinkPrefixLen = sizeof(kLinkPrefix) - 1;
constexpr char kLinkSuffix[] = " (deleted)";
constexpr size_t kLinkSuffixLen = sizeof(kLinkSuffix) - 1;
constexpr unsigned int kMemfdFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
// Seals put on a region once mapped: its size is fixed from then on.
constexpr int kMappedSeals = F_SEAL_GROW | F_SEAL_SHRINK;

// Checks that `fd` is an emulated region and copies its name (without the prefix, at most
// kEmulatedNameMax bytes, zero-terminated) into `name`. -1 with errno EBADF or ENOTTY.
int emulated_region_name(int fd, char (&name)[kAshmemNameLen]) {
    // F_GET_SEALS answers only for shmem-backed files and tells a bad descriptor apart.
    if (fcntl(fd, F_GET_SEALS) < 0) {
        if (errno != EBADF) {
            errno = ENOTTY;
        }
        return -1;
    }
    char link[32];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof(target));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(target)) {
        errno = ENOTTY;
        return -1;
    }
    size_t len = static_cast<size_t>(n);
    if (len < kLinkPrefixLen + kLinkSuffixLen ||
        std::memcmp(target, kLinkPrefix, kLinkPrefixLen) != 0 ||
        std::memcmp(target + len - kLinkSuffixLen, kLinkSuffix, kLinkSuffixLen) != 0) {
        errno = ENOTTY;
        return -1;
    }
    len -= kLinkSuffixLen;
    // "dev/ashmem" alone, or "dev/ashmem/" followed by the name.
    size_t start = kLinkPrefixLen;
    if (len > start) {
        if (target[start] != '/') {
            errno = ENOTTY;
            return -1;
        }
        ++start;
    }
    const size_t name_len = len - start;
    if (name_len > kEmulatedNameMax) {
        errno = ENOTTY;
        return -1;
    }
    std::memcpy(name, target + start, name_len);
    name[name_len] = '\0';
    return 0;
}

bool emulated_region_mapped(int fd) {
    const int seals = fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & kMappedSeals) != 0;
}

int emulated_set_name(int fd, const char* requested) {
    char current[kAshmemNameLen];
    if (emulated_region_name(fd, current) < 0) {
        return -1;
    }
    if (emulated_region_mapped(fd)) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    const int fd_flags = fcntl(fd, F_GETFD);
    if (fd_flags < 0 || fstat(fd, &st) < 0) {
        return -1;
    }
    // The device reads at most kAshmemNameLen bytes and keeps kAshmemNameLen - 1 of them.
    size_t len = strnlen(requested, kAshmemNameLen - 1);
    if (len > kEmulatedNameMax) {
        len = kEmulatedNameMax;
    }
    char memfd_name[kNamedPrefixLen + kEmulatedNameMax + 1];
    std::memcpy(memfd_name, kNamedPrefix, kNamedPrefixLen);
    std::memcpy(memfd_name + kNamedPrefixLen, requested, len);
    memfd_name[kNamedPrefixLen + len] = '\0';

    // A memfd cannot be renamed: make a new one of the same size and put it at the same
    // descriptor number. An unmapped region holds no data yet, so only the size carries over.
    const int named = memfd_create(memfd_name, kMemfdFlags);
    if (named < 0) {
        return -1;
    }
    if ((st.st_size > 0 && ftruncate(named, st.st_size) < 0) ||
        dup3(named, fd, (fd_flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0) < 0) {
        const int saved = errno;
        close(named);
        errno = saved;
        return -1;
    }
    close(named);
    return 0;
}

int emulated_get_name(int fd, char* out) {
    char name[kAshmemNameLen];
    if (emulated_region_name(fd, name) < 0) {
        return -1;
    }
    const char* shown = name[0] != '\0' ? name : kDefaultName;
    std::memcpy(out, shown, std::strlen(shown) + 1);
    return 0;
}

int emulated_set_size(int fd, unsigned long size) {
    char name[kAshmemNameLen];
    if (emulated_region_name(fd, name) < 0) {
        return -1;
    }
    if (emulated_region_mapped(fd) || size > static_cast<unsigned long>(LONG_MAX)) {
        errno = EINVAL;
        return -1;
    }
    return ftruncate(fd, static_cast<off_t>(size));
}

int emulated_get_size(int fd) {
    char name[kAshmemNameLen];
    if (emulated_region_name(fd, name) < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        return -1;
    }
    // The request's result is an int, as on the device: sizes from 2 GiB read negative.
    return static_cast<int>(st.st_size);
}

}  // namespace

bool ashmem_device_present() {
    static const bool present = access(kDevicePath, F_OK) == 0;
    return present;
}

int ashmem_open() {
    if (ashmem_device_present()) {
        return open(kDevicePath, O_RDWR | O_CLOEXEC);
    }
    return memfd_create(kDefaultName, kMemfdFlags);
}

int ashmem_ioctl(int fd, unsigned long request, unsigned long arg) {
    if (ashmem_device_present()) {
        return ioctl(fd, request, arg);
    }
    switch (request) {
        case kAshmemSetName:
            return emulated_set_name(fd, reinterpret_cast<const char*>(arg));
        case kAshmemGetName:
            return emulated_get_name(fd, reinterpret_cast<char*>(arg));
        case kAshmemSetSize:
            return emulated_set_size(fd, arg);
        case kAshmemGetSize:
            return emulated_get_size(fd);
        default:
            errno = ENOTTY;
            return -1;
    }
}

void* ashmem_mmap(size_t len, int prot, int flags, int fd, off_t offset) {
    void* addr = mmap(nullptr, len, prot, flags, fd, offset);
    if (addr != MAP_FAILED && !ashmem_device_present()) {
        // Fails harmlessly on a descriptor that is not an emulated region.
        const int saved = errno;
        fcntl(fd, F_ADD_SEALS, kMappedSeals);
        errno = saved;
    }
    return addr;
}

}  // namespace platform
}  // namespace Zorvan
