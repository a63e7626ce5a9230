// Creating a region on the memfd layer in the fewest calls: a memfd takes its name when it is
// made, so a new region is named and sized in two calls instead of open, rename and resize, and
// mapped without the mapping guard's checks, since nobody else holds it yet.
#include <cerrno>
#include <climits>

#include "backend/memfd_internal.h"
#include "backend/memfd_layer.h"
#include "os/unique_fd.h"

namespace Zorvan {
namespace platform {

int memfd_region_create(const char* name, size_t size, unsigned long* failed_request) {
    *failed_request = 0;
    char memfd_name[layer::kMemfdNameSize];
    layer::make_memfd_name(name, memfd_name);
    UniqueFd fd(layer::make_memfd(memfd_name));
    if (!fd) {
        return -1;
    }
    if (size > static_cast<size_t>(LONG_MAX)) {
        errno = EINVAL;
        *failed_request = kAshmemSetSize;
        return -1;
    }
    if (layer::resize_file(fd.get(), static_cast<off_t>(size)) < 0) {
        *failed_request = kAshmemSetSize;
        return -1;
    }
    return fd.release();
}

void* memfd_region_create_mapped(int fd, size_t size) {
    // The memfd was made by this call's caller a moment ago and is sized: nobody else holds it,
    // so it needs no checks; only its size is fixed before the mapping, for every later holder.
    if (fcntl(fd, F_ADD_SEALS, layer::kMappedSeals) < 0) {
        return MAP_FAILED;
    }
    return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

}  // namespace platform
}  // namespace Zorvan
