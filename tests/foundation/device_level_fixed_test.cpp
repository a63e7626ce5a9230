// The library built with the platform level fixed at 26 and the device level's test seam: the
// fixed level wins over the device's (29 here), which is never read.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "backend/android_level.h"
#include "standin_probe.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;

std::atomic<int> reads{0};

int report_29() {
    ++reads;
    return 29;
}

class FixedLevelTest : public zorvan_test::FdLeakTest {};

TEST_F(FixedLevelTest, TheFixedLevelWinsAndTheDeviceIsNotAsked) {
    zorvan_test_set_device_api_level_reader(&report_29);
    zorvan_test::StdoutCapture capture;
    std::unique_ptr<SharedMemory> creator(AndroidAshmem::create_ashmem("fixed 26", 4096));
    ASSERT_NE(creator, nullptr);
    const int fd = fcntl(creator->get_shm_info().shm_fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    std::unique_ptr<SharedMemory> attached(AndroidAshmem::attach_ashmem(fd));
    EXPECT_EQ(capture.stop(), "");
    ASSERT_NE(attached, nullptr);

    EXPECT_EQ(reads.load(), 0);
    zorvan_test::StandinProbe standin;
    EXPECT_EQ(standin.create_calls(), 1);    // 26: created through the platform library
    EXPECT_EQ(standin.get_size_calls(), 1);  //
    EXPECT_EQ(attached->get_shm_info().shm_name, "fixed 26");  // 26: the name is asked for
}

}  // namespace
