// The ashmem driver's requests emulated on memfds: OPEN, SET_NAME / GET_NAME, SET_SIZE /
// GET_SIZE and SET_PROT_MASK / GET_PROT_MASK, each with the device's results and errors. Every
// request first checks that its descriptor is a region of this layer.
#include <cerrno>
#include <climits>
#include <cstring>

#include "backend/memfd_internal.h"
#include "backend/memfd_layer.h"
#include "backend/prot.h"
#include "os/unique_fd.h"

namespace Zorvan {
namespace platform {
namespace layer {
namespace {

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
    return lower_rights(fd, region, prot);
}

}  // namespace
}  // namespace layer

int memfd_open() {
    const int fd = layer::make_memfd(kLayerUnnamed);
    layer::FileIdentity id;
    if (fd >= 0 && layer::read_identity(fd, id, nullptr) == 0) {
        // The requests that follow (name, size) then need not read the name from /proc.
        layer::remember_region(fd, id, "", 0);
    }
    return fd;
}

int memfd_ioctl(int fd, unsigned long request, unsigned long arg) {
    switch (request) {
        case kAshmemSetName:
            return layer::emulated_set_name(fd, reinterpret_cast<const char*>(arg));
        case kAshmemGetName:
            return layer::emulated_get_name(fd, reinterpret_cast<char*>(arg));
        case kAshmemSetSize:
            return layer::emulated_set_size(fd, arg);
        case kAshmemGetSize:
            return layer::emulated_get_size(fd);
        case kAshmemSetProtMask:
            return layer::emulated_set_prot_mask(fd, arg);
        case kAshmemGetProtMask:
            return layer::emulated_get_prot_mask(fd);
        default:
            // As on the device, a bad descriptor is reported before an unknown request.
            if (fcntl(fd, F_GETFD) < 0) {
                return -1;
            }
            errno = ENOTTY;
            return -1;
    }
}

int memfd_region_size(int fd, std::uint64_t* size) {
    layer::RegionState region;
    if (layer::emulated_region(fd, region) < 0) {
        return -1;
    }
    *size = static_cast<std::uint64_t>(region.size);
    return 0;
}

}  // namespace platform
}  // namespace Zorvan
