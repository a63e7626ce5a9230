// The library built at platform API level 26 with no libandroid.so it can load: the load
// failure is logged once per constructor kind, the missing function on every call.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backend/ashmem_device.h"
#include "driver_probe.h"
#include "standin_probe.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;
using zorvan_test::is_log_line;
using zorvan_test::split_lines;
using zorvan_test::StdoutCapture;
namespace platform = Zorvan::platform;

// Messages that the failing paths log. Each ends in its newline, because a logged line carries the
// message as given.
const std::string kUnableToLoad = "unable to load library libandroid.so\n";
const std::string kNoCreate = "fail to locate ASharedMemory_create() from loading libandroid.so\n";
const std::string kNoGetSize =
    "fail to locate ASharedMemory_getSize() from loading libandroid.so\n";
// An attach maps the size it read. With no size function that size is 0, and a 0-byte mmap fails
// with EINVAL, whose text ends this line.
const std::string kMmapZero = "mmap failed. error info Invalid argument\n";

// tag_and_func is passed both as the tag and as the function name, since each line these tests
// expect comes from a function whose name matches its tag.
struct Expected {
    const char* tag_and_func;
    std::string message;
};

// The counts are compared first with ASSERT, so the loop never indexes past either vector. Every
// line must then be an error-level line with the given tag, function and message.
void expect_lines(const std::vector<std::string>& lines, const std::vector<Expected>& expected) {
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(is_log_line(lines[i], expected[i].tag_and_func, 'E', expected[i].tag_and_func,
                                expected[i].message))
            << "line " << i << ": " << lines[i];
    }
}

class NoPlatformLibraryTest : public zorvan_test::FdLeakTest {
  protected:
    void SetUp() override {
        FdLeakTest::SetUp();
        const char* search = std::getenv("LD_LIBRARY_PATH");
        ASSERT_TRUE(search == nullptr ||
                    std::string(search).find(ZORVAN_TEST_STANDIN_DIR) == std::string::npos)
            << "LD_LIBRARY_PATH reaches the stand-in libandroid.so";
    }

    // An unmapped region of `size` bytes made with the ashmem layer.
    int make_region(size_t size) {
        // The region is made with the ashmem layer before any capture starts, so each test's
        // captured lines come from AndroidAshmem alone.
        const int fd = platform::ashmem_open();
        EXPECT_GE(fd, 0);
        EXPECT_EQ(platform::ashmem_ioctl(fd, platform::kAshmemSetName,
                                         reinterpret_cast<unsigned long>("unattached")),
                  0);
        // Name and size are set but nothing is mapped, so later attaches start from a region of
        // known size.
        EXPECT_EQ(platform::ashmem_ioctl(fd, platform::kAshmemSetSize, size), 0);
        // The caller owns the descriptor and closes it at the end of each test.
        return fd;
    }
};

TEST_F(NoPlatformLibraryTest, CreationLogsTheLoadFailureOnlyOnce) {
    StdoutCapture capture;
    SharedMemory* first = AndroidAshmem::create_ashmem("one", 4096);
    SharedMemory* second = AndroidAshmem::create_ashmem("two", 4096);
    const auto lines = split_lines(capture.stop());
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    delete first;
    delete second;
    // Creation ran twice but the load failure appears once, while the missing ASharedMemory_create
    // is logged on every call.
    expect_lines(lines, {{"load_libandroid_so", kUnableToLoad},
                         {"AndroidAshmem", kNoCreate},
                         {"AndroidAshmem", kNoCreate}});
    // No libandroid.so reached the process by any other route.
    EXPECT_FALSE(zorvan_test::StandinProbe().loaded());
}

// With no size function the size stays 0: the name is still read, the mapping fails.
TEST_F(NoPlatformLibraryTest, AttachLogsTheMissingFunctionThenTheMapping) {
    const int fd = make_region(4096);
    StdoutCapture capture;
    SharedMemory* first = AndroidAshmem::attach_ashmem(fd);
    SharedMemory* second = AndroidAshmem::attach_ashmem(fd);
    const auto lines = split_lines(capture.stop());
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    delete first;
    delete second;
    // Each attach logs the missing size function and then the failed 0-byte mapping. The load
    // failure still appears only once.
    expect_lines(lines, {{"load_libandroid_so", kUnableToLoad},
                         {"AndroidAshmem", kNoGetSize},
                         {"AndroidAshmem", kMmapZero},
                         {"AndroidAshmem", kNoGetSize},
                         {"AndroidAshmem", kMmapZero}});
    // A failed attach must leave the caller's descriptor open.
    EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the caller's descriptor was closed";
    close(fd);
}

// Creation and attach each try the load once, on their first use.
TEST_F(NoPlatformLibraryTest, EachConstructorKindTriesTheLoadOnce) {
    const int fd = make_region(64);
    StdoutCapture capture;
    delete AndroidAshmem::create_ashmem("one", 64);
    delete AndroidAshmem::attach_ashmem(fd);
    delete AndroidAshmem::create_ashmem("two", 64);
    delete AndroidAshmem::attach_ashmem(fd);
    const auto lines = split_lines(capture.stop());
    // Creation and attach each try the load on their own first use, so two load lines appear, each
    // just before its kind's first missing-function line. Later calls log only the missing
    // function.
    expect_lines(lines, {{"load_libandroid_so", kUnableToLoad},
                         {"AndroidAshmem", kNoCreate},
                         {"load_libandroid_so", kUnableToLoad},
                         {"AndroidAshmem", kNoGetSize},
                         {"AndroidAshmem", kMmapZero},
                         {"AndroidAshmem", kNoCreate},
                         {"AndroidAshmem", kNoGetSize},
                         {"AndroidAshmem", kMmapZero}});
    close(fd);
}

// No object is valid at this level without the platform library, so set_prot is called on
// an invalid one: the function is looked up first, the load tried once for it, and each call
// without it fails with ENOSYS.
TEST_F(NoPlatformLibraryTest, SetProtLogsTheMissingFunction) {
    const int fd = make_region(4096);
    StdoutCapture construction;
    // Built straight from the descriptor, the object is invalid at this level. Its construction
    // output is captured and discarded, so only set_prot's lines are checked below.
    AndroidAshmem shm(fd);
    construction.stop();
    ASSERT_FALSE(shm.get_shm_info().is_valid);

    StdoutCapture capture;
    int errors[2];
    for (int& err : errors) {
        // errno is cleared before each call so that a stale ENOSYS cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(shm.set_prot(PROT_READ), -1);
        err = errno;
    }
    const auto lines = split_lines(capture.stop());
    EXPECT_EQ(errors[0], ENOSYS);
    EXPECT_EQ(errors[1], ENOSYS);
    const std::string no_set_prot =
        "fail to locate ASharedMemory_setProt() from loading libandroid.so\n";
    // set_prot tries the load on its first lookup, giving one load line, and then each of the two
    // calls logs the missing setProt.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(
        is_log_line(lines[0], "load_libandroid_so", 'E', "load_libandroid_so", kUnableToLoad))
        << lines[0];
    EXPECT_TRUE(is_log_line(lines[1], "AndroidAshmem", 'E', "set_prot", no_set_prot)) << lines[1];
    EXPECT_TRUE(is_log_line(lines[2], "AndroidAshmem", 'E', "set_prot", no_set_prot)) << lines[2];
    // The failed calls left the driver's mask at its default of read, write and exec.
    EXPECT_EQ(zorvan_test::driver_prot_mask(fd), PROT_READ | PROT_WRITE | PROT_EXEC);
    close(fd);
}

}  // namespace
