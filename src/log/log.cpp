#include "zorvan/log.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/errno_saver.h"

namespace Zorvan {
namespace logging {

// The threshold is constant-initialised: nothing runs at load time.
std::atomic<std::uint8_t> threshold{Info};

}  // namespace logging

namespace {

using logging::threshold;

constexpr char kLineFormat[] = "[%s %s] <%s:%d::%s()> %s";

// The sink and its context are changed, and the sink called, only under sink_mutex: a call
// always pairs a sink with its own context, calls never overlap, and a setter that has taken
// the mutex knows no call of the former sink is running. All of it is constant-initialised.
//
// Safe across fork(): a child forked while another thread held the mutex (in the sink, or
// setting one) would find it held for ever, so the child takes a fresh one (at-fork handler,
// registered with the first sink). The pair is written to the slot not in use and published
// by one index store, so whatever the other thread was doing at the fork, the child sees a
// whole pair.
pthread_mutex_t sink_mutex = PTHREAD_MUTEX_INITIALIZER;
struct SinkPair {
    ZorvanLogSink function;
    void* context;
};
SinkPair sink_slots[2] = {{nullptr, nullptr}, {nullptr, nullptr}};  // guarded by sink_mutex
std::atomic<int> sink_slot{0};                                       // written under sink_mutex
// Whether a sink is set, read without the mutex so that lines go to stdout without taking it.
std::atomic<bool> sink_set{false};
// True on a thread while it runs the sink, and so holds sink_mutex.
thread_local bool in_sink = false;

class SinkLock {
  public:
    SinkLock() { pthread_mutex_lock(&sink_mutex); }
    ~SinkLock() { pthread_mutex_unlock(&sink_mutex); }
    SinkLock(const SinkLock&) = delete;
    SinkLock& operator=(const SinkLock&) = delete;
};

// In the child of a fork: the thread that forked is the only one left. If it was running the
// sink, it holds the mutex and releases it on its way out; any other holder is gone.
void renew_sink_lock_in_child() {
    if (!in_sink) {
        pthread_mutex_init(&sink_mutex, nullptr);
    }
}

void register_fork_handler() {
    static const bool registered =
        pthread_atfork(nullptr, nullptr, &renew_sink_lock_in_child) == 0;
    (void)registered;
}

class InSinkScope {
  public:
    InSinkScope() { in_sink = true; }
    ~InSinkScope() { in_sink = false; }
    InSinkScope(const InSinkScope&) = delete;
    InSinkScope& operator=(const InSinkScope&) = delete;
};

void store_sink(ZorvanLogSink sink, void* context) {
    const int next = 1 - sink_slot.load(std::memory_order_relaxed);
    sink_slots[next] = SinkPair{sink, context};
    sink_slot.store(next, std::memory_order_release);
    sink_set.store(sink != nullptr);
}

const char* log_level_letter(ZorvanLogLevel level) {
    switch (level) {
        case Debug:
            return "D";
        case Info:
            return "I";
        case Warning:
            return "W";
        default:
            return "E";
    }
}

// Hands the line to the sink, if one is still set; false when none is.
__attribute__((noinline)) bool send_to_sink(ZorvanLogLevel level, const char* tag, const char* file,
                                            const char* func, int line, const char* message) {
    // The line is built before the mutex is taken. It fits this buffer unless the tag, file and
    // function names together are very long; then it is built on the heap, or cut if that fails.
    char buffer[2048];
    const char* text = buffer;
    std::unique_ptr<char, decltype(&std::free)> heap(nullptr, &std::free);
    const char* letter = log_level_letter(level);
    const int length =
        std::snprintf(buffer, sizeof(buffer), kLineFormat, tag, letter, file, line, func, message);
    if (length >= static_cast<int>(sizeof(buffer))) {
        const size_t size = static_cast<size_t>(length) + 1;
        heap.reset(static_cast<char*>(std::malloc(size)));
        if (heap != nullptr) {
            std::snprintf(heap.get(), size, kLineFormat, tag, letter, file, line, func, message);
            text = heap.get();
        }
    }
    SinkLock lock;
    const SinkPair sink = sink_slots[sink_slot.load(std::memory_order_acquire)];
    if (sink.function == nullptr) {
        return false;
    }
    InSinkScope scope;
    sink.function(level, tag, text, sink.context);
    return true;
}

}  // namespace

void zorvan_log(ZorvanLogLevel level, const char* tag, const char* file, const char* func, int line,
                const char* fmt, ...) {
    if (static_cast<std::uint8_t>(level) < threshold.load(std::memory_order_relaxed)) {
        return;
    }
    // Callers log a failure and then return with errno set by the failing step: printing
    // must not change it.
    const platform::ErrnoSaver keep;
    char message[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    // A line logged by the sink itself goes to stdout: the sink is not called inside itself.
    if (sink_set.load() && !in_sink && send_to_sink(level, tag, file, func, line, message)) {
        return;
    }
    std::fprintf(stdout, kLineFormat, tag, log_level_letter(level), file, line, func, message);
}

void set_zorvan_log_sink(ZorvanLogSink sink, void* context) {
    register_fork_handler();
    if (in_sink) {
        // Called from the sink: this thread already holds the mutex.
        store_sink(sink, context);
        return;
    }
    SinkLock lock;
    store_sink(sink, context);
}

void set_zorvan_log_level(ZorvanLogLevel level) {
    threshold.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

const char* zorvan_get_src_name(const char* path) {
    const char* sep = std::strrchr(path, '/');
    if (sep == nullptr) {
        sep = std::strrchr(path, '\\');
    }
    return sep != nullptr ? sep + 1 : path;
}

}  // namespace Zorvan
