// Attaching on the memfd layer: any memfd, this library's or another program's, whatever its
// name, mapped whole once its size is sealed, in as few calls as the seals allow; never one on
// hugetlbfs, whose pages can vanish under a sealed size. Everything that can refuse a memfd is
// decided before a seal is added, so that a refused memfd stays as its owner had it.
#include <sys/vfs.h>

#include <linux/magic.h>

#include <cerrno>
#include <cstdint>

#include "backend/memfd_internal.h"
#include "backend/memfd_layer.h"
#include "os/errno_class.h"
#include "os/errno_saver.h"

namespace Zorvan {
namespace platform {
namespace {

using layer::kMappedSeals;

// Whether the pages of the shmem-backed file `fd` (whose fstat is `st`) can vanish while its
// size is sealed: on hugetlbfs a hole punched in the file (fallocate PUNCH_HOLE, which no size
// seal stops) gives its huge pages back, and touching the mapping there raises SIGBUS once no
// free huge page is left. 0 no; -1 yes (errno EMEDIUMTYPE) or when the file system could not be
// told (errno of fstatfs).
int check_pages_stay(int fd, const struct stat& st) {
    // hugetlbfs reports its huge page size as a file's block size, and a huge page is always
    // larger than the base page; a shmem memfd reports the base page (the huge page only where
    // shmem huge pages are on). A base-page block settles it without a further call.
    if (static_cast<long>(st.st_blksize) == sysconf(_SC_PAGESIZE)) {
        return 0;
    }
    struct statfs fs;
    if (fstatfs(fd, &fs) < 0) {
        return -1;
    }
    if (static_cast<std::uint32_t>(fs.f_type) == HUGETLBFS_MAGIC) {
        errno = EMEDIUMTYPE;
        return -1;
    }
    return 0;
}

// Maps the whole of a file of `size` bytes behind `fd`: read-write, or read-only where
// *read_only says so already or the descriptor allows no more (EACCES: opened for reading
// only), which then sets *read_only. An empty file (EINVAL) and one larger than the address
// space can hold (EOVERFLOW, or mmap's ENOMEM) are refused. MAP_FAILED with errno.
void* map_whole(int fd, off_t size, bool* read_only) {
    if (size <= 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (static_cast<std::uint64_t>(size) > SIZE_MAX) {
        errno = EOVERFLOW;
        return MAP_FAILED;
    }
    const size_t len = static_cast<size_t>(size);
    void* addr = MAP_FAILED;
    if (!*read_only) {
        addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (addr == MAP_FAILED && is_permission_error(errno)) {
            *read_only = true;
        }
    }
    if (*read_only) {
        addr = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    }
    return addr;
}

// Adds the seals of `wanted` that `seals` (read before) lacks. 0 also when another holder has
// added them meanwhile; -1 with the errno of F_ADD_SEALS when they cannot be added: EPERM for a
// memfd made without MFD_ALLOW_SEALING, a tmpfs file (both carry F_SEAL_SEAL) or a descriptor
// open for reading only. A seal that fails changes nothing.
int add_seals(int fd, int seals, int wanted) {
    const int missing = wanted & ~seals;
    if (missing == 0 || fcntl(fd, F_ADD_SEALS, missing) == 0) {
        return 0;
    }
    const ErrnoSaver saver;  // F_ADD_SEALS's errno, whatever F_GET_SEALS does
    const int now = fcntl(fd, F_GET_SEALS);
    return now >= 0 && (now & wanted) == wanted ? 0 : -1;
}

// Seals the size of `fd` (whose seals were `seals`) and reads the size sealed into *sealed:
// kMemfdAttached, or the refusal (kMemfdSizeNotSealed, or kMemfdMapFailed with EINVAL for a
// memfd found empty).
//
// The kernel cannot add a seal only if the size is still the one checked, so an owner that
// resizes the memfd during the attach can always make the sealed size differ from the checked
// one. Everything that can refuse the memfd has been decided before this, on the checked size;
// what remains is ordered so that such an owner loses as little as the kernel allows:
// F_SEAL_SHRINK comes first, and the size is read again before F_SEAL_GROW: a memfd emptied
// just before the first seal is refused with F_SEAL_SHRINK alone, which leaves its owner free
// to size it again and use it, where sealing both would have fixed it empty for good. After
// F_SEAL_GROW the size is final, and the caller maps that. An attach is then refused with a seal
// on only when the owner changed the memfd between the first look and the seals, and only
// then: emptied it (F_SEAL_SHRINK left; the owner may still grow it), grew it between the two
// seals to a size that cannot be mapped, or sealed it against seals between the two
// (F_SEAL_SHRINK left).
int seal_size(int fd, int seals, off_t* sealed) {
    struct stat st;
    if (add_seals(fd, seals, F_SEAL_SHRINK) < 0) {
        return kMemfdSizeNotSealed;
    }
    if (fstat(fd, &st) < 0) {
        return kMemfdMapFailed;
    }
    if (st.st_size <= 0) {
        errno = EINVAL;  // emptied meanwhile: refused as the mapping refuses an empty memfd
        return kMemfdMapFailed;
    }
    if (add_seals(fd, seals, F_SEAL_GROW) < 0) {
        return kMemfdSizeNotSealed;
    }
    if (fstat(fd, &st) < 0) {
        return kMemfdMapFailed;
    }
    *sealed = st.st_size;
    return kMemfdAttached;
}

}  // namespace

int memfd_attach(int fd, std::uint64_t* size, void** mapping, bool* read_only) {
    *mapping = MAP_FAILED;
    // F_GET_SEALS answers only for shmem-backed files; anything else takes the full path,
    // which says why it is no region.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) {
        return kMemfdFullPath;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || st.st_size < 0) {
        return kMemfdFullPath;
    }
    // Every check that can refuse the memfd comes before any seal: its file system, and the
    // mapping itself (an empty memfd, one too large to map, a descriptor that allows no
    // mapping). Nothing touches the mapping until the size is sealed.
    if (check_pages_stay(fd, st) < 0) {
        return kMemfdPagesCanVanish;
    }
    // The loss of PROT_WRITE is a seal; PROT_READ cannot be lost on a memfd, and the mapping
    // asks for no PROT_EXEC.
    *read_only = (seals & layer::kNoWriteSeals) != 0;
    off_t mapped = st.st_size;
    void* addr = map_whole(fd, mapped, read_only);
    *size = static_cast<std::uint64_t>(mapped);
    if (addr == MAP_FAILED) {
        return kMemfdMapFailed;
    }
    // A size that some holder has fixed already: the seals and one fstat told all the mapping
    // needs. Any other memfd, ours or another program's, has its size fixed now, so that nobody
    // can shrink it under the mapping; what is mapped is the size sealed.
    if ((seals & kMappedSeals) != kMappedSeals) {
        off_t sealed = mapped;
        const int result = seal_size(fd, seals, &sealed);
        if (result != kMemfdAttached || sealed != mapped) {
            {
                const ErrnoSaver saver;  // the refusal's errno
                munmap(addr, static_cast<size_t>(mapped));
            }
            if (result != kMemfdAttached) {
                return result;
            }
            mapped = sealed;  // resized between the first look and the seals
            *size = static_cast<std::uint64_t>(mapped);
            addr = map_whole(fd, mapped, read_only);
            if (addr == MAP_FAILED) {
                return kMemfdMapFailed;
            }
        }
    }
    *mapping = addr;
    return kMemfdAttached;
}

}  // namespace platform
}  // namespace Zorvan
