// The library's levelled diagnostics log.
//
// Every failure the library reports, and a few milestones of the descriptor server and
// client, are printed as one line on standard output, or handed to the sink set with
// set_zorvan_log_sink:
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

// Prints one line if `level` is at or above the threshold, or hands it to the sink if one is
// set. The message is formatted printf-style into a 1024-byte buffer; at most 1023 bytes of it
// are printed. errno is left as it was.
ZORVAN_EXPORT void zorvan_log(ZorvanLogLevel level, const char* tag, const char* file,
                              const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));

// Sets the threshold. Any byte value is taken as is; values above Error silence the
// library's own lines.
ZORVAN_EXPORT void set_zorvan_log_level(ZorvanLogLevel level);

// Receives each line that passes the threshold instead of standard output: `level` as given to
// zorvan_log (any byte value), its `tag`, the whole `line` as it would have been printed
// (zero-terminated, with the message's own newline if it has one), and the `context` given to
// set_zorvan_log_sink with this sink. The strings are valid during the call only.
using ZorvanLogSink = void (*)(ZorvanLogLevel level, const char* tag, const char* line,
                               void* context);

// Sends the lines that pass the threshold to `sink`, called with `context`; nullptr sends them
// to standard output again, the initial state. Safe from any thread, also while others log.
//
// Calls of the sink never overlap: lines logged by several threads at once reach it one after
// another, so the sink itself need not be thread-safe. Each call gets the context that was set
// with that sink. Once set_zorvan_log_sink has returned, no thread is in the former sink and
// none will call it again, so its context may be released; called from inside the sink, it
// returns at once and only the call that is running finishes in the former sink.
//
// A line that the sink itself logs (on its own thread) goes to standard output. The sink must
// not throw, and must not wait for a thread that is logging.
ZORVAN_EXPORT void set_zorvan_log_sink(ZorvanLogSink sink, void* context);

// Returns a pointer into `path` at its base name: after the last '/', or, if there is no
// '/', after the last '\'. Nothing is copied.
ZORVAN_EXPORT const char* zorvan_get_src_name(const char* path);

}  // namespace Zorvan

// Logs one line with the calling file's base name, function and line filled in.
#define ZORVAN_LOG(level, tag, ...)                                                         \
    ::Zorvan::zorvan_log((level), (tag), ::Zorvan::zorvan_get_src_name(__FILE__), __func__, \
                         __LINE__, __VA_ARGS__)
