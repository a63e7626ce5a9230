// Where the library's log lines go in zorvan-shm: to stderr, through the library's log sink,
// never to stdout, which carries only a command's result.
#pragma once

#include <optional>

#include <zorvan/log.h>

#include "cli_args.h"

namespace zorvan_shm {

// The threshold the options ask for: -v Info, -q none (above Error), --log-level LEVEL that
// level, and Warning without any of them. Throws UsageError when more than one is given.
Zorvan::ZorvanLogLevel log_threshold(const ParsedArgs& args);

// True when -q was given: nothing but results and the reason of a failure is printed.
bool quiet();

// Sends every library line to stderr from now on.
void route_library_log_to_stderr();

// While an object lives, library lines are held back instead of printed: a step that fails
// with a reason the tool states in one line of its own drops them (discard()); otherwise they
// are printed when the object goes (or at release()). At Info or below nothing is held: who
// asked for the library's lines sees them as they come.
class HeldLibraryLines {
  public:
    HeldLibraryLines();
    ~HeldLibraryLines();
    HeldLibraryLines(const HeldLibraryLines&) = delete;
    HeldLibraryLines& operator=(const HeldLibraryLines&) = delete;

    // Prints the lines held so far and stops holding. errno is kept.
    void release();
    // Forgets the lines held so far and stops holding. errno is kept.
    void discard();

  private:
    bool holding_ = false;
};

// Makes the library call `step` (which returns a negative value, errno set, when it fails)
// with the library's lines held: a failure's lines are dropped, for the caller states the
// reason in one line of its own; a success's are printed. Returns what `step` returned, with
// errno as the call left it.
template <typename Step>
auto lines_only_on_success(Step&& step) -> decltype(step()) {
    HeldLibraryLines held;
    const auto result = step();
    if (result < 0) {
        held.discard();
    }
    return result;
}

}  // namespace zorvan_shm
