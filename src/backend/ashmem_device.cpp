// The ashmem interface: the device's requests passed through unchanged where "/dev/ashmem"
// exists, the memfd layer's emulation of them elsewhere.
#include "ashmem_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "backend/memfd_layer.h"
#include "os/unique_fd.h"

namespace Zorvan {
namespace platform {
namespace {

constexpr char kDevicePath[] = "/dev/ashmem";

}  // namespace

bool ashmem_device_present() {
    // Checked once per process; a device node that appears or vanishes later is not noticed.
    static const bool present = access(kDevicePath, F_OK) == 0;
    return present;
}

int ashmem_open() {
    if (ashmem_device_present()) {
        return open(kDevicePath, O_RDWR | O_CLOEXEC);
    }
    return memfd_open();
}

int ashmem_ioctl(int fd, unsigned long request, unsigned long arg) {
    if (ashmem_device_present()) {
        return ioctl(fd, request, arg);
    }
    return memfd_ioctl(fd, request, arg);
}

int ashmem_create(const char* name, size_t size, unsigned long* failed_request) {
    *failed_request = 0;
    if (!ashmem_device_present()) {
        return memfd_region_create(name, size, failed_request);
    }
    UniqueFd fd(ashmem_open());
    if (!fd) {
        return -1;
    }
    // The name is set before the size, and the first failing request stops the loop and is
    // reported in *failed_request.
    const unsigned long steps[] = {kAshmemSetName, kAshmemSetSize};
    // SET_NAME takes the name's address and SET_SIZE the size itself, both carried as unsigned
    // long.
    const unsigned long args[] = {reinterpret_cast<unsigned long>(name), size};
    for (int i = 0; i < 2; ++i) {
        if (ioctl(fd.get(), steps[i], args[i]) < 0) {
            *failed_request = steps[i];
            // UniqueFd closes the descriptor on this and every other early return.
            return -1;
        }
    }
    // release() hands the open region to the caller, who then owns closing it.
    return fd.release();
}

int ashmem_region_size(int fd, std::uint64_t* size) {
    if (!ashmem_device_present()) {
        return memfd_region_size(fd, size);
    }
    // The size comes back as the int result, so a region larger than INT_MAX cannot be read this
    // way.
    const int result = ioctl(fd, kAshmemGetSize, 0);
    if (result < 0) {
        // -1 is the request's failure; any other negative value is a size the int result
        // cannot carry.
        if (result != -1) {
            errno = EOVERFLOW;
        }
        return -1;
    }
    *size = static_cast<std::uint64_t>(result);
    return 0;
}

void* ashmem_mmap(size_t len, int prot, int flags, int fd, off_t offset) {
    if (ashmem_device_present()) {
        return mmap(nullptr, len, prot, flags, fd, offset);
    }
    // The emulation's mapping enforces the protection mask and fixes the region's size for every
    // holder.
    return memfd_mmap(len, prot, flags, fd, offset);
}

}  // namespace platform
}  // namespace Zorvan
