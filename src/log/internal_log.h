// The one way the library writes a log line. The file field is the base name of the file that
// holds the call; `func` is the name the line is filed under (usually the public call).
#pragma once

#include <atomic>
#include <cstdint>

#include "zorvan/log.h"

namespace Zorvan {
namespace logging {

// The threshold that set_zorvan_log_level() sets.
extern std::atomic<std::uint8_t> threshold;

inline bool passes(ZorvanLogLevel level) {
    return static_cast<std::uint8_t>(level) >= threshold.load(std::memory_order_relaxed);
}

}  // namespace logging
}  // namespace Zorvan

// The arguments are evaluated only for a line that passes the threshold, so that a quiet
// library formats nothing on its hot paths.
#define ZORVAN_LIB_LOG(level, tag, func, ...)                                                 \
    do {                                                                                      \
        if (::Zorvan::logging::passes(level)) {                                               \
            ::Zorvan::zorvan_log((level), (tag), ::Zorvan::zorvan_get_src_name(__FILE__),     \
                                 (func), __LINE__, __VA_ARGS__);                              \
        }                                                                                     \
    } while (0)
