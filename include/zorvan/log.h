// The library's levelled diagnostics log.
//
// Every failure the library reports, and a few milestones of the descriptor server and
// client, are printed as one line on standard output:
//
//   [TAG L] <FILE:LINE::FUNC()> MESSAGE
//
// where L is one of D, I, W, E. No newline is added: messages carry their own "\n".
// Lines below the threshold (initially Info) are dropped. Callers may log the same way,
// most simply through ZORVAN_LOG.
#pragma once

#include <cstdint>

#include "zorvan/export.h"

namespace Zorvan {

enum ZorvanLogLevel : std::uint8_t {
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
};

// Prints one line if `level` is at or above the threshold. The message is formatted
// printf-style into a 1024-byte buffer; at most 1023 bytes of it are printed.
ZORVAN_EXPORT void zorvan_log(ZorvanLogLevel level, const char* tag, const char* file,
                              const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));

// Sets the threshold. Any byte value is taken as is; values above Error silence the
// library's own lines.
ZORVAN_EXPORT void set_zorvan_log_level(ZorvanLogLevel level);

// Returns a pointer into `path` at its base name: after the last '/', or, if there is no
// '/', after the last '\'. Nothing is copied.
ZORVAN_EXPORT const char* zorvan_get_src_name(const char* path);

}  // namespace Zorvan

// Logs one line with the calling file's base name, function and line filled in.
#define ZORVAN_LOG(level, tag, ...)                                                         \
    ::Zorvan::zorvan_log((level), (tag), ::Zorvan::zorvan_get_src_name(__FILE__), __func__, \
                         __LINE__, __VA_ARGS__)
