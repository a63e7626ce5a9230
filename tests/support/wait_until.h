// Bounded polling for something that comes a moment after what a test, or a program it
// started, did. Free of GoogleTest, so that the helper programs the tests start use it too;
// settles() in test_support.h is the form for assertions.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

namespace zorvan_test {

// Counts that move a moment after the event a test waits on settle within this limit: it
// only keeps a broken build from hanging, and is generous for a loaded machine.
constexpr std::chrono::seconds kSettleLimit{30};
// The pause between two looks.
constexpr std::chrono::milliseconds kSettleStep{2};

// How a wait polls. Nothing is measured against the limit: it only turns a hang into a
// failure.
struct Polling {
    Polling() = default;
    Polling(std::chrono::milliseconds limit_, std::chrono::microseconds step_ = kSettleStep,
            std::function<void()> between_ = {})
        : limit(limit_), step(step_), between(std::move(between_)) {}

    std::chrono::milliseconds limit = kSettleLimit;
    std::chrono::microseconds step = kSettleStep;  // zero: only yield the processor
    // When set, called after every look that found the condition false, before the pause:
    // to keep prodding what is waited on (a signal sent again while a call should go on).
    std::function<void()> between;
};

// Asks `done` until it returns true, pausing `how.step` between looks. False when it still did
// not hold at the last look, once `how.limit` had passed.
bool wait_until(const std::function<bool()>& done, const Polling& how = {});

}  // namespace zorvan_test
