// The library built at platform API level 29: as at 26, but an attach asks for no name.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

class Level29Test : public zorvan_test::FdLeakTest {};

TEST_F(Level29Test, AttachRecordsAnEmptyName) {
    std::unique_ptr<SharedMemory> creator(AndroidAshmem::create_ashmem("level 29", 4096));
    ASSERT_NE(creator, nullptr);
    EXPECT_EQ(creator->get_shm_info().shm_name, "level 29");
    // A CLOEXEC duplicate, so the attached object holds a descriptor of its own rather than the
    // creator's.
    const int fd = fcntl(creator->get_shm_info().shm_fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(fd, 0);

    StdoutCapture capture;
    std::unique_ptr<SharedMemory> attached(AndroidAshmem::attach_ashmem(fd));
    EXPECT_EQ(capture.stop(), "");
    ASSERT_NE(attached, nullptr);
    StandinProbe standin;
    // One create for the creator and one size query for the attach. The probe is read after both.
    EXPECT_EQ(standin.create_calls(), 1);
    EXPECT_EQ(standin.get_size_calls(), 1);
    // At this level attach asks for no name, so it records an empty one although the creator named
    // the region.
    EXPECT_EQ(attached->get_shm_info().shm_name, "");
    EXPECT_EQ(attached->get_shm_info().shm_size, 4096u);
    // Three bytes include the terminating zero that EXPECT_STREQ needs. Reading it through the
    // attached pointer shows both map the same region.
    ASSERT_EQ(creator->set_bytes("29", 3, 10), 0);
    EXPECT_STREQ(static_cast<const char*>(attached->get_shm_ptr()) + 10, "29");
}

// No name query to fail: a descriptor that is no region fails at the mapping of size 0.
TEST_F(Level29Test, AttachOfAFileFailsAtTheMapping) {
    zorvan_test::TempDir dir;
    const int fd = open(dir.file("plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    StdoutCapture capture;
    SharedMemory* shm = AndroidAshmem::attach_ashmem(fd);
    const auto lines = split_lines(capture.stop());
    EXPECT_EQ(shm, nullptr);
    delete shm;
    // Only two lines appear. The failed size query leaves the size at 0, and with no name query
    // the next failure is mmap refusing 0 bytes with EINVAL.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(is_log_line(lines[0], "AndroidAshmem", 'E', "AndroidAshmem",
                            "fail to ASharedMemory_getSize:" + std::to_string(fd) +
                                ", Inappropriate ioctl for device\n"))
        << lines[0];
    EXPECT_TRUE(is_log_line(lines[1], "AndroidAshmem", 'E', "AndroidAshmem",
                            "mmap failed. error info Invalid argument\n"))
        << lines[1];
    // A failed attach leaves the caller's descriptor open, so the test closes it itself.
    EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the caller's descriptor was closed";
    close(fd);
}

}  // namespace
