// Waiting a little on the CPU before sleeping: the other side of a busy channel is usually a few
// hundred nanoseconds from what we wait for, far less than a sleep and a wake-up cost.
#pragma once

#include <chrono>

namespace Zorvan {
namespace IPC {
namespace channel {

// How long a side spins before it sleeps.
constexpr std::chrono::microseconds kSpinFor{20};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

// Polls `ready` for up to kSpinFor (the clock read every 64 looks, without a system call).
// True as soon as it holds.
template <typename Ready>
bool spin_until(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    for (unsigned i = 1;; ++i) {
        if (ready()) {
            return true;
        }
        relax();
        if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
}

}  // namespace channel
}  // namespace IPC
}  // namespace Zorvan
