/*
 * allow() opens a new window on its first call or once kWindow has passed, reporting the held-back
 * count, and past kBurst lines in one window it only counts.
 */
#include "log/log_limit.h"

namespace Zorvan {

constexpr std::chrono::milliseconds LogLimit::kWindow;
constexpr size_t LogLimit::kBurst;

bool LogLimit::allow(size_t* suppressed) {
    *suppressed = 0;
    const auto now = std::chrono::steady_clock::now();
    if (in_window_ == 0 || now - window_start_ >= kWindow) {
        window_start_ = now;
        in_window_ = 0;
        *suppressed = take_suppressed();
    }
    // With seven calls in one second, five pass and two are counted.
    if (in_window_ >= kBurst) {
        ++suppressed_;
        return false;
    }
    ++in_window_;
    return true;
}

size_t LogLimit::take_suppressed() {
    const size_t n = suppressed_;
    suppressed_ = 0;
    return n;
}

}  // namespace Zorvan
