#include "cli_log.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "cli_io.h"
#include "os/errno_saver.h"

namespace zorvan_shm {
namespace {

// Held lines beyond this are dropped: a step that logs without end cannot fill the memory.
constexpr size_t kMaxHeldBytes = 64 * 1024;

// The sink's state. The library never overlaps sink calls, but the main thread starts and
// ends holding while the server thread may log.
struct SinkState {
    std::mutex mutex;
    bool holding = false;
    std::string held;
};

SinkState& sink_state() {
    static SinkState state;
    return state;
}

// The threshold set, remembered: nothing is held when Info lines were asked for.
Zorvan::ZorvanLogLevel& threshold() {
    static Zorvan::ZorvanLogLevel level = Zorvan::Warning;
    return level;
}

void print_line(const char* line) {
    const Zorvan::platform::ErrnoSaver saved;
    // Nothing better to do when stderr cannot take it.
    (void)write_all(STDERR_FILENO, line, std::strlen(line));
}

void to_stderr(Zorvan::ZorvanLogLevel, const char*, const char* line, void* context) {
    auto* state = static_cast<SinkState*>(context);
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->holding) {
        const size_t len = std::strlen(line);
        if (state->held.size() + len <= kMaxHeldBytes) {
            state->held.append(line, len);
        }
        return;
    }
    print_line(line);
}

void stop_holding(bool print) {
    const Zorvan::platform::ErrnoSaver saved;
    SinkState& state = sink_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (print) {
        print_line(state.held.c_str());
    }
    state.held.clear();
    state.holding = false;
}

}  // namespace

Zorvan::ZorvanLogLevel log_threshold(const ParsedArgs& args) {
    const int given = static_cast<int>(args.has("v")) + static_cast<int>(args.has("q")) +
                      static_cast<int>(args.has("log-level"));
    if (given > 1) {
        throw UsageError("-v, -q and --log-level exclude each other");
    }
    if (args.has("v")) {
        return threshold() = Zorvan::Info;
    }
    if (args.has("q")) {
        // Any value above Error silences the library.
        return threshold() = static_cast<Zorvan::ZorvanLogLevel>(Zorvan::Error + 1);
    }
    if (const auto level = args.get("log-level")) {
        return threshold() = *parse_log_level(*level);
    }
    return threshold() = Zorvan::Warning;
}

bool quiet() {
    return threshold() > Zorvan::Error;
}

void route_library_log_to_stderr() {
    Zorvan::set_zorvan_log_sink(to_stderr, &sink_state());
}

HeldLibraryLines::HeldLibraryLines() {
    if (threshold() <= Zorvan::Info) {
        return;
    }
    SinkState& state = sink_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.holding = true;
    holding_ = true;
}

HeldLibraryLines::~HeldLibraryLines() {
    release();
}

void HeldLibraryLines::release() {
    if (holding_) {
        holding_ = false;
        stop_holding(true);
    }
}

void HeldLibraryLines::discard() {
    if (holding_) {
        holding_ = false;
        stop_holding(false);
    }
}

}  // namespace zorvan_shm
