// The Android API level that decides how regions are created and attached, when the build
// does not fix one (ZORVAN_ANDROID_API_LEVEL).
#pragma once

namespace Zorvan {
namespace platform {

// The level assumed on other systems, and on Android when the device's cannot be read.
constexpr int kDefaultApiLevel = 21;

// In builds for Android, the API level of the device the process runs on, read on the first
// call and kept for the life of the process: android_get_device_api_level() where the build's
// target has it (API 29 and later), else the system property "ro.build.version.sdk". If that
// gives no positive level, the build's target level (__ANDROID_API__), the lowest the device
// can have. Elsewhere kDefaultApiLevel. Thread-safe.
int runtime_api_level();

}  // namespace platform
}  // namespace Zorvan

#if defined(ZORVAN_TEST_DEVICE_API_LEVEL)
// Test builds only: runtime_api_level() then behaves as on Android, but takes the device's
// level from `reader` instead of the system. Set it before the level is first read.
extern "C" __attribute__((visibility("default"))) void zorvan_test_set_device_api_level_reader(
    int (*reader)());
#endif
