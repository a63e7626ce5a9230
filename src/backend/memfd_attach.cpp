// Attaching on the memfd layer: any memfd, this library's or another program's, whatever its
// name, mapped whole once its size is sealed, in as few calls as the seals allow.
#include <cerrno>
#include <cstdint>

#include "backend/memfd_internal.h"
#include "backend/memfd_layer.h"
#include "os/errno_class.h"
#include "os/errno_saver.h"

namespace Zorvan {
namespace platform {
namespace {

// Seals the size of the memfd behind `fd` against shrinking and growing. 0 also when another
// holder has fixed it meanwhile; -1 with the errno of F_ADD_SEALS when it cannot be fixed:
// EPERM for a memfd made without MFD_ALLOW_SEALING, a tmpfs file (both carry F_SEAL_SEAL) or
// a descriptor open for reading only.
int fix_size(int fd) {
    if (fcntl(fd, F_ADD_SEALS, layer::kMappedSeals) == 0) {
        return 0;
    }
    const ErrnoSaver saver;  // F_ADD_SEALS's errno, whatever F_GET_SEALS does
    const int seals = fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & layer::kMappedSeals) == layer::kMappedSeals ? 0 : -1;
}

}  // namespace

int memfd_attach(int fd, std::uint64_t* size, void** mapping, bool* read_only) {
    using layer::kMappedSeals;
    *mapping = MAP_FAILED;
    // F_GET_SEALS answers only for shmem-backed files; anything else takes the full path,
    // which says why it is no region.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) {
        return kMemfdFullPath;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        return kMemfdFullPath;
    }
    // A size that some holder has fixed already: the seals and one fstat tell all a mapping
    // needs. Any other memfd, ours or another program's, has its size fixed here first, so that
    // nobody can shrink it under the mapping; the size is read again once it can no longer
    // change. An empty one is left as it is, for the mapping to refuse.
    if ((seals & kMappedSeals) != kMappedSeals && st.st_size > 0) {
        if (fix_size(fd) < 0) {
            return kMemfdSizeNotSealed;
        }
        if (fstat(fd, &st) < 0) {
            return kMemfdFullPath;
        }
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > SIZE_MAX) {
        return kMemfdFullPath;
    }
    const size_t len = static_cast<size_t>(st.st_size);
    *size = static_cast<std::uint64_t>(st.st_size);
    // The loss of PROT_WRITE is a seal; PROT_READ cannot be lost on a memfd, and the mapping
    // asks for no PROT_EXEC.
    *read_only = (seals & layer::kNoWriteSeals) != 0;
    void* addr = MAP_FAILED;
    if (!*read_only) {
        addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // A descriptor opened for reading only (EACCES) is mapped read-only instead.
        if (addr == MAP_FAILED && is_permission_error(errno)) {
            *read_only = true;
        }
    }
    if (*read_only) {
        addr = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    }
    *mapping = addr;
    return addr == MAP_FAILED ? -1 : 1;
}

}  // namespace platform
}  // namespace Zorvan
