// The layout that the producer and the consumer agree on for their shared region.
//
// A region is only bytes: both programs must read them the same way. Here the first four
// bytes say how far the exchange has come, and two fixed slots hold text. The state is an
// atomic so that one process's writes to the text are visible to the other once it sees the
// new state (release on store, acquire on load) - the same rule as between two threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mailbox {

enum State : std::uint32_t {
    kEmpty = 0,
    kMessagePosted = 1,  // the producer wrote `message`
    kReplyPosted = 2,    // the consumer read it and wrote `reply`
};

constexpr std::size_t kStateOffset = 0;
constexpr std::size_t kMessageOffset = 64;
constexpr std::size_t kReplyOffset = 1024;
constexpr std::size_t kTextMax = 960;  // bytes per slot, terminating zero included
constexpr std::size_t kRegionSize = 2048;

// Lock-free atomics work across processes because they are plain instructions on the shared
// bytes; a type that needs a hidden lock would not.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "the state word must be lock-free to be shared between processes");

// The state word inside a mapped region.
inline std::atomic<std::uint32_t>* state_of(void* region_start) {
    return reinterpret_cast<std::atomic<std::uint32_t>*>(static_cast<char*>(region_start) +
                                                         kStateOffset);
}

}  // namespace mailbox
