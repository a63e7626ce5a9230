// A test-only stand-in for the platform library "libandroid.so": its shared memory functions
// over the library's ashmem layer, and counters of their calls for the tests.
#include <unistd.h>
#include <cstdint>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "backend/ashmem_device.h"

namespace {

// Counted atomically: the library may call from several threads at once.
std::atomic<int> create_calls{0};
std::atomic<int> get_size_calls{0};
std::atomic<int> set_prot_calls{0};

}  // namespace

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

STANDIN_EXPORT int ASharedMemory_create(const char* name, size_t size) {
    using namespace Zorvan::platform;
    ++create_calls;
    const int fd = ashmem_open();
    if (fd < 0) {
        return -1;
    }
    if ((name != nullptr &&
         ashmem_ioctl(fd, kAshmemSetName, reinterpret_cast<unsigned long>(name)) < 0) ||
        ashmem_ioctl(fd, kAshmemSetSize, size) < 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The region's whole size, or 0 when `fd` is not a region.
STANDIN_EXPORT size_t ASharedMemory_getSize(int fd) {
    ++get_size_calls;
    std::uint64_t size = 0;
    return Zorvan::platform::ashmem_region_size(fd, &size) < 0 ? 0 : static_cast<size_t>(size);
}

// The region's protection mask lowered to `prot`: 0, or -1 with errno.
STANDIN_EXPORT int ASharedMemory_setProt(int fd, int prot) {
    using namespace Zorvan::platform;
    ++set_prot_calls;
    return ashmem_ioctl(fd, kAshmemSetProtMask, static_cast<unsigned long>(prot)) < 0 ? -1 : 0;
}

STANDIN_EXPORT int zorvan_standin_create_calls() {
    return create_calls;
}

STANDIN_EXPORT int zorvan_standin_get_size_calls() {
    return get_size_calls;
}

STANDIN_EXPORT int zorvan_standin_set_prot_calls() {
    return set_prot_calls;
}
