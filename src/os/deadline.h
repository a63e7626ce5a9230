// A point in time that a wait must not pass.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>

namespace Zorvan {
namespace platform {

// None for timeout_ms < 0: bounded() is then false and remaining_ms() means nothing.
class Deadline {
  public:
    // A timeout of 0 has passed already: no clock is read for it, then or later.
    explicit Deadline(std::int64_t timeout_ms)
        : bounded_(timeout_ms >= 0),
          now_only_(timeout_ms == 0),
          end_(now_only_ ? std::chrono::steady_clock::time_point{}
                         : std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(timeout_ms >= 0 ? timeout_ms : 0)) {}
    bool bounded() const { return bounded_; }
    // Milliseconds left, rounded up (at most INT_MAX); 0 once passed.
    int remaining_ms() const {
        if (now_only_) {
            return 0;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    }
    // Nanoseconds left; 0 once passed.
    long long remaining_ns() const {
        if (now_only_) {
            return 0;
        }
        const auto left = end_ - std::chrono::steady_clock::now();
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        return ns > 0 ? ns : 0;
    }
    bool passed() const {
        return now_only_ || (bounded_ && std::chrono::steady_clock::now() >= end_);
    }

  private:
    bool bounded_;
    bool now_only_;
    std::chrono::steady_clock::time_point end_;
};

}  // namespace platform
}  // namespace Zorvan
