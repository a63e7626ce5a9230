// The ashmem driver's requests emulated on memfds, for kernels without "/dev/ashmem". Each
// function does what its ashmem_* namesake in ashmem_device.h does on the device; only
// ashmem_device.cpp calls them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace Zorvan {
namespace platform {

int memfd_open();
int memfd_ioctl(int fd, unsigned long request, unsigned long arg);
int memfd_region_create(const char* name, size_t size, unsigned long* failed_request);
int memfd_region_size(int fd, std::uint64_t* size);
void* memfd_mmap(size_t len, int prot, int flags, int fd, off_t offset);

}  // namespace platform
}  // namespace Zorvan
