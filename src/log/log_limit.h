// Bounding a line that a peer can make us repeat: a few a second, then a count of the rest.
#pragma once

#include <chrono>
#include <cstddef>

namespace Zorvan {

// Decides, for one kind of line written by one thread, which occurrences are written. Within a
// window of kWindow at most kBurst lines go out; the others are counted. Not thread-safe: one
// limiter per writing thread and kind of line.
class LogLimit {
  public:
    static constexpr std::chrono::milliseconds kWindow{1000};
    static constexpr size_t kBurst = 5;

    // True when this occurrence is to be written. When it opens a new window after lines were
    // held back, *suppressed is set to their number (the caller writes one line saying so
    // first) and the count starts again; otherwise *suppressed is set to 0.
    bool allow(size_t* suppressed);

    // Lines held back and not yet reported; the count starts again.
    size_t take_suppressed();

  private:
    std::chrono::steady_clock::time_point window_start_{};
    size_t in_window_ = 0;
    size_t suppressed_ = 0;
};

}  // namespace Zorvan
