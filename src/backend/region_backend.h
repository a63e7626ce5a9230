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

// Attaches the way the memfd layer allows when the region's size is already fixed: one look at
// its seals, one fstat, the mapping (see memfd_attach). 0 when the full path is needed.
int backend_attach_fixed(int fd, std::uint64_t* size, void** mapping, bool* read_only);

// The region's name, read without logging (for a name asked for after the attach). -1 with
// errno when `fd` is no region with a name.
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
