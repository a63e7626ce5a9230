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
// Fixes the size of the region `fd` that memfd_region_create() has just made and maps it
// read-write, shared. MAP_FAILED with errno.
void* memfd_region_create_mapped(int fd, size_t size);

// Attaches to a region whose size is already fixed: maps it whole (read-only where a seal took
// PROT_WRITE away or the descriptor is open for reading only). 1 with *size, *mapping and
// *read_only set; -1 with errno when the mapping failed (*size set); 0 when `fd` needs the full
// path (not a region with a fixed size).
int memfd_attach(int fd, std::uint64_t* size, void** mapping, bool* read_only);

void* memfd_mmap(size_t len, int prot, int flags, int fd, off_t offset);

}  // namespace platform
}  // namespace Zorvan
