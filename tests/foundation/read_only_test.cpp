// Lowering a region's protection with set_prot, and the read-only objects that attaching then
// makes: what they refuse, what they still show, and what their mapping allows.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "backend/ashmem_device.h"
#include "driver_probe.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;
using zorvan_test::is_log_line;
using zorvan_test::split_lines;
using zorvan_test::StdoutCapture;
namespace platform = Zorvan::platform;

constexpr int kAll = PROT_READ | PROT_WRITE | PROT_EXEC;

class ReadOnlyTest : public zorvan_test::FdLeakTest {};

// The permissions column of /proc/self/maps ("rw-s") for the mapping that starts at `addr`.
std::string mapping_permissions(const void* addr) {
    std::ifstream maps("/proc/self/maps");
    char start[32];
    std::snprintf(start, sizeof(start), "%lx-", reinterpret_cast<unsigned long>(addr));
    std::string line;
    while (std::getline(maps, line)) {
        if (line.rfind(start, 0) == 0) {
            std::istringstream fields(line);
            std::string range, permissions;
            fields >> range >> permissions;
            return permissions;
        }
    }
    return "<no mapping>";
}

// Calls `call` with stdout captured; returns its result, and its errno and log lines through
// the arguments.
int captured(const std::function<int()>& call, int& err, std::vector<std::string>& lines) {
    StdoutCapture capture;
    errno = 0;
    const int rc = call();
    err = errno;
    lines = split_lines(capture.stop());
    return rc;
}

struct RefusalCase {
    const char* label;
    int lowered_first;  // a mask set before the refused call, or -1
    int prot;
    int error;
    std::string message;
    bool memfd_only;  // the refusal belongs to the memfd layer
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.label;
}

class SetProtRefusalTest : public ReadOnlyTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

// A refused set_prot logs one line, sets errno, and leaves the mask as it was.
TEST_P(SetProtRefusalTest, LogsOneLineAndChangesNothing) {
    const RefusalCase& c = GetParam();
    if (c.memfd_only && platform::ashmem_device_present()) {
        GTEST_SKIP() << "the device enforces every right";
    }
    std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::create_ashmem("refusals", 4096));
    ASSERT_NE(shm, nullptr);
    const int fd = shm->get_shm_info().shm_fd;
    if (c.lowered_first >= 0) {
        ASSERT_EQ(shm->set_prot(c.lowered_first), 0);
    }
    const int mask = zorvan_test::driver_prot_mask(fd);

    int err = 0;
    std::vector<std::string> lines;
    EXPECT_EQ(captured([&] { return shm->set_prot(c.prot); }, err, lines), -1);
    EXPECT_EQ(err, c.error);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_log_line(lines[0], "AndroidAshmem", 'E', "set_prot", c.message)) << lines[0];
    EXPECT_EQ(zorvan_test::driver_prot_mask(fd), mask);
    EXPECT_TRUE(shm->is_writable());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SetProtRefusalTest,
    ::testing::Values(
        RefusalCase{"NotAProtectionBit", -1, PROT_READ | 0x8, EINVAL,
                    "set_prot: 0x9 is not a combination of PROT_READ, PROT_WRITE and PROT_EXEC. "
                    "error info Invalid argument\n",
                    false},
        RefusalCase{"Negative", -1, -1, EINVAL,
                    "set_prot: 0xffffffff is not a combination of PROT_READ, PROT_WRITE and "
                    "PROT_EXEC. error info Invalid argument\n",
                    false},
        RefusalCase{"RaisingWrite", PROT_READ, PROT_READ | PROT_WRITE, EINVAL,
                    "ioctl(ASHMEM_SET_PROT_MASK, 0x3) failed. error info Invalid argument\n",
                    false},
        RefusalCase{"RaisingExec", PROT_READ | PROT_WRITE, kAll, EINVAL,
                    "ioctl(ASHMEM_SET_PROT_MASK, 0x7) failed. error info Invalid argument\n",
                    false},
        RefusalCase{"NoReadingOnAMemfd", -1, PROT_WRITE, EPERM,
                    "set_prot: a memfd region cannot be kept from being read; 0x2 refused. error "
                    "info Operation not permitted\n",
                    true},
        RefusalCase{"NothingOnAMemfd", PROT_READ, 0, EPERM,
                    "set_prot: a memfd region cannot be kept from being read; 0x0 refused. error "
                    "info Operation not permitted\n",
                    true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

// Lowering step by step is silent, every step reads back, and the creator's own mapping keeps
// writing throughout.
TEST_F(ReadOnlyTest, CreatorKeepsWritingWhileItLowers) {
    std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::create_ashmem("lowering", 4096));
    ASSERT_NE(shm, nullptr);
    const int fd = shm->get_shm_info().shm_fd;
    for (const int prot : {kAll, PROT_READ | PROT_WRITE, PROT_READ, PROT_READ}) {
        SCOPED_TRACE(prot);
        StdoutCapture capture;
        EXPECT_EQ(shm->set_prot(prot), 0);
        EXPECT_EQ(capture.stop(), "");
        EXPECT_EQ(zorvan_test::driver_prot_mask(fd), prot);
        EXPECT_TRUE(shm->is_writable());
        const std::string text = "mask " + std::to_string(prot);
        ASSERT_EQ(shm->set_bytes(text.c_str(), text.size() + 1, 0), 0);
        EXPECT_STREQ(static_cast<const char*>(shm->get_shm_ptr()), text.c_str());
    }
    EXPECT_EQ(mapping_permissions(shm->get_shm_ptr()), "rw-s");
}

struct ReadOnlyCase {
    const char* label;
    // From the creator, a descriptor that attaches read-only (the creator may be lowered).
    std::function<int(AndroidAshmem& creator)> descriptor;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) {
    *os << c.label;
}

class ReadOnlyAttachTest : public ReadOnlyTest,
                           public ::testing::WithParamInterface<ReadOnlyCase> {};

// The attach succeeds without a word and makes a read-only object over the same memory.
TEST_P(ReadOnlyAttachTest, AttachesReadOnlyAndSeesTheCreatorsWrites) {
    constexpr size_t kSize = 8192;
    std::unique_ptr<AndroidAshmem> creator(AndroidAshmem::create_ashmem("read only", kSize));
    ASSERT_NE(creator, nullptr);
    ASSERT_EQ(creator->set_bytes("before", 7, 0), 0);
    const int fd = GetParam().descriptor(*creator);
    ASSERT_GE(fd, 0);

    StdoutCapture capture;
    std::unique_ptr<SharedMemory> reader(AndroidAshmem::attach_ashmem(fd));
    EXPECT_EQ(capture.stop(), "");
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE(reader->is_writable());
    EXPECT_TRUE(creator->is_writable());
    EXPECT_EQ(reader->get_shm_info().shm_fd, fd);
    EXPECT_EQ(reader->get_shm_info().shm_size, kSize);
    EXPECT_EQ(reader->get_shm_info().shm_name, "read only");
    EXPECT_EQ(mapping_permissions(reader->get_shm_ptr()), "r--s");

    // Refused with one line, and nothing written.
    int err = 0;
    std::vector<std::string> lines;
    EXPECT_EQ(captured([&] { return reader->set_bytes("x", 1, 0); }, err, lines), -1);
    EXPECT_EQ(err, EACCES);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_log_line(lines[0], "AndroidAshmem", 'E', "set_bytes",
                            "the region is mapped read-only. error info Permission denied\n"))
        << lines[0];
    EXPECT_STREQ(static_cast<const char*>(creator->get_shm_ptr()), "before");

    // The creator's later writes show, by copy and through the direct pointer.
    ASSERT_EQ(creator->set_bytes("after", 6, kSize - 6), 0);
    char seen[6] = {};
    char* dst = seen;
    ASSERT_EQ(reader->get_bytes(&dst, sizeof(seen), kSize - 6, true), 0);
    EXPECT_STREQ(seen, "after");
    char* direct = nullptr;
    ASSERT_EQ(reader->get_bytes(&direct, 6, kSize - 6, false), 0);
    EXPECT_EQ(direct, static_cast<char*>(reader->get_shm_ptr()) + kSize - 6);
    EXPECT_STREQ(direct, "after");

    reader.reset();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "deleting the object left its descriptor open";
}

int dup_of(AndroidAshmem& creator) {
    return fcntl(creator.get_shm_info().shm_fd, F_DUPFD_CLOEXEC, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ReadOnlyAttachTest,
    ::testing::Values(ReadOnlyCase{"LoweredToRead",
                                   [](AndroidAshmem& creator) {
                                       EXPECT_EQ(creator.set_prot(PROT_READ), 0);
                                       return dup_of(creator);
                                   }},
                      ReadOnlyCase{"LoweredToReadAndExec",
                                   [](AndroidAshmem& creator) {
                                       EXPECT_EQ(creator.set_prot(PROT_READ | PROT_EXEC), 0);
                                       return dup_of(creator);
                                   }},
                      // The region itself stays writable; only this descriptor cannot write.
                      ReadOnlyCase{"OpenedForReadingOnly",
                                   [](AndroidAshmem& creator) {
                                       const std::string path =
                                           "/proc/self/fd/" +
                                           std::to_string(creator.get_shm_info().shm_fd);
                                       return open(path.c_str(), O_RDONLY | O_CLOEXEC);
                                   }}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& info) { return info.param.label; });

// A region that no longer lets anything map it fails the attach at the mapping, as any
// mapping failure does, and the descriptor stays the caller's.
TEST_F(ReadOnlyTest, RegionThatCannotBeReadFailsAtTheMapping) {
    std::unique_ptr<AndroidAshmem> creator(AndroidAshmem::create_ashmem("sealed off", 4096));
    ASSERT_NE(creator, nullptr);
    // The driver can take PROT_READ away. Nothing can on a memfd, whose holders can always read
    // it: there a descriptor open for writing only is what maps neither way.
    const bool device = platform::ashmem_device_present();
    const int fd = device ? dup_of(*creator)
                          : open(("/proc/self/fd/" +
                                  std::to_string(creator->get_shm_info().shm_fd)).c_str(),
                                 O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (device) {
        ASSERT_EQ(platform::ashmem_ioctl(fd, platform::kAshmemSetProtMask, 0), 0);
    }
    const int expected = device ? EPERM : EACCES;
    const std::string text = device ? "Operation not permitted" : "Permission denied";

    int err = 0;
    std::vector<std::string> lines;
    SharedMemory* shm = nullptr;
    captured(
        [&] {
            shm = AndroidAshmem::attach_ashmem(fd);
            return 0;
        },
        err, lines);
    EXPECT_EQ(shm, nullptr);
    delete shm;
    EXPECT_EQ(err, expected);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_log_line(lines[0], "AndroidAshmem", 'E', "AndroidAshmem",
                            "mmap failed. error info " + text + "\n"))
        << lines[0];
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    close(fd);
}

}  // namespace
