// The protection mask of a memfd region, kept by the kernel rather than recorded: PROT_WRITE is
// lost with F_SEAL_FUTURE_WRITE (or F_SEAL_WRITE), PROT_EXEC with the exec bits of the mode,
// sealed by F_SEAL_EXEC; PROT_READ cannot be lost. No holder can bring a lost right back.
#include <cerrno>

#include "backend/memfd_internal.h"
#include "backend/prot.h"
#include "os/errno_saver.h"

namespace Zorvan {
namespace platform {
namespace layer {
namespace {

// Takes the exec right away from every holder for good: the exec bits leave the mode, then
// F_SEAL_EXEC keeps anyone, root included, from setting them again. Every check that can fail
// comes before the mode changes; should the seal still fail, the mode is put back. -1 with
// errno: EOPNOTSUPP where the kernel has no F_SEAL_EXEC (before Linux 6.3), EPERM through a
// descriptor open for reading only, on a memfd whose seals are sealed, or for a caller that
// does not own the memfd (only its owner may change its mode).
int drop_exec(int fd, const RegionState& region) {
    const int has_seal = kernel_has_exec_seal();
    if (has_seal <= 0) {
        if (has_seal == 0) {
            errno = EOPNOTSUPP;
        }
        return -1;
    }
    const int access = fcntl(fd, F_GETFL);
    if (access < 0) {
        return -1;
    }
    if ((access & O_ACCMODE) == O_RDONLY || (region.seals & F_SEAL_SEAL) != 0) {
        errno = EPERM;
        return -1;
    }
    const mode_t permissions = region.mode & 07777;
    if (fchmod(fd, permissions & ~kExecBits) < 0) {
        return -1;
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_EXEC) < 0) {
        const ErrnoSaver saver;
        (void)fchmod(fd, permissions);  // the request failed: it changes nothing
        return -1;
    }
    return 0;
}

}  // namespace

// PROT_WRITE is gone once a seal refuses new writable mappings, PROT_EXEC once the mode has no
// exec bit; both are kept by the kernel, so no holder can bring them back. PROT_READ is always
// held.
int rights_held(int seals, mode_t mode, int wanted) {
    int held = wanted & kProtAll;
    if ((seals & kNoWriteSeals) != 0) {
        held &= ~PROT_WRITE;
    }
    if ((mode & kExecBits) == 0) {
        held &= ~PROT_EXEC;
    }
    return held;
}

int lower_rights(int fd, const RegionState& region, unsigned long prot) {
    const int mask = rights_held(region.seals, region.mode, kProtAll);
    // Rights can only be given up: a right the mask no longer holds, or a bit that is no
    // right at all, makes the request fail.
    if ((prot & ~static_cast<unsigned long>(mask)) != 0) {
        errno = EINVAL;
        return -1;
    }
    const int lost = mask & ~static_cast<int>(prot);
    // No kernel keeps a memfd's holder from reading it, and a loss kept anywhere else could be
    // undone, or forged, by any holder.
    if ((lost & PROT_READ) != 0) {
        errno = EPERM;
        return -1;
    }
    if ((lost & PROT_EXEC) != 0 && drop_exec(fd, region) < 0) {
        return -1;
    }
    // Existing writable mappings keep writing; the kernel refuses every new way to write.
    if ((lost & PROT_WRITE) != 0 && fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE) < 0) {
        return -1;
    }
    return 0;
}

}  // namespace layer
}  // namespace platform
}  // namespace Zorvan
