// The word calls of SharedMemory: atomic access to 32-bit words of the region, and waiting
// for a word to change through the kernel's shared futexes.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "log/internal_log.h"
#include "os/deadline.h"
#include "os/futex.h"
#include "zorvan/ipc/SharedMemory.h"

namespace Zorvan {
namespace IPC {
namespace {

constexpr char kTag[] = "SharedMemory";
constexpr size_t kWordSize = sizeof(uint32_t);

// The word at `offset` of the region `info` describes, or nullptr (errno EINVAL, one Error
// line naming `func`) when its 4 bytes are not all inside the region or it is misaligned. The
// mapping starts on a page, so an offset that is a multiple of 4 gives an aligned address.
uint32_t* word_at(const SharedMemoryInfo& info, size_t offset, const char* func) {
    if (info.shm_size < kWordSize || offset > info.shm_size - kWordSize) {
        errno = EINVAL;
        ZORVAN_LIB_LOG(Error, kTag, func,
                       "the input offset is invalid. shm-size(%zu) < offset(%zu) + 4 \n",
                       info.shm_size, offset);
        return nullptr;
    }
    if (offset % kWordSize != 0) {
        errno = EINVAL;
        ZORVAN_LIB_LOG(Error, kTag, func,
                       "the input offset is misaligned. offset(%zu) %% 4 != 0 \n", offset);
        return nullptr;
    }
    return reinterpret_cast<uint32_t*>(static_cast<char*>(info.shm_ptr) + offset);
}

}  // namespace

int SharedMemory::load_word(size_t offset, uint32_t* value) const {
    const uint32_t* word = word_at(shm_info, offset, __func__);
    if (word == nullptr) {
        return -1;
    }
    if (value == nullptr) {
        errno = EINVAL;
        ZORVAN_LIB_LOG(Error, kTag, __func__, "the input buffer is invalid. \n");
        return -1;
    }
    *value = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    return 0;
}

int SharedMemory::fetch_add_word(size_t offset, uint32_t delta, uint32_t* previous) {
    uint32_t* word = word_at(shm_info, offset, __func__);
    if (word == nullptr) {
        return -1;
    }
    if (!shm_writable) {
        errno = EACCES;
        ZORVAN_LIB_LOG(Error, kTag, __func__, "the region is not writable. \n");
        return -1;
    }
    const uint32_t before = __atomic_fetch_add(word, delta, __ATOMIC_ACQ_REL);
    if (previous != nullptr) {
        *previous = before;
    }
    return 0;
}

int SharedMemory::wait_word(size_t offset, uint32_t expected, int timeout_ms) const {
    const uint32_t* word = word_at(shm_info, offset, __func__);
    if (word == nullptr) {
        return -1;
    }
    if (timeout_ms < -1) {
        errno = EINVAL;
        ZORVAN_LIB_LOG(Error, kTag, __func__,
                       "the input timeout is invalid. timeout_ms(%d) < -1 \n", timeout_ms);
        return -1;
    }
    // The futex timeout is relative and measured on the monotonic clock: after a signal the
    // wait goes on for what is left until the deadline, not for the whole timeout again.
    const platform::Deadline deadline(timeout_ms);
    int64_t left = deadline.bounded() ? deadline.remaining_ns() : -1;
    for (;;) {
        if (platform::futex_wait(word, expected, left) == 0) {
            return 0;  // woken
        }
        switch (errno) {
            case EAGAIN:
                return 0;  // the word did not hold `expected`
            case ETIMEDOUT:
                return -1;
            case EINTR:
                if (deadline.bounded()) {
                    left = deadline.remaining_ns();
                }
                continue;
            default:
                ZORVAN_LIB_LOG(Error, kTag, __func__, "futex(FUTEX_WAIT) failed. error info %s\n",
                               strerror(errno));
                return -1;
        }
    }
}

int SharedMemory::wake_word(size_t offset, int count) const {
    const uint32_t* word = word_at(shm_info, offset, __func__);
    if (word == nullptr) {
        return -1;
    }
    if (count < 1) {
        errno = EINVAL;
        ZORVAN_LIB_LOG(Error, kTag, __func__, "the input count is invalid. count(%d) < 1 \n",
                       count);
        return -1;
    }
    const int woken = platform::futex_wake(word, count);
    if (woken < 0) {
        ZORVAN_LIB_LOG(Error, kTag, __func__, "futex(FUTEX_WAKE) failed. error info %s\n",
                       strerror(errno));
        return -1;
    }
    return woken;
}

}  // namespace IPC
}  // namespace Zorvan
