/*
 * Finds the Android API level of the device once per process. Test builds read the level through a
 * reader function that is set at run time. Android builds ask the system instead. When neither
 * gives a positive level, the build's target level is used, or kDefaultApiLevel where there is
 * none.
 */
#include "android_level.h"

#if defined(ZORVAN_TEST_DEVICE_API_LEVEL)
#include <atomic>
#elif defined(__ANDROID__)
#include <android/api-level.h>
#if __ANDROID_API__ < 29
#include <sys/system_properties.h>

#include <cstdlib>
#endif
#endif

namespace Zorvan {
namespace platform {
namespace {

#if defined(ZORVAN_TEST_DEVICE_API_LEVEL) || defined(__ANDROID__)

#if defined(ZORVAN_TEST_DEVICE_API_LEVEL)
// Atomic so the test setter and the first read may run on different threads. While it is null, the
// device reads as having no level.
std::atomic<int (*)()> test_reader{nullptr};
#endif

// The device's level as the system reports it; 0 or less when it cannot be read.
int read_device_api_level() {
#if defined(ZORVAN_TEST_DEVICE_API_LEVEL)
    int (*const reader)() = test_reader.load();
    return reader != nullptr ? reader() : -1;
#elif __ANDROID_API__ >= 29
    return android_get_device_api_level();
#else
    char value[PROP_VALUE_MAX] = {};
    if (__system_property_get("ro.build.version.sdk", value) < 1) {
        return -1;
    }
    // atoi gives 0 for text that is not a number, which the caller treats as unreadable.
    return std::atoi(value);
#endif
}

int device_api_level_or_lowest() {
    const int level = read_device_api_level();
    if (level > 0) {
        return level;
    }
#if defined(__ANDROID_API__)
    return __ANDROID_API__;
#else
    // A test build off Android has no target level, so it falls back to the default.
    return kDefaultApiLevel;
#endif
}

#endif

}  // namespace

int runtime_api_level() {
#if defined(ZORVAN_TEST_DEVICE_API_LEVEL) || defined(__ANDROID__)
    // The static is initialized once under the language's thread-safe rule, so later calls keep
    // this value.
    static const int level = device_api_level_or_lowest();
    return level;
#else
    return kDefaultApiLevel;
#endif
}

}  // namespace platform
}  // namespace Zorvan

#if defined(ZORVAN_TEST_DEVICE_API_LEVEL)
void zorvan_test_set_device_api_level_reader(int (*reader)()) {
    Zorvan::platform::test_reader.store(reader);
}
#endif
