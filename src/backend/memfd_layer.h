// The memfd layer: the ashmem driver's requests emulated on memfds, for kernels without
// "/dev/ashmem", as the rest of the library sees it. Each memfd_* function with an ashmem_*
// namesake in ashmem_device.h does what that does on the device, and only ashmem_device.cpp
// calls it; region_backend.cpp calls the creation and attach shortcuts. The layer's files, one
// job each, are listed in memfd_internal.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "backend/ashmem_device.h"

namespace Zorvan {
namespace platform {

int memfd_open();
int memfd_ioctl(int fd, unsigned long request, unsigned long arg);
int memfd_region_create(const char* name, size_t size, unsigned long* failed_request);
int memfd_region_size(int fd, std::uint64_t* size);
// Fixes the size of the region `fd` that memfd_region_create() has just made and maps it
// read-write, shared. MAP_FAILED with errno.
void* memfd_region_create_mapped(int fd, size_t size);

// What memfd_attach() did.
constexpr int kMemfdAttached = 1;
constexpr int kMemfdFullPath = 0;          // `fd` is not a shmem file: nothing done
constexpr int kMemfdMapFailed = -1;        // errno set by the mapping or its checks; *size set
constexpr int kMemfdSizeNotSealed = -2;    // errno set by F_ADD_SEALS; nothing mapped
constexpr int kMemfdPagesCanVanish = -3;   // on hugetlbfs (errno EMEDIUMTYPE), or its file
                                           // system unknown (errno of fstatfs); nothing done

// Attaches to any memfd (ours or another program's, whatever its name) or other shmem file:
// fixes its size with F_SEAL_SHRINK | F_SEAL_GROW unless both are on it already, takes the size
// from fstat and maps it whole (read-only where a seal took PROT_WRITE away or the descriptor
// is open for reading only). Refused, with one of the values above: a file whose size cannot be
// fixed, since its owner could shrink it under the mapping; a file on hugetlbfs, whose pages a
// hole punched under the sealed size takes away (EMEDIUMTYPE); an empty file (EINVAL) and one
// too large to map (ENOMEM or EOVERFLOW). Every refusal that the file as first seen decides
// comes before a seal is added, and leaves the file as it was; only an owner that changes the
// file during the attach can have it refused with a seal added (see seal_size()).
int memfd_attach(int fd, std::uint64_t* size, void** mapping, bool* read_only);

// The name of the memfd behind `fd` as an attached region reports it: a region of this layer
// its own name ("dev/ashmem" when unnamed, as GET_NAME), any other memfd the name it was made
// with. -1 with errno ENOTTY when `fd` is no memfd.
int memfd_attached_name(int fd, char (&name)[kAshmemNameLen]);

void* memfd_mmap(size_t len, int prot, int flags, int fd, off_t offset);

}  // namespace platform
}  // namespace Zorvan
