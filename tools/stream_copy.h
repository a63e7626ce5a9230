// Copying large amounts of data between a region and stdin or stdout, a chunk at a time, with
// progress on stderr when it is a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <zorvan/ipc/SharedMemory.h>

namespace zorvan_shm {

// Bytes moved per step: what `write` holds of its input at a time.
constexpr size_t kChunkBytes = 1 << 20;
// Copies larger than this show their progress (when stderr is a terminal and -q was not given).
constexpr std::uint64_t kProgressAboveBytes = 64ull << 20;

// Writes the `len` bytes at `offset` of `region` to `fd`. The region checks the range first
// (and logs why it refuses one). False, with one line on stderr, on failure.
bool copy_region_to(const Zorvan::IPC::SharedMemory& region, size_t offset, size_t len, int fd);

// Copies everything `fd` holds into `region` at `offset`, a chunk at a time as it arrives. An
// input whose size is known up front (a regular file) and does not fit is refused before any
// of it is read. Other input is refused as soon as more than fits has arrived: nothing is
// written when that is within the first chunk, else the line says how much was. False, with
// one line on stderr, on failure.
bool copy_into_region(Zorvan::IPC::SharedMemory& region, size_t offset, int fd);

}  // namespace zorvan_shm
