/*
 * Counts the sleepers on a shared futex word without waking them, by requeueing them onto the same
 * word, and polls that count for up to a minute.
 */
#include "futex_waiters.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "wait_until.h"

namespace zorvan_test {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(60);
constexpr auto kPollStep = std::chrono::milliseconds(1);

}  // namespace

int futex_waiters(const std::uint32_t* word) {
    for (;;) {
        // The requeue only goes ahead while the word holds the value just read.
        const std::uint32_t value = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        // No FUTEX_PRIVATE_FLAG, so sleepers in other processes that map the same page count too.
        // The pointer-sized slot carries the requeue limit, not a timeout.
        const long moved =
            syscall(SYS_futex, word, FUTEX_CMP_REQUEUE, 0,
                    reinterpret_cast<void*>(static_cast<long>(INT_MAX)), word, value);
        if (moved >= 0) {
            return static_cast<int>(moved);
        }
        // EAGAIN means the word changed between the load and the call, so the loop reads it again.
        if (errno != EAGAIN && errno != EINTR) {
            return -1;
        }
    }
}

bool wait_for_futex_waiters(const std::uint32_t* word, int count) {
    return wait_until([word, count] { return futex_waiters(word) == count; },
                      Polling{kWaitLimit, kPollStep});
}

}  // namespace zorvan_test
