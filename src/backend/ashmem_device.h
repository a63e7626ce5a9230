// The ashmem driver's interface, on the real device or on a memfd-backed emulation.
//
// Where "/dev/ashmem" exists every call goes to the device unchanged. Elsewhere a region is
// a memfd named "dev/ashmem" (unnamed) or "dev/ashmem/<name>", so that its name travels
// with the descriptor to every process that holds it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace Zorvan {
namespace platform {

constexpr unsigned long kAshmemSetName = 0x41007701;
constexpr unsigned long kAshmemGetName = 0x81007702;
constexpr unsigned long kAshmemSetSize = 0x40087703;
constexpr unsigned long kAshmemGetSize = 0x7704;
constexpr unsigned long kAshmemSetProtMask = 0x40087705;
constexpr unsigned long kAshmemGetProtMask = 0x7706;

// Size of the name buffer of SET_NAME / GET_NAME, terminating zero included.
constexpr size_t kAshmemNameLen = 256;

// The longest name the emulation keeps (the memfd name limit less "dev/ashmem/"); the
// device keeps kAshmemNameLen - 1. Longer names are cut.
constexpr size_t kEmulatedNameMax = 238;

// True when the process sees a real "/dev/ashmem"; decided once per process.
bool ashmem_device_present();

// Opens a new, unnamed, unsized region (close-on-exec). -1 with errno on failure.
// In the emulation SET_NAME replaces the file at that descriptor number, so descriptors
// duplicated or passed on before the name was set keep the unnamed, unsized region.
int ashmem_open();

// Opens a new region called `name` of `size` bytes (close-on-exec): what ashmem_open,
// SET_NAME and SET_SIZE do in turn, in fewer calls where the emulation allows. -1 with errno
// on failure, and *failed_request says which step failed: 0 for the open, else the request.
int ashmem_create(const char* name, size_t size, unsigned long* failed_request);

// The driver requests. SET_NAME and GET_NAME take a pointer to a 256-byte name buffer,
// SET_SIZE takes the size by value, GET_SIZE takes 0 and returns the size. SET_PROT_MASK takes
// a combination of PROT_READ, PROT_WRITE and PROT_EXEC by value and GET_PROT_MASK takes 0 and
// returns the mask (see below). Returns a negative value with errno on failure: ENOTTY when
// `fd` is not a region, EBADF for a bad descriptor, EINVAL for SET_NAME / SET_SIZE once the
// region is mapped and for a SET_PROT_MASK that would raise the mask or is no combination of
// the three.
//
// The protection mask in the emulation, as on the driver: it starts as PROT_READ | PROT_WRITE
// | PROT_EXEC, can only lose rights, binds only mappings made afterwards (ashmem_mmap refuses
// the others with EPERM) and is the region's, so every holder reads the same mask and a
// lowering by any holder binds all of them. Where it is kept:
// - without PROT_WRITE the memfd is sealed with F_SEAL_FUTURE_WRITE (Linux 5.1): the kernel
//   itself then refuses every new writable shared mapping, mprotect() to writing, write(2) and
//   hole punching, to every holder and whatever it maps with. Sealing needs a descriptor open
//   for writing (EPERM otherwise); a kernel without the seal fails the request (EINVAL).
// - regions start with the exec bits in their mode (MFD_EXEC); without PROT_EXEC they are
//   cleared and sealed with F_SEAL_EXEC (Linux 6.3), which keeps every holder, root included,
//   from setting them again. Only the memfd's owner may clear them (EPERM otherwise), through a
//   descriptor open for writing; a kernel without the seal fails the request (EOPNOTSUPP) and
//   changes nothing. ashmem_mmap refuses PROT_EXEC once the bits are gone; the kernel itself
//   still lets any holder map a memfd executable. Where vm.memfd_noexec = 2 forbids executable
//   memfds, regions are made without the right.
// - the loss of PROT_READ is refused (EPERM): no kernel keeps a memfd's holder from reading it,
//   and a record of it anywhere a holder can write could be undone or forged by any holder.
// Lowering the mask does not fix the region's size: as on the driver, that comes with the
// first mapping.
int ashmem_ioctl(int fd, unsigned long request, unsigned long arg);

// The size of the region behind `fd` in *size: the file's whole 64-bit size in the emulation,
// GET_SIZE's int result on the device. -1 with errno on failure (as GET_SIZE; EOVERFLOW when
// the device's result cannot carry the size).
int ashmem_region_size(int fd, std::uint64_t* size);

// mmap of a region's descriptor. In the emulation a successful map fixes the region's size
// for every holder, as mapping does on the device; a mapping that would reach past the page
// holding the region's last byte is refused (EINVAL) and leaves the region as it was, and so is
// one that asks for a right outside the region's protection mask (EPERM).
void* ashmem_mmap(size_t len, int prot, int flags, int fd, off_t offset);

}  // namespace platform
}  // namespace Zorvan
