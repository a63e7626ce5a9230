// Helpers of the reliability tests: the region pattern both sides check, the client helper
// program, and a capture of stdout that can be read while the library keeps writing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace zorvan_rel {

// Iteration counts are divided by this under the sanitizers and valgrind.
#ifdef ZORVAN_RELIABILITY_SCALE
constexpr int kScale = ZORVAN_RELIABILITY_SCALE;
#else
constexpr int kScale = 1;
#endif

// Regions served in these tests start with one 64-byte slot per client, then a pattern.
constexpr size_t kSlotBytes = 64;
constexpr size_t kPatternStart = 4096;

inline unsigned char pattern_byte(size_t i) {
    return static_cast<unsigned char>(i * 131 + 17);
}
// Clears the slots and writes the pattern from kPatternStart on.
inline void fill_pattern(void* region, size_t size) {
    auto* bytes = static_cast<unsigned char*>(region);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = i < kPatternStart ? 0 : pattern_byte(i);
    }
}
// The first offset at or after kPatternStart whose byte differs, or `size` if none.
inline size_t first_pattern_mismatch(const void* region, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(region);
    for (size_t i = kPatternStart; i < size; ++i) {
        if (bytes[i] != pattern_byte(i)) {
            return i;
        }
    }
    return size;
}

// Starts the client helper program with these arguments; -1 if it cannot be started. The
// child inherits stdout; with `stdin_fd` >= 0 that descriptor becomes its stdin. Collect it
// with zorvan_test::wait_child().
pid_t spawn_client(const std::vector<std::string>& args, int stdin_fd = -1);

// The descriptors of a process serving one region at a path: `before_start`, the listening
// socket and the directory that holds the socket file, once the sockets of the clients served
// so far are closed. Fails the test, saying what it saw, when they do not settle to that.
std::set<int> serving_fds(const std::set<int>& before_start);

// Points stdout at a memory file for its lifetime; text() reads what was written so far
// while the library goes on writing from other threads.
class LiveStdout {
  public:
    LiveStdout();
    ~LiveStdout();
    LiveStdout(const LiveStdout&) = delete;
    LiveStdout& operator=(const LiveStdout&) = delete;
    std::string text() const;
    // Polls text() until it holds `needle`; false after `guard_seconds` (a hang guard).
    bool wait_for(const std::string& needle, int guard_seconds) const;

  private:
    int saved_ = -1;
    int file_ = -1;
};

// Lines of `text` that hold `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle);

}  // namespace zorvan_rel
