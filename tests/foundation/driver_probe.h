// What the ashmem layer reports for a region, as another holder of its descriptor sees it.
#pragma once

#include <string>

#include "backend/ashmem_device.h"

namespace zorvan_test {

// GET_NAME of `fd`, or "<GET_NAME failed>".
inline std::string driver_name(int fd) {
    namespace platform = Zorvan::platform;
    char name[platform::kAshmemNameLen] = {};
    if (platform::ashmem_ioctl(fd, platform::kAshmemGetName,
                               reinterpret_cast<unsigned long>(name)) != 0) {
        return "<GET_NAME failed>";
    }
    return name;
}

// GET_SIZE of `fd`.
inline int driver_size(int fd) {
    return Zorvan::platform::ashmem_ioctl(fd, Zorvan::platform::kAshmemGetSize, 0);
}

// GET_PROT_MASK of `fd`.
inline int driver_prot_mask(int fd) {
    return Zorvan::platform::ashmem_ioctl(fd, Zorvan::platform::kAshmemGetProtMask, 0);
}

// The longest name a region keeps.
inline size_t driver_name_max() {
    namespace platform = Zorvan::platform;
    return platform::ashmem_device_present() ? platform::kAshmemNameLen - 1
                                             : platform::kEmulatedNameMax;
}

}  // namespace zorvan_test
