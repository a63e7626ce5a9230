// The one place that chooses where a region lives: the platform library (libandroid.so, above
// API level 25), the ashmem device, or the memfd layer (see ashmem_device.h). Each call logs
// its failure under the public call it serves (tag "AndroidAshmem") and leaves errno as the
// failing step set it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backend/ashmem_device.h"

namespace Zorvan {
namespace platform {

// The platform API level the library follows: one fixed at build time
// (ZORVAN_ANDROID_API_LEVEL) wins; without one, Android builds follow the device they run on
// and other builds take 21.
int android_api_level();

// A new region called `name` of `size` bytes (close-on-exec), mapped read-write and shared at
// *mapping; or -1. *mapping is MAP_FAILED (with errno) when the region was made but could not
// be mapped: the caller logs that and closes the descriptor.
int backend_create(const char* name, size_t size, void** mapping);

// Attaches on the memfd layer, to any memfd or other shmem file (see memfd_attach): one look at
// its seals, one fstat, the mapping, and where its size is not fixed yet the seals that fix it.
// 1 attached; -1 refused, with errno and its line logged (the size cannot be sealed, the file
// is on hugetlbfs, or the mapping failed); 0 when the full path is needed (the ashmem device,
// the platform library, a descriptor that is no shmem file).
int backend_attach_memfd(int fd, std::uint64_t* size, void** mapping, bool* read_only);

// The name of a region that backend_attach_memfd() attached, read without logging (for a name
// asked for after the attach). -1 with errno when `fd` is no memfd.
int backend_read_name(int fd, char (&name)[kAshmemNameLen]);

// The size of the region behind `fd`, for attaching. 0 with *size set (0 when the query
// failed in a way the mapping will report again, its line logged); -1 when the attach must
// stop at once (EOVERFLOW: a size the query reports and that does not fit).
int backend_attach_size(int fd, std::uint64_t* size);

// The region's name into `name` (zero-terminated; empty where the level has no name query).
// -1 with errno, its line logged under `func`.
int backend_region_name(int fd, char (&name)[kAshmemNameLen], const char* func);

// Maps `len` bytes of the region behind `fd`, shared, with `prot`.
void* backend_map(size_t len, int prot, int fd);

// Lowers the region's protection to `prot`; see AndroidAshmem::set_prot. 0 or -1, logged.
int backend_set_prot(int fd, int prot);

}  // namespace platform
}  // namespace Zorvan
