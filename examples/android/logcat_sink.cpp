// An Android app's sink for the library's log: every line goes to the logcat. The library
// does not link liblog; the app does (-llog, or `log` in target_link_libraries). Call
// install_logcat_sink() early, e.g. from JNI_OnLoad.
#include <android/log.h>
#include <zorvan/log.h>

void install_logcat_sink();

static void to_logcat(Zorvan::ZorvanLogLevel level, const char* tag, const char* line, void*) {
    const int priority = level == Zorvan::Debug     ? ANDROID_LOG_DEBUG
                         : level == Zorvan::Info    ? ANDROID_LOG_INFO
                         : level == Zorvan::Warning ? ANDROID_LOG_WARN
                                                    : ANDROID_LOG_ERROR;
    __android_log_write(priority, tag, line);
}

void install_logcat_sink() {
    Zorvan::set_zorvan_log_sink(to_logcat, nullptr);
}
