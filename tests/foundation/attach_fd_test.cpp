// Attaching to a region by a descriptor: in the same process, in a forked child, and the
// descriptors that fail.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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

// Adds nothing to zorvan_test::FdLeakTest; every fixture below derives from it, so all attach
// tests share the same setup and teardown.
class AttachFdTest : public zorvan_test::FdLeakTest {};

// F_GETFD returns the descriptor flags (0 or more) for an open descriptor and -1 for a closed one,
// so this asks without changing anything.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

// Returns the lowest free descriptor with close-on-exec set, or -1. A forked child still inherits
// it; only an exec would drop it.
int dup_cloexec(int fd) {
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// The name given to create_ashmem and the name the attached side must report. They differ when the
// name is empty or longer than the driver keeps.
struct AttachNameCase {
    const char* label;
    std::string name;
    std::string expected;  // the name the driver reports
};

// gtest prints the parameter with this in failure messages; printing only the label keeps the
// 300-character name out of them.
void PrintTo(const AttachNameCase& c, std::ostream* os) {
    *os << c.label;
}

class AttachNameTest : public AttachFdTest, public ::testing::WithParamInterface<AttachNameCase> {};

// A dup of the creator's descriptor attaches to the same region: no further descriptor, the
// creator's size, the driver's name, and bytes seen both ways.
TEST_P(AttachNameTest, DupOfTheCreatorsDescriptorSharesTheRegion) {
    const AttachNameCase& c = GetParam();
    constexpr size_t kSize = 8192;
    std::unique_ptr<SharedMemory> creator(AndroidAshmem::create_ashmem(c.name, kSize));
    ASSERT_NE(creator, nullptr);
    // The dup gives the attached object a descriptor of its own, so deleting it later must leave
    // the creator's descriptor open.
    const int fd = dup_cloexec(creator->get_shm_info().shm_fd);
    ASSERT_GE(fd, 0);
    // The snapshot is taken after the dup, so the comparison after the attach counts only what the
    // attach itself opened or closed.
    const auto fds_with_dup = zorvan_test::open_fds();

    // A successful attach must print nothing.
    StdoutCapture capture;
    SharedMemory* attached = AndroidAshmem::attach_ashmem(fd);
    EXPECT_EQ(capture.stop(), "");
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(zorvan_test::open_fds(), fds_with_dup) << "attach opened or closed a descriptor";
    EXPECT_EQ(attached->get_shm_size(), kSize);
    const auto& info = attached->get_shm_info();
    EXPECT_TRUE(info.is_valid);
    EXPECT_EQ(info.shm_fd, fd);
    EXPECT_EQ(info.shm_size, kSize);
    EXPECT_EQ(info.shm_name, c.expected);
    // A different address shows that the attach made its own mapping rather than reusing the
    // creator's.
    EXPECT_NE(info.shm_ptr, creator->get_shm_ptr()) << "expected a mapping of its own";

    // 13 bytes are the 12 characters plus the terminator, so EXPECT_STREQ can read the copy.
    ASSERT_EQ(creator->set_bytes("from creator", 13, 100), 0);
    char seen[13] = {};
    char* dst = seen;
    ASSERT_EQ(attached->get_bytes(&dst, sizeof(seen), 100, true), 0);
    EXPECT_STREQ(seen, "from creator");
    // The offset kSize - 14 = 8178 puts the terminator on the region's last byte, so this write
    // shows the attached mapping spans the full size.
    ASSERT_EQ(attached->set_bytes("from attached", 14, kSize - 14), 0);
    char* direct = nullptr;
    // With copy false, get_bytes points direct into the creator's mapping, so the read sees the
    // attached side's write without any copy.
    ASSERT_EQ(creator->get_bytes(&direct, 14, kSize - 14, false), 0);
    EXPECT_STREQ(direct, "from attached");

    // Deleting the attached object closes its descriptor only.
    void* attached_ptr = info.shm_ptr;
    delete attached;
    EXPECT_FALSE(is_open(fd));
    // msync fails on an address that is no longer mapped, so -1 shows the delete unmapped the
    // attached view.
    EXPECT_EQ(msync(attached_ptr, kSize, MS_ASYNC), -1) << "the attached mapping is still there";
    EXPECT_TRUE(is_open(creator->get_shm_info().shm_fd));
    // The creator's mapping still works: a byte written through the direct pointer at offset 0
    // reads back through get_shm_ptr().
    ASSERT_EQ(creator->get_bytes(&direct, 1, 0, false), 0);
    direct[0] = 'k';
    EXPECT_EQ(static_cast<char*>(creator->get_shm_ptr())[0], 'k');
}

// An empty name is expected back as "dev/ashmem". 300 'q's are expected back cut to
// driver_name_max() of them. The last lambda names each instance by its label.
INSTANTIATE_TEST_SUITE_P(
    Names, AttachNameTest,
    ::testing::Values(AttachNameCase{"Plain", "shared region", "shared region"},
                      AttachNameCase{"Unnamed", "", "dev/ashmem"},
                      AttachNameCase{"CutByTheDriver", std::string(300, 'q'),
                                     std::string(zorvan_test::driver_name_max(), 'q')}),
    [](const ::testing::TestParamInfo<AttachNameCase>& info) { return info.param.label; });

// The child attaches the descriptor it inherited and writes; the parent reads what it wrote.
// The name of an attached region is read when first asked for: threads that ask at once all
// see it whole, and the read leaves errno alone.
TEST_F(AttachFdTest, NameAskedForByManyThreadsAtOnceIsReadOnceAndWhole) {
    std::unique_ptr<AndroidAshmem> creator(AndroidAshmem::create_ashmem("asked at once", 4096));
    ASSERT_NE(creator, nullptr);
    // The unique_ptr owns the attached object, and deleting it closes this dup.
    const int fd = dup(creator->get_shm_info().shm_fd);
    ASSERT_GE(fd, 0);
    std::unique_ptr<AndroidAshmem> attached(AndroidAshmem::attach_ashmem(fd));
    ASSERT_NE(attached, nullptr);

    // Each thread sets its own errno to 1000 + i before asking. errno is per thread, so a read
    // that touched errno shows up as a mismatch in that thread's slot only; for example, thread 3
    // must still see 1003.
    constexpr int kThreads = 8;
    std::vector<std::string> seen(kThreads);
    std::vector<int> errnos(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            errno = 1000 + i;
            seen[i] = attached->get_shm_info().shm_name;
            errnos[i] = errno;
        });
    }
    // All threads are joined before any slot is checked, so every read has finished.
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[i], "asked at once") << "thread " << i;
        EXPECT_EQ(errnos[i], 1000 + i) << "thread " << i;
    }
}

TEST_F(AttachFdTest, ForkedChildAttachesTheInheritedDescriptor) {
    constexpr size_t kSize = 4096;
    std::unique_ptr<SharedMemory> creator(AndroidAshmem::create_ashmem("across fork", kSize));
    ASSERT_NE(creator, nullptr);
    // The child inherits this descriptor through fork; close-on-exec would matter only across an
    // exec.
    const int fd = dup_cloexec(creator->get_shm_info().shm_fd);
    ASSERT_GE(fd, 0);
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(stdout);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through distinct exit codes rather than gtest assertions, which would only
    // be recorded in the child. _exit skips exit handlers and the stdio buffers copied from the
    // parent.
    if (child == 0) {
        SharedMemory* attached = AndroidAshmem::attach_ashmem(fd);
        if (attached == nullptr) {
            _exit(2);
        }
        if (attached->get_shm_info().shm_size != kSize ||
            attached->get_shm_info().shm_name != "across fork") {
            _exit(3);
        }
        // 17 bytes are the 16 characters plus the terminator.
        if (attached->set_bytes("child wrote this", 17, 64) != 0) {
            _exit(4);
        }
        // Deleting here closes only the child's copy of the descriptor.
        delete attached;
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: attach failed, 3: size or name, 4: set_bytes";
    // The creator's mapping at offset 64 shows what the child wrote through its own mapping.
    EXPECT_STREQ(static_cast<const char*>(creator->get_shm_ptr()) + 64, "child wrote this");
    // The parent's copy was never given to an object, so the test closes it itself.
    close(fd);
}

struct BadFdCase {
    const char* label;
    // open_fd gets the temporary directory and may return -1 on purpose.
    std::function<int(const std::string& dir)> open_fd;  // the descriptor to attach
    const char* error;                                   // strerror of both queries
};

void PrintTo(const BadFdCase& c, std::ostream* os) {
    *os << c.label;
}

class AttachBadFdTest : public AttachFdTest, public ::testing::WithParamInterface<BadFdCase> {};

// A descriptor that is not a region fails the size query and then the name query, both
// printing the descriptor; the factory gives null and the descriptor stays the caller's.
TEST_P(AttachBadFdTest, LogsSizeThenNameAndLeavesTheDescriptor) {
    const BadFdCase& c = GetParam();
    zorvan_test::TempDir dir;
    const int fd = c.open_fd(dir.path());
    // The descriptor as text, for example "-1", as it appears in both log lines.
    const std::string n = std::to_string(fd);

    StdoutCapture capture;
    SharedMemory* shm = AndroidAshmem::attach_ashmem(fd);
    const auto lines = split_lines(capture.stop());
    EXPECT_EQ(shm, nullptr);
    // Deleting a null pointer does nothing; this still frees an object if the attach wrongly
    // returned one.
    delete shm;
    // Two lines are expected: the name query is still tried after the size query fails.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(is_log_line(lines[0], "AndroidAshmem", 'E', "AndroidAshmem",
                            "fail to get ashmem size:" + n + ", " + c.error + "\n"))
        << lines[0];
    EXPECT_TRUE(is_log_line(lines[1], "AndroidAshmem", 'E', "AndroidAshmem",
                            "fail to get ashmem name:" + n + ", " + c.error + "\n"))
        << lines[1];
    // -1 was never open. Any other descriptor must survive the refusal and is closed here by the
    // test.
    if (fd >= 0) {
        EXPECT_TRUE(is_open(fd));
        close(fd);
    }
}

// A regular file answers the ioctl with ENOTTY and -1 gives EBADF; their strerror texts are what
// the log lines carry.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, AttachBadFdTest,
    ::testing::Values(BadFdCase{"RegularFile",
                                [](const std::string& dir) {
                                    return open((dir + "/file").c_str(),
                                                O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                                },
                                "Inappropriate ioctl for device"},
                      BadFdCase{"MinusOne", [](const std::string&) { return -1; },
                                "Bad file descriptor"}),
    [](const ::testing::TestParamInfo<BadFdCase>& info) { return info.param.label; });

// A region of size 0 cannot be mapped: the attach fails at the mapping, with its errno.
TEST_F(AttachFdTest, ZeroSizeFailsAtTheMapping) {
    // The device is opened directly and named but never sized, so its size stays 0.
    const int fd = platform::ashmem_open();
    ASSERT_GE(fd, 0);
    // The ioctl takes the name's address cast to unsigned long.
    ASSERT_EQ(platform::ashmem_ioctl(fd, platform::kAshmemSetName,
                                     reinterpret_cast<unsigned long>("empty")),
              0);

    StdoutCapture capture;
    // errno is cleared first and read right after the attach, so EINVAL is known to come from the
    // attach and not from capture.stop().
    errno = 0;
    SharedMemory* shm = AndroidAshmem::attach_ashmem(fd);
    const int err = errno;
    const auto lines = split_lines(capture.stop());
    EXPECT_EQ(shm, nullptr);
    delete shm;
    EXPECT_EQ(err, EINVAL);
    // Only the mmap line is expected, because the size and name queries succeed on a real region.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_log_line(lines[0], "AndroidAshmem", 'E', "AndroidAshmem",
                            "mmap failed. error info Invalid argument\n"))
        << lines[0];
    // The refused descriptor stays open and the test closes it.
    EXPECT_TRUE(is_open(fd));
    close(fd);
}

struct SizeCase {
    const char* label;
    size_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.label;
}

class AttachSizeTest : public AttachFdTest, public ::testing::WithParamInterface<SizeCase> {};

// The memfd layer's sizes are 64-bit: every region, sparse and far larger than memory would
// hold if touched, attaches with its exact size, and the creator's last byte reads back.
TEST_P(AttachSizeTest, LargeRegionAttachesWithItsExactSize) {
    const size_t size = GetParam().size;
    std::unique_ptr<SharedMemory> creator(AndroidAshmem::create_ashmem("large", size));
    ASSERT_NE(creator, nullptr);
    // Writing only the last byte touches a single page, so the rest of the region stays sparse.
    ASSERT_EQ(creator->set_bytes("z", 1, size - 1), 0);
    const int fd = dup_cloexec(creator->get_shm_info().shm_fd);
    ASSERT_GE(fd, 0);

    StdoutCapture capture;
    std::unique_ptr<SharedMemory> attached(AndroidAshmem::attach_ashmem(fd));
    EXPECT_EQ(capture.stop(), "");
    ASSERT_NE(attached, nullptr);
    // These sizes straddle 2^31 and 2^32, so a size cut to 32 bits would read differently; for
    // example, (1 << 32) + 4096 = 4294971392 would read as 4096.
    EXPECT_EQ(attached->get_shm_info().shm_size, size);
    char* last = nullptr;
    // A direct get at size - 1 returns a pointer into the attached mapping; reading 'z' there
    // shows it reaches the creator's last byte.
    ASSERT_EQ(attached->get_bytes(&last, 1, size - 1, false), 0);
    EXPECT_EQ(*last, 'z');
}

// The sizes are 2147483648, 3221225472, 4294963200, 4294971392 and 8590000128 bytes.
INSTANTIATE_TEST_SUITE_P(
    Sizes, AttachSizeTest,
    ::testing::Values(SizeCase{"TwoGiB", 1ul << 31}, SizeCase{"ThreeGiB", 3ul << 30},
                      SizeCase{"JustBelowFourGiB", (1ul << 32) - 4096},
                      SizeCase{"FourGiBAndAPage", (1ul << 32) + 4096},
                      SizeCase{"EightGiBAnd64KiB", (8ul << 30) + 65536}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.label; });

}  // namespace
