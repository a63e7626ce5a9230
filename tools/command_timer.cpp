#include "command_timer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>

#include "cli_io.h"
#include "output_text.h"

namespace zorvan_shm {
namespace {

// About 100 years: the clock's arithmetic holds it.
constexpr std::uint64_t kLongestLimitMs = 100ull * 365 * 24 * 3600 * 1000;

// Who prints the command's last line: nobody yet, the command itself, or the watchdog.
enum LastWord : int { kNobody, kCommand, kWatchdog };
std::atomic<int> last_word{kNobody};

}  // namespace

void claim_last_word() {
    int expected = kNobody;
    if (last_word.compare_exchange_strong(expected, kCommand) || expected == kCommand) {
        return;
    }
    // The watchdog is printing its line and ending the process.
    for (;;) {
        pause();
    }
}

CommandTimer::CommandTimer(std::optional<std::uint64_t> limit_ms)
    : limit_ms_(limit_ms),
      deadline_(limit_ms ? static_cast<std::int64_t>(std::min(*limit_ms, kLongestLimitMs)) : -1) {
    if (limit_ms_) {
        message_ = "timed out after " + seconds_text(*limit_ms_) + " s";
        watcher_ = std::thread([this] { watch(); });
    }
}

CommandTimer::~CommandTimer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (watcher_.joinable()) {
        watcher_.join();
    }
}

int CommandTimer::call_timeout_ms(std::optional<std::uint64_t> cap_ms) const {
    std::optional<std::uint64_t> left = cap_ms;
    if (limit_ms_) {
        // Rounded up, so that a call never ends before the limit it is given.
        const auto ms = static_cast<std::uint64_t>((deadline_.remaining_ns() + 999999) / 1000000);
        left = left ? std::min(*left, ms) : ms;
    }
    if (!left || *left > static_cast<std::uint64_t>(INT_MAX)) {
        return -1;
    }
    return static_cast<int>(std::max<std::uint64_t>(*left, 1));
}

bool CommandTimer::passed() const {
    return deadline_.passed();
}

void CommandTimer::set_message(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    message_ = message;
}

void CommandTimer::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_ && deadline_.remaining_ns() > 0) {
        stop_cv_.wait_for(lock, std::chrono::nanoseconds(deadline_.remaining_ns()));
    }
    if (stopping_) {
        return;
    }
    int expected = kNobody;
    if (!last_word.compare_exchange_strong(expected, kWatchdog)) {
        return;  // the command is printing why it failed, and ends by itself
    }
    const std::string line = stderr_line_start() + std::string("zorvan-shm: ") + message_ + "\n";
    (void)write_all(STDERR_FILENO, line.data(), line.size());
    _exit(1);
}

}  // namespace zorvan_shm
