// A stand-in for the NDK's <android/log.h>: what the logcat sink of docs/log-format.md uses,
// so that it compiles on Linux. Nothing is linked against it.
#pragma once

enum android_LogPriority {
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_INFO = 4,
    ANDROID_LOG_WARN = 5,
    ANDROID_LOG_ERROR = 6,
};

extern "C" int __android_log_write(int prio, const char* tag, const char* text);
