/*
 * Polls a condition against a steady-clock deadline, prodding and then sleeping or yielding
 * between looks.
 */
#include "wait_until.h"

#include <thread>

namespace zorvan_test {

bool wait_until(const std::function<bool()>& done, const Polling& how) {
    const auto deadline = std::chrono::steady_clock::now() + how.limit;
    // done() is asked at least once, even with a zero limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        if (how.between) {
            how.between();
        }
        if (how.step.count() == 0) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(how.step);
        }
    }
    return true;
}

}  // namespace zorvan_test
