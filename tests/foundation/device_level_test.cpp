// The library built with no fixed platform level, as for Android: it follows the API level the
// device reports, read once. Here the test reports the level through the library's test seam,
// and the stand-in libandroid.so plays the platform library.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "backend/android_level.h"
#include "driver_probe.h"
#include "standin_probe.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;
using zorvan_test::is_log_line;
using zorvan_test::split_lines;
using zorvan_test::StandinProbe;
using zorvan_test::StdoutCapture;

std::atomic<int> reported_level{0};
std::atomic<int> reads{0};

int report_level() {
    ++reads;
    return reported_level.load();
}

// The level is read once per process: a case after another in the same process would see the
// first one's level. ctest runs each case in a process of its own; a whole-program run skips.
bool level_already_read() {
    return reads.load() > 0;
}

struct DeviceCase {
    int reported;        // what the device reports; 0 or less: nothing readable
    bool platform_size;  // creation and size through the platform library
    bool name_query;     // an attach asks the driver for the name
};

void PrintTo(const DeviceCase& c, std::ostream* os) {
    *os << "device reports " << c.reported;
}

class DeviceLevelTest : public zorvan_test::FdLeakTest,
                        public ::testing::WithParamInterface<DeviceCase> {
  protected:
    void SetUp() override {
        FdLeakTest::SetUp();
        if (level_already_read()) {
            GTEST_SKIP() << "the level was read by an earlier case in this process";
        }
        reported_level = GetParam().reported;
        zorvan_test_set_device_api_level_reader(&report_level);
    }
};

TEST_P(DeviceLevelTest, CreatesAndAttachesAsTheDevicesLevelAsks) {
    const DeviceCase& c = GetParam();

    StdoutCapture capture;
    std::unique_ptr<SharedMemory> creator(AndroidAshmem::create_ashmem("device level", 4096));
    ASSERT_NE(creator, nullptr);
    const int fd = fcntl(creator->get_shm_info().shm_fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    std::unique_ptr<SharedMemory> attached(AndroidAshmem::attach_ashmem(fd));
    std::unique_ptr<SharedMemory> again(AndroidAshmem::create_ashmem("second", 64));
    EXPECT_EQ(capture.stop(), "");
    ASSERT_NE(attached, nullptr);
    ASSERT_NE(again, nullptr);

    EXPECT_EQ(reads.load(), 1);
    StandinProbe standin;
    EXPECT_EQ(standin.loaded(), c.platform_size);
    if (c.platform_size) {
        EXPECT_EQ(standin.create_calls(), 2);
        EXPECT_EQ(standin.get_size_calls(), 1);
    }
    EXPECT_EQ(zorvan_test::driver_name(creator->get_shm_info().shm_fd), "device level");
    EXPECT_EQ(attached->get_shm_info().shm_name, c.name_query ? "device level" : "");
    EXPECT_EQ(attached->get_shm_info().shm_size, 4096u);
    ASSERT_EQ(creator->set_bytes("shared", 7, 4000), 0);
    EXPECT_STREQ(static_cast<const char*>(attached->get_shm_ptr()) + 4000, "shared");
}

// A descriptor that is no region shows which requests the level makes: where the size comes
// from, and whether the name is asked for (its failure) or not (the mapping's failure).
TEST_P(DeviceLevelTest, AttachOfAFileShowsTheRequestsMade) {
    const DeviceCase& c = GetParam();
    zorvan_test::TempDir dir;
    const int fd = open(dir.file("plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string n = std::to_string(fd);
    StdoutCapture capture;
    SharedMemory* shm = AndroidAshmem::attach_ashmem(fd);
    const auto lines = split_lines(capture.stop());
    EXPECT_EQ(shm, nullptr);
    delete shm;
    const std::string no_tty = "Inappropriate ioctl for device\n";
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(is_log_line(
        lines[0], "AndroidAshmem", 'E', "AndroidAshmem",
        (c.platform_size ? "fail to ASharedMemory_getSize:" : "fail to get ashmem size:") + n +
            ", " + no_tty))
        << lines[0];
    EXPECT_TRUE(is_log_line(lines[1], "AndroidAshmem", 'E', "AndroidAshmem",
                            c.name_query ? "fail to get ashmem name:" + n + ", " + no_tty
                                         : "mmap failed. error info Invalid argument\n"))
        << lines[1];
    EXPECT_EQ(reads.load(), 1);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, DeviceLevelTest,
    ::testing::Values(DeviceCase{25, false, true},  // the last level on the driver alone
                      DeviceCase{26, true, true},   // creation and size through the platform
                      DeviceCase{28, true, true},   // the last level that asks for the name
                      DeviceCase{29, true, false},  // no name request
                      DeviceCase{35, true, false},  //
                      DeviceCase{0, false, true},   // unreadable: the lowest level, 21
                      DeviceCase{-1, false, true}));

// Threads that start using regions together still read the level once.
TEST(DeviceLevelOnceTest, ConcurrentFirstUsesReadTheLevelOnce) {
    if (level_already_read()) {
        GTEST_SKIP() << "the level was read by an earlier case in this process";
    }
    reported_level = 29;
    zorvan_test_set_device_api_level_reader(&report_level);
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&waiting, &failures] {
            --waiting;
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 10; ++i) {
                std::unique_ptr<SharedMemory> shm(AndroidAshmem::create_ashmem("thread", 64));
                if (shm == nullptr) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(reads.load(), 1);
    EXPECT_EQ(StandinProbe().create_calls(), 80);
}

}  // namespace
