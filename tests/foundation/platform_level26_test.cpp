// The library built at platform API level 26: regions are created and sized through the
// platform library (here the stand-in libandroid.so), names still come from the driver.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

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

class Level26Test : public zorvan_test::FdLeakTest {};

TEST_F(Level26Test, CreatesThroughThePlatformLibrary) {
    StdoutCapture capture;
    std::unique_ptr<SharedMemory> first(AndroidAshmem::create_ashmem("level 26", 4096));
    std::unique_ptr<SharedMemory> second(AndroidAshmem::create_ashmem("again", 100));
    EXPECT_EQ(capture.stop(), "");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    StandinProbe standin;
    ASSERT_TRUE(standin.loaded());
    EXPECT_EQ(standin.create_calls(), 2);
    std::set<int> opened;
    for (int fd : zorvan_test::open_fds()) {
        if (fds_before_.count(fd) == 0) {
            opened.insert(fd);
        }
    }
    EXPECT_EQ(opened, (std::set<int>{first->get_shm_info().shm_fd, second->get_shm_info().shm_fd}));
    expect_new_fds_cloexec();
    EXPECT_EQ(first->get_shm_info().shm_name, "level 26");
    EXPECT_EQ(first->get_shm_info().shm_size, 4096u);
    EXPECT_EQ(zorvan_test::driver_name(first->get_shm_info().shm_fd), "level 26");
    EXPECT_EQ(zorvan_test::driver_size(second->get_shm_info().shm_fd), 100);
    ASSERT_EQ(second->set_bytes("x", 1, 99), 0);
}

TEST_F(Level26Test, AttachTakesTheSizeFromThePlatformAndTheNameFromTheDriver) {
    std::unique_ptr<SharedMemory> creator(AndroidAshmem::create_ashmem("named by creator", 8192));
    ASSERT_NE(creator, nullptr);
    const int fd = fcntl(creator->get_shm_info().shm_fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    StandinProbe standin;
    ASSERT_TRUE(standin.loaded());
    ASSERT_EQ(standin.get_size_calls(), 0);

    StdoutCapture capture;
    std::unique_ptr<SharedMemory> attached(AndroidAshmem::attach_ashmem(fd));
    EXPECT_EQ(capture.stop(), "");
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(standin.get_size_calls(), 1);
    EXPECT_EQ(attached->get_shm_info().shm_fd, fd);
    EXPECT_EQ(attached->get_shm_info().shm_size, 8192u);
    EXPECT_EQ(attached->get_shm_info().shm_name, "named by creator");
    ASSERT_EQ(attached->set_bytes("from attached", 14, 8000), 0);
    EXPECT_STREQ(static_cast<const char*>(creator->get_shm_ptr()) + 8000, "from attached");
}

// The platform's size is taken as a 32-bit int at this level: a region past that is refused
// with EOVERFLOW, never wrapped.
TEST_F(Level26Test, SizePastAnIntIsRefused) {
    constexpr size_t kSize = (size_t{1} << 31) + 4096;
    std::unique_ptr<SharedMemory> creator(AndroidAshmem::create_ashmem("large", kSize));
    ASSERT_NE(creator, nullptr);
    const int fd = fcntl(creator->get_shm_info().shm_fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const std::string n = std::to_string(fd);
    StdoutCapture capture;
    errno = 0;
    SharedMemory* shm = AndroidAshmem::attach_ashmem(fd);
    const int err = errno;
    const auto lines = split_lines(capture.stop());
    EXPECT_EQ(shm, nullptr);
    delete shm;
    EXPECT_EQ(err, EOVERFLOW);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_log_line(
        lines[0], "AndroidAshmem", 'E', "AndroidAshmem",
        "fail to ASharedMemory_getSize:" + n + ", Value too large for defined data type\n"))
        << lines[0];
    close(fd);
}

// A descriptor that is no region: the platform gives size 0, then the name query fails.
TEST_F(Level26Test, AttachOfAFileLogsThePlatformSizeThenTheName) {
    zorvan_test::TempDir dir;
    const int fd = open(dir.file("plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string n = std::to_string(fd);
    StdoutCapture capture;
    SharedMemory* shm = AndroidAshmem::attach_ashmem(fd);
    const auto lines = split_lines(capture.stop());
    EXPECT_EQ(shm, nullptr);
    delete shm;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(
        is_log_line(lines[0], "AndroidAshmem", 'E', "AndroidAshmem",
                    "fail to ASharedMemory_getSize:" + n + ", Inappropriate ioctl for device\n"))
        << lines[0];
    EXPECT_TRUE(is_log_line(lines[1], "AndroidAshmem", 'E', "AndroidAshmem",
                            "fail to get ashmem name:" + n + ", Inappropriate ioctl for device\n"))
        << lines[1];
    EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the caller's descriptor was closed";
    close(fd);
}

// With the platform library loaded, a failing ASharedMemory_create is reported with the name,
// the size and the error.
TEST_F(Level26Test, CreationFailureOfThePlatformFunctionIsLogged) {
    // Loads the platform library while descriptors are free (the sanitizer runtime, too, needs
    // one the first time it checks an object's type).
    delete AndroidAshmem::create_ashmem("loads the library", 1);
    StdoutCapture capture;
    // The limit lowered to the lowest free number, not the free numbers filled: valgrind keeps
    // descriptors of its own that filling would have to step around.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    SharedMemory* shm = AndroidAshmem::create_ashmem("no room", 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto lines = split_lines(capture.stop());
    EXPECT_EQ(shm, nullptr);
    delete shm;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_log_line(lines[0], "AndroidAshmem", 'E', "AndroidAshmem",
                            "fail to ASharedMemory_create no room with size 4096, errno:Too many "
                            "open files\n"))
        << lines[0];
}

// set_prot goes to the platform's ASharedMemory_setProt, whose refusal is logged with its
// errno; a descriptor of the lowered region then attaches read-only.
TEST_F(Level26Test, SetProtGoesThroughThePlatformLibrary) {
    std::unique_ptr<AndroidAshmem> creator(AndroidAshmem::create_ashmem("lowered", 4096));
    ASSERT_NE(creator, nullptr);
    StandinProbe standin;
    ASSERT_TRUE(standin.loaded());
    ASSERT_EQ(standin.set_prot_calls(), 0);
    const int fd = fcntl(creator->get_shm_info().shm_fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const std::string n = std::to_string(creator->get_shm_info().shm_fd);

    StdoutCapture capture;
    EXPECT_EQ(creator->set_prot(PROT_READ), 0);
    errno = 0;
    EXPECT_EQ(creator->set_prot(PROT_READ | PROT_WRITE), -1);
    const int err = errno;
    std::unique_ptr<SharedMemory> attached(AndroidAshmem::attach_ashmem(fd));
    const auto lines = split_lines(capture.stop());
    EXPECT_EQ(standin.set_prot_calls(), 2);
    EXPECT_EQ(err, EINVAL);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_log_line(lines[0], "AndroidAshmem", 'E', "set_prot",
                            "fail to ASharedMemory_setProt:" + n + ", 0x3, Invalid argument\n"))
        << lines[0];
    EXPECT_EQ(zorvan_test::driver_prot_mask(fd), PROT_READ);

    ASSERT_NE(attached, nullptr);
    EXPECT_FALSE(attached->is_writable());
    EXPECT_TRUE(creator->is_writable());
    ASSERT_EQ(creator->set_bytes("still", 6, 100), 0);
    EXPECT_STREQ(static_cast<const char*>(attached->get_shm_ptr()) + 100, "still");
}

}  // namespace
