// The abstract shared memory region and the record of one mapped region.
#pragma once

#include <cstddef>
#include <string>

#include "zorvan/export.h"

namespace Zorvan {
namespace IPC {

// What a region object has mapped. Only `is_valid` == true makes the other fields
// meaningful. The record never closes `shm_fd` nor unmaps `shm_ptr`: the object that
// carries it does.
class ZORVAN_EXPORT SharedMemoryInfo {
  public:
    SharedMemoryInfo();
    ~SharedMemoryInfo();

    // Sets shm_fd = -1, shm_size = 0, shm_ptr = nullptr, is_valid = false. Keeps shm_name;
    // closes and unmaps nothing.
    void reset_to_default();

    int shm_fd;
    std::string shm_name;
    size_t shm_size;
    void* shm_ptr;
    bool is_valid;
};

// A region of memory shared between processes. Objects come from the factories of a
// derived class and are deleted through this interface.
//
// Byte ranges are given as `len`, then `offset`; a range is accepted when
// offset < size and len <= size - offset. Refusals log one line and return -1.
class ZORVAN_EXPORT SharedMemory {
  public:
    SharedMemory();
    virtual ~SharedMemory();

    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // copy == true: copies `len` bytes at `offset` to the address stored in *buf.
    // copy == false: stores the address of the byte at `offset` in *buf (no copy); the
    // pointer stays valid while this object lives. When is_writable() is false the mapping
    // is read-only: writing through the pointer faults.
    virtual int get_bytes(char** buf, size_t len, size_t offset, bool copy) const = 0;

    // Copies `len` bytes from `src` into the region at `offset`. Refused when is_writable()
    // is false.
    virtual int set_bytes(const char* src, size_t len, size_t offset) = 0;

    // The object's own record (not a copy), valid while the object lives.
    const SharedMemoryInfo& get_shm_info() const { return shm_info; }

    // The mapping's first byte as recorded; valid while the object lives.
    void* get_shm_ptr() const { return shm_info.shm_ptr; }

    // True when this object's mapping may be written; false for a region mapped read-only.
    bool is_writable() const { return shm_writable; }

  protected:
    SharedMemoryInfo shm_info;
    bool shm_writable = true;
};

}  // namespace IPC
}  // namespace Zorvan
