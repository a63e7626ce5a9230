#include "zorvan/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Zorvan {
namespace {

// The threshold is constant-initialised: nothing runs at load time.
std::atomic<std::uint8_t> zorvan_log_level{Info};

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

}  // namespace

void zorvan_log(ZorvanLogLevel level, const char* tag, const char* file, const char* func, int line,
                const char* fmt, ...) {
    if (static_cast<std::uint8_t>(level) < zorvan_log_level.load(std::memory_order_relaxed)) {
        return;
    }
    // Callers log a failure and then return with errno set by the failing step: printing
    // must not change it.
    const int saved_errno = errno;
    char message[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    std::fprintf(stdout, "[%s %s] <%s:%d::%s()> %s", tag, log_level_letter(level), file, line, func,
                 message);
    errno = saved_errno;
}

void set_zorvan_log_level(ZorvanLogLevel level) {
    zorvan_log_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

const char* zorvan_get_src_name(const char* path) {
    const char* sep = std::strrchr(path, '/');
    if (sep == nullptr) {
        sep = std::strrchr(path, '\\');
    }
    return sep != nullptr ? sep + 1 : path;
}

}  // namespace Zorvan
