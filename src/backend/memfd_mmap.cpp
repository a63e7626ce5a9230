// The mapping guard: mmap of a region's descriptor with the driver's rules kept on a memfd. A
// mapping stays within the region's protection mask and within the pages the region can back,
// and a kept mapping fixes the region's size for every holder, as mapping does on the device.
#include <cerrno>
#include <cstdint>

#include "backend/memfd_internal.h"
#include "backend/memfd_layer.h"
#include "backend/prot.h"
#include "os/errno_saver.h"

namespace Zorvan {
namespace platform {
namespace {

// True when every page of [offset, offset + len) lies over the file behind `fd`. The page
// that holds the file's last byte can be used to its end, as on the device, which rounds a
// region's size up to whole pages when it maps it.
bool mapping_fits(int fd, off_t offset, size_t len) {
    struct stat st;
    if (fstat(fd, &st) < 0 || offset < 0) {
        return false;
    }
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t usable = (static_cast<std::uint64_t>(st.st_size) + page - 1) / page * page;
    return static_cast<std::uint64_t>(offset) <= usable &&
           len <= usable - static_cast<std::uint64_t>(offset);
}

// Whether the region behind `fd` (with `seals`) keeps every page of a mapping of [offset,
// offset + len) for good: its size fixed, for every holder, as mapping does on the device, so
// that nobody can shrink it under the mapping. Leaves errno as it was.
bool size_kept(int fd, int seals, off_t offset, size_t len) {
    using layer::kMappedSeals;
    const ErrnoSaver saver;
    // A region some holder has mapped already keeps its size for good: one look at it does.
    if ((seals & kMappedSeals) == kMappedSeals) {
        return mapping_fits(fd, offset, len);
    }
    // A region shorter than the mapping is refused before anything is fixed: touching the
    // mapping past the region would raise SIGBUS, and a refused mapping must leave the region
    // as it was (still sizeable).
    if (!mapping_fits(fd, offset, len)) {
        return false;
    }
    if (fcntl(fd, F_ADD_SEALS, kMappedSeals) < 0) {
        // Another holder may have fixed it meanwhile; a region that cannot keep its size is
        // refused.
        const int now = fcntl(fd, F_GET_SEALS);
        if (now < 0 || (now & kMappedSeals) != kMappedSeals) {
            return false;
        }
    }
    // Another holder may have shrunk the region between the check and the seal.
    return mapping_fits(fd, offset, len);
}

}  // namespace

void* memfd_mmap(size_t len, int prot, int flags, int fd, off_t offset) {
    // Only a shmem file has seals; anything else is mapped as it is, and the question leaves
    // errno as it was.
    int seals = -1;
    {
        const ErrnoSaver saver;
        seals = fcntl(fd, F_GET_SEALS);
    }
    if (seals < 0) {
        return mmap(nullptr, len, prot, flags, fd, offset);
    }
    // The mapping must stay within the region's protection mask, as on the device. The mode
    // matters only to an executable mapping.
    struct stat st;
    st.st_mode = layer::kExecBits;
    if ((prot & PROT_EXEC) != 0 && fstat(fd, &st) < 0) {
        return MAP_FAILED;
    }
    if ((prot & kProtAll) != layer::rights_held(seals, st.st_mode, prot)) {
        errno = EPERM;
        return MAP_FAILED;
    }
    void* addr = mmap(nullptr, len, prot, flags, fd, offset);
    if (addr == MAP_FAILED) {
        return addr;
    }
    if (!size_kept(fd, seals, offset, len)) {
        munmap(addr, len);
        errno = EINVAL;
        return MAP_FAILED;
    }
    return addr;
}

}  // namespace platform
}  // namespace Zorvan
