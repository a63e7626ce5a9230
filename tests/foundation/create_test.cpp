// Creating a region: what it opens and records, the failures that can be provoked here, and
// what destruction leaves behind.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "descriptor_limit.h"
#include "driver_probe.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;
using zorvan_test::DescriptorLimit;
using zorvan_test::driver_name;
using zorvan_test::driver_size;
using zorvan_test::is_log_line;
using zorvan_test::split_lines;
using zorvan_test::StdoutCapture;

class CreateTest : public zorvan_test::FdLeakTest {};

// True while [ptr, ptr + size) is mapped in this process.
bool is_mapped(void* ptr, size_t size) {
    if (msync(ptr, size, MS_ASYNC) == 0) {
        return true;
    }
    EXPECT_EQ(errno, ENOMEM) << "msync failed for another reason";
    return false;
}

struct CreateCase {
    const char* label;
    std::string name;
    size_t size;
};

void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.label;
}

class CreateSuccessTest : public CreateTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateSuccessTest, OpensOneCloexecDescriptorAndRecordsTheRegion) {
    const CreateCase& c = GetParam();
    StdoutCapture capture;
    std::unique_ptr<SharedMemory> shm(AndroidAshmem::create_ashmem(c.name, c.size));
    EXPECT_EQ(capture.stop(), "");
    ASSERT_NE(shm, nullptr);

    const auto& info = shm->get_shm_info();
    std::set<int> opened;
    for (int fd : zorvan_test::open_fds()) {
        if (fds_before_.count(fd) == 0) {
            opened.insert(fd);
        }
    }
    EXPECT_EQ(opened, std::set<int>{info.shm_fd});
    expect_new_fds_cloexec();
    EXPECT_TRUE(info.is_valid);
    EXPECT_EQ(info.shm_name, c.name) << "the name is recorded unchanged, whatever its length";
    EXPECT_EQ(info.shm_size, c.size);

    // The region is named for other holders, sized and mapped read-write over its whole length.
    EXPECT_EQ(driver_name(info.shm_fd),
              c.name.empty() ? "dev/ashmem" : c.name.substr(0, zorvan_test::driver_name_max()));
    EXPECT_EQ(driver_size(info.shm_fd), static_cast<int>(c.size));
    std::string written(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) {
        written[i] = static_cast<char>(i % 251);
    }
    std::memcpy(info.shm_ptr, written.data(), c.size);
    std::string read_back(c.size, '\1');
    ASSERT_EQ(pread(info.shm_fd, read_back.data(), c.size, 0), static_cast<ssize_t>(c.size));
    EXPECT_TRUE(read_back == written) << "the mapping and the region differ";
}

INSTANTIATE_TEST_SUITE_P(
    Regions, CreateSuccessTest,
    ::testing::Values(CreateCase{"OneByte", "one", 1}, CreateCase{"OnePage", "page", 4096},
                      CreateCase{"NotPageMultiple", "odd size", (1u << 20) + 3},
                      CreateCase{"EmptyName", "", 100},
                      CreateCase{"LongName", std::string(300, 'n'), 100}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return info.param.label; });

// With no descriptor to spare the open fails.
TEST_F(CreateTest, OpenFailureIsLoggedAndNothingStaysOpen) {
    // A first creation and deletion while descriptors are free: the sanitizer runtime opens
    // a pipe of its own the first time it checks an object's type.
    delete AndroidAshmem::create_ashmem("warm-up", 1);
    StdoutCapture capture;
    DescriptorLimit limit(0);
    ASSERT_TRUE(limit.ok());
    SharedMemory* shm = AndroidAshmem::create_ashmem("no descriptors", 4096);
    limit.restore();
    const auto lines = split_lines(capture.stop());

    EXPECT_EQ(shm, nullptr);
    delete shm;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_log_line(lines[0], "AndroidAshmem", 'E', "AndroidAshmem",
                            "open failed. error info Too many open files\n"))
        << lines[0];
}

// Size 0 is not refused by the library; mapping zero bytes fails and the descriptor is closed.
TEST_F(CreateTest, SizeZeroFailsAtTheMapping) {
    StdoutCapture capture;
    SharedMemory* shm = AndroidAshmem::create_ashmem("empty", 0);
    const auto lines = split_lines(capture.stop());
    EXPECT_EQ(shm, nullptr);
    delete shm;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_log_line(lines[0], "AndroidAshmem", 'E', "AndroidAshmem",
                            "mmap failed. error info Invalid argument\n"))
        << lines[0];
}

// An object built directly keeps MAP_FAILED as its address, refuses every access and
// destroys without a line or a descriptor left behind.
TEST_F(CreateTest, FailedMappingLeavesAnInvalidObject) {
    StdoutCapture capture;
    {
        AndroidAshmem shm("empty", 0);
        EXPECT_FALSE(shm.get_shm_info().is_valid);
        EXPECT_EQ(shm.get_shm_ptr(), MAP_FAILED);
        EXPECT_EQ(shm.get_shm_info().shm_fd, -1);
        EXPECT_EQ(shm.get_shm_info().shm_size, 0u);
        const char src[1] = {'x'};
        EXPECT_EQ(shm.set_bytes(src, 0, 0), -1);
    }
    const auto lines = split_lines(capture.stop());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(is_log_line(lines[0], "AndroidAshmem", 'E', "AndroidAshmem",
                            "mmap failed. error info Invalid argument\n"))
        << lines[0];
    EXPECT_TRUE(is_log_line(lines[1], "AndroidAshmem", 'E', "set_bytes",
                            "the input offset is invalid. shm-size(0) <= offset(0) \n"))
        << lines[1];
}

TEST_F(CreateTest, DestructionUnmapsTheRegionAndClosesItsDescriptor) {
    constexpr size_t kSize = 3 * 4096;
    SharedMemory* shm = AndroidAshmem::create_ashmem("unmapped at delete", kSize);
    ASSERT_NE(shm, nullptr);
    void* ptr = shm->get_shm_ptr();
    const int fd = shm->get_shm_info().shm_fd;
    ASSERT_TRUE(is_mapped(ptr, kSize));
    StdoutCapture capture;
    delete shm;
    EXPECT_EQ(capture.stop(), "");
    EXPECT_FALSE(is_mapped(ptr, kSize));
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
