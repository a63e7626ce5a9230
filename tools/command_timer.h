// The time limit of a client command (--timeout): it bounds the whole command, the attach, the
// wait and the copying of data alike.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "os/deadline.h"

namespace zorvan_shm {

// Watches the command's time limit from a thread of its own. When the limit passes before the
// command has ended or printed why it failed, the thread prints the message set last (one
// line on stderr) and ends the process with exit status 1, whatever the command was blocked
// in: a server that never answers, a pipe nobody reads, an input that never ends.
class CommandTimer {
  public:
    // No limit when `limit_ms` is nullopt. Limits beyond about a century are cut to one.
    explicit CommandTimer(std::optional<std::uint64_t> limit_ms);
    ~CommandTimer();  // stops watching
    CommandTimer(const CommandTimer&) = delete;
    CommandTimer& operator=(const CommandTimer&) = delete;

    bool bounded() const { return limit_ms_.has_value(); }
    // The limit as given, for messages; 0 when there is none.
    std::uint64_t limit_ms() const { return limit_ms_.value_or(0); }
    // A timeout for a library call that must end by the limit, or by `cap_ms` from now when
    // that comes first: milliseconds, at least 1; -1 for no limit, or for one longer than an
    // int holds (the watchdog ends the call then).
    int call_timeout_ms(std::optional<std::uint64_t> cap_ms = std::nullopt) const;
    // True once the limit has passed.
    bool passed() const;

    // The line (without "zorvan-shm: ") printed if the limit passes from now on; until it is
    // first set, "timed out after T s".
    void set_message(const std::string& message);

  private:
    void watch();

    std::optional<std::uint64_t> limit_ms_;
    Zorvan::platform::Deadline deadline_;  // unbounded without a limit
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;      // guarded by mutex_
    std::string message_;        // guarded by mutex_
    std::thread watcher_;
};

// Called by the command before it prints the reason it failed: from then on the watchdog
// stays silent. When the watchdog has already begun to end the process, this never returns.
void claim_last_word();

}  // namespace zorvan_shm
