// What the running kernel offers the memfd layer, learnt once per process from its own answers:
// whether a memfd can be made executable (MFD_EXEC, Linux 6.3, unless vm.memfd_noexec forbids
// it) and whether F_SEAL_EXEC exists.
#include <atomic>
#include <cerrno>

#include "backend/memfd_internal.h"
#include "os/syscalls.h"
#include "os/unique_fd.h"

namespace Zorvan {
namespace platform {
namespace layer {
namespace {

// How this kernel makes regions, learnt from the first refusal: with MFD_EXEC (Linux 6.3 on),
// plainly (older kernels, which know no exec flag), or with MFD_NOEXEC_SEAL (where
// vm.memfd_noexec = 2 forbids executable memfds).
enum class ExecFlag { Exec, None, NoExecSeal };
std::atomic<ExecFlag> exec_flag{ExecFlag::Exec};

// Whether the kernel knows F_SEAL_EXEC (Linux 6.3 on, with MFD_NOEXEC_SEAL, which sets it),
// asked once per process by making a memfd with that flag: 1 yes, 0 no, -1 not known yet.
std::atomic<int> exec_seal_known{-1};

}  // namespace

// A region starts with every right, PROT_EXEC included, as on the device: its mode keeps the
// exec bits, which is where the loss of PROT_EXEC is recorded later (then sealed with
// F_SEAL_EXEC). Naming the flag spares the kernel's notice about memfds made without one. Where
// the system forbids executable memfds the region is made without the exec right, for good.
int make_memfd(const char* name) {
    ExecFlag flag = exec_flag.load(std::memory_order_relaxed);
    if (flag == ExecFlag::Exec) {
        const int fd = sys_memfd_create(name, kMemfdFlags | MFD_EXEC);
        if (fd >= 0 || (errno != EINVAL && errno != EACCES)) {
            return fd;
        }
        flag = errno == EACCES ? ExecFlag::NoExecSeal : ExecFlag::None;
        exec_flag.store(flag, std::memory_order_relaxed);
    }
    const unsigned int exec = flag == ExecFlag::NoExecSeal ? MFD_NOEXEC_SEAL : 0;
    return sys_memfd_create(name, kMemfdFlags | exec);
}

// A probe that could not be made is asked again next time.
int kernel_has_exec_seal() {
    int known = exec_seal_known.load(std::memory_order_relaxed);
    if (known < 0) {
        const UniqueFd probe(sys_memfd_create("exec seal probe", kMemfdFlags | MFD_NOEXEC_SEAL));
        if (!probe && errno != EINVAL) {
            return -1;
        }
        known = probe ? 1 : 0;
        exec_seal_known.store(known, std::memory_order_relaxed);
    }
    return known;
}

}  // namespace layer
}  // namespace platform
}  // namespace Zorvan
