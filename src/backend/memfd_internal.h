// What the memfd layer's own files share, and nothing the rest of the library calls (that is
// memfd_layer.h): the flags and seals of a region's memfd, the state a request reads, and what
// each file of the layer offers the others. The files, one job each:
//   memfd_names.cpp     the memfd names of regions, made and read back from /proc
//   memfd_identity.cpp  a file's identity, and the per-thread cache of the last region's name
//   memfd_probes.cpp    what the running kernel offers (MFD_EXEC, F_SEAL_EXEC), learnt once
//   memfd_requests.cpp  the driver's requests (open, names, size, protection mask) emulated
//   memfd_rights.cpp    the protection mask: which rights the seals and mode still hold
//   memfd_create.cpp    creating a region in the fewest calls
//   memfd_attach.cpp    attaching any memfd, this library's or another program's
//   memfd_mmap.cpp      the mapping guard: the driver's mmap rules on a memfd
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "backend/ashmem_device.h"
#include "backend/layer_names.h"
#include "os/retry.h"
#include "os/syscalls.h"

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
#ifndef F_SEAL_EXEC
#define F_SEAL_EXEC 0x0020
#endif
#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace Zorvan {
namespace platform {
namespace layer {

constexpr unsigned int kMemfdFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
// The exec bits of a memfd's mode: PROT_EXEC is the region's while any of them is set.
constexpr mode_t kExecBits = S_IXUSR | S_IXGRP | S_IXOTH;
// Seals put on a region once mapped: its size is fixed from then on.
constexpr int kMappedSeals = F_SEAL_GROW | F_SEAL_SHRINK;
// The seals that take PROT_WRITE away.
constexpr int kNoWriteSeals = F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;

// What a request needs to know about an emulated region.
struct RegionState {
    char name[kAshmemNameLen];  // without the prefix, at most kEmulatedNameMax bytes
    int seals;
    off_t size;
    mode_t mode;
};

// ftruncate() retried when a signal interrupts it.
inline int resize_file(int fd, off_t size) {
    return retry_on_eintr([&] { return ftruncate(fd, size); });
}

// --- memfd_names.cpp

constexpr size_t kNamedPrefixLen = sizeof(kLayerNamedPrefix) - 1;
constexpr size_t kMemfdNameSize = kNamedPrefixLen + kEmulatedNameMax + 1;

// Writes "dev/ashmem/<name>" into `memfd_name`, the name cut as the layer cuts it, and returns
// the length of the name part.
size_t make_memfd_name(const char* requested, char (&memfd_name)[kMemfdNameSize]);

// Reads the name of the region behind `fd` (without the prefix, zero-terminated). -1 with
// errno ENOTTY when it is not a memfd of a region.
int read_region_name(int fd, char (&name)[kAshmemNameLen], size_t& name_len);

// --- memfd_identity.cpp

// Identity of an open file: its inode and the instant the inode was made (where the kernel
// reports it), so that an inode number reused after the counter wrapped is told apart.
struct FileIdentity {
    std::uint32_t dev_major;
    std::uint32_t dev_minor;
    std::uint64_t ino;
    std::int64_t birth_sec;
    std::uint32_t birth_nsec;
};

// The identity of `fd`, and its size and mode where asked. -1 with errno on failure.
int read_identity(int fd, FileIdentity& id, off_t* size, mode_t* mode = nullptr);

// Remembers, for this thread, that the file `id` at `fd` is the region called `name`.
void remember_region(int fd, const FileIdentity& id, const char* name, size_t name_len);

// The name remembered for `fd` when it still shows the file `id`; false when none is.
bool recall_region(int fd, const FileIdentity& id, char (&name)[kAshmemNameLen]);

// --- memfd_probes.cpp

// A new memfd for a region, with every right the system allows (see memfd_probes.cpp).
int make_memfd(const char* name);

// Whether the kernel knows F_SEAL_EXEC: 1 or 0; -1 with errno when that could not be learnt.
int kernel_has_exec_seal();

// --- memfd_rights.cpp

// The rights of `wanted` that a memfd with `seals` and `mode` still holds.
int rights_held(int seals, mode_t mode, int wanted);

// Gives up the rights of the region `region` at `fd` that `prot` leaves out: SET_PROT_MASK.
int lower_rights(int fd, const RegionState& region, unsigned long prot);

}  // namespace layer
}  // namespace platform
}  // namespace Zorvan
