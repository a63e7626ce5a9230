// The one way the library writes a log line. The file field is the base name of the file that
// holds the call; `func` is the name the line is filed under (usually the public call).
#pragma once

#include "zorvan/log.h"

#define ZORVAN_LIB_LOG(level, tag, func, ...)                                             \
    ::Zorvan::zorvan_log((level), (tag), ::Zorvan::zorvan_get_src_name(__FILE__), (func), \
                         __LINE__, __VA_ARGS__)
