// The abstract shared memory region and the record of one mapped region.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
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

    // The object's own record (not a copy), valid while the object lives. An object attached
    // to a region learns the region's name the first time it is asked (once, whichever thread
    // asks first; the others wait for it); errno is kept.
    const SharedMemoryInfo& get_shm_info() const {
        if (!shm_name_known.load(std::memory_order_acquire)) {
            learn_name();
        }
        return shm_info;
    }

    // The mapping's first byte as recorded; valid while the object lives.
    void* get_shm_ptr() const { return shm_info.shm_ptr; }

    // The region's size in bytes as recorded (0 on an invalid object). Unlike get_shm_info(),
    // never looks up an attached region's name.
    size_t get_shm_size() const { return shm_info.shm_size; }

    // True when this object's mapping may be written; false for a region mapped read-only.
    bool is_writable() const { return shm_writable; }

    // Words: waiting in one process until another changes a word of the region.
    //
    // A word is the 32-bit unsigned integer at `offset`, which must be a multiple of 4 with
    // all 4 bytes inside the region (offset <= size - 4). Any other offset is refused: -1,
    // errno EINVAL and one Error line (tag "SharedMemory"), as are the other bad arguments
    // named below. The calls work on every object, created or attached, and between
    // processes: the kernel finds waiters by the region and the offset, not by the address.
    // A read-only object may load, wait and wake; only fetch_add_word() needs to write.
    //
    // The pattern, with a sequence word at offset `seq`:
    //   writer: set_bytes(data); fetch_add_word(seq, 1); wake_word(seq);
    //   reader: load_word(seq, &seen); get_bytes(data); wait_word(seq, seen, timeout_ms);
    //           then load_word() again: a changed word means new data.
    // The release in fetch_add_word() and the acquire in load_word() make the data written
    // before the add visible to a reader that loads the new value.

    // Stores the word's value in *value with an acquire load. 0; -1 (EINVAL) for a bad offset
    // or a null `value`.
    int load_word(size_t offset, uint32_t* value) const;

    // Adds `delta` to the word atomically (acquire-release; wraps modulo 2^32) and stores the
    // value it held before in *previous unless `previous` is null. 0; -1 with EINVAL for a bad
    // offset, or EACCES when is_writable() is false (the word is left alone).
    int fetch_add_word(size_t offset, uint32_t delta, uint32_t* previous = nullptr);

    // Blocks while the word holds `expected`: returns 0 when woken by wake_word() or when the
    // word does not hold `expected` (at once if it already did not). -1 with ETIMEDOUT when
    // `timeout_ms` milliseconds passed first (-1: no limit; 0: do not block), or EINVAL for a
    // bad offset or a timeout below -1. A timeout is an answer, not a failure: it is not
    // logged. Signals do not end the wait: after a handler runs it goes on for the time left.
    //
    // A return of 0 does not say the word changed (a wake-up may come without a change, or
    // spuriously), and orders no memory: load the word with load_word() and compare. A waiter
    // that is running a signal handler when wake_word() is called misses that wake-up unless
    // the word changed, so always change the word before waking.
    int wait_word(size_t offset, uint32_t expected, int timeout_ms) const;

    // Wakes up to `count` (at least 1) threads waiting on the word, in any process. Returns
    // how many were woken; -1 (EINVAL) for a bad offset or count.
    int wake_word(size_t offset, int count = INT_MAX) const;

  protected:
    // Fills shm_info.shm_name for an object that left shm_name_known false; called once.
    virtual void read_name() const {}

    SharedMemoryInfo shm_info;
    bool shm_writable = true;
    // How many bytes from the start may be written: the size, or 0 on a read-only object.
    size_t shm_writable_size = 0;
    // False until shm_info.shm_name holds the region's name.
    mutable std::atomic<bool> shm_name_known{true};

  private:
    void learn_name() const;
    mutable std::once_flag shm_name_once;
};

}  // namespace IPC
}  // namespace Zorvan
