// The library built at platform API level 25, the last level that creates regions on the
// device. It can reach the stand-in libandroid.so through its run path, so a wrong branch
// would load it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "driver_probe.h"
#include "standin_probe.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;
using zorvan_test::StandinProbe;
using zorvan_test::StdoutCapture;

class Level25Test : public zorvan_test::FdLeakTest {};

TEST_F(Level25Test, CreatesAndAttachesOnTheDeviceWithoutThePlatformLibrary) {
    StdoutCapture capture;
    std::unique_ptr<SharedMemory> creator(AndroidAshmem::create_ashmem("level 25", 4096));
    ASSERT_NE(creator, nullptr);
    expect_new_fds_cloexec();
    const int fd = fcntl(creator->get_shm_info().shm_fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    std::unique_ptr<SharedMemory> attached(AndroidAshmem::attach_ashmem(fd));
    EXPECT_EQ(capture.stop(), "");
    ASSERT_NE(attached, nullptr);

    EXPECT_FALSE(StandinProbe().loaded()) << "libandroid.so was loaded at level 25";
    EXPECT_EQ(zorvan_test::driver_name(creator->get_shm_info().shm_fd), "level 25");
    EXPECT_EQ(attached->get_shm_info().shm_name, "level 25");
    EXPECT_EQ(attached->get_shm_info().shm_size, 4096u);
    ASSERT_EQ(creator->set_bytes("25", 3, 0), 0);
    EXPECT_STREQ(static_cast<const char*>(attached->get_shm_ptr()), "25");
}

}  // namespace
