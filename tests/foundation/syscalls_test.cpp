// memfd_create and statx as the platform layer calls them: through the C library's wrappers, or
// as system calls where the target's C library has no wrapper (bionic before API 30). This file
// is built both ways; ZORVAN_EXPECT_LIBC_WRAPPERS says which way this build goes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "os/syscalls.h"
#include "test_support.h"

namespace {

using Zorvan::platform::sys_memfd_create;
using Zorvan::platform::sys_statx;

// Exercises the platform layer's memfd_create and statx calls against the kernel. The checks cover
// the descriptor's /proc link name, its close-on-exec flag and its seals, the errno on rejected
// input, and statx's answers compared with fstat's. The first test pins which path this build
// compiled, the C library wrapper or the raw system call, so the other tests speak for that path.
// Each test closes the descriptors it opens.
class SyscallsTest : public zorvan_test::FdLeakTest {};

std::string link_of(int fd) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink does not add a terminator, so the string is built from the count it returns; on
    // failure the empty result matches no expected link.
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

TEST_F(SyscallsTest, GoesTheWayTheBuildSays) {
    // The build macro is compared with 0 to turn it into the bool the function returns.
    EXPECT_EQ(Zorvan::platform::syscalls_use_libc_wrappers(), ZORVAN_EXPECT_LIBC_WRAPPERS != 0);
}

TEST_F(SyscallsTest, MemfdCreateMakesANamedSealableFile) {
    const int fd = sys_memfd_create("zorvan syscalls", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0) << strerror(errno);
    // A memfd has no directory entry, so its /proc link shows the given name after "/memfd:" and
    // is marked deleted.
    EXPECT_EQ(link_of(fd), "/memfd:zorvan syscalls (deleted)");
    EXPECT_TRUE(zorvan_test::is_cloexec(fd));
    EXPECT_EQ(fcntl(fd, F_GET_SEALS), 0);
    // With sealing allowed the file starts with no seals, and the two added must read back
    // exactly.
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK), 0);
    EXPECT_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_GROW | F_SEAL_SHRINK);
    close(fd);
}

TEST_F(SyscallsTest, MemfdCreateTakesTheFlagsAsGiven) {
    const int fd = sys_memfd_create("plain", 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Flags of 0 must reach the kernel unchanged: nothing adds close-on-exec behind the caller's
    // back.
    EXPECT_FALSE(zorvan_test::is_cloexec(fd));
    EXPECT_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_SEAL);  // no sealing asked for
    close(fd);
}

struct MemfdErrorCase {
    const char* what;
    std::string name;
    unsigned int flags;
};

void PrintTo(const MemfdErrorCase& c, std::ostream* os) {
    *os << c.what;
}

class MemfdErrorTest : public SyscallsTest, public ::testing::WithParamInterface<MemfdErrorCase> {};

TEST_P(MemfdErrorTest, FailsWithEinval) {
    const MemfdErrorCase& c = GetParam();
    // errno is cleared first so the EINVAL can only come from this call.
    errno = 0;
    EXPECT_EQ(sys_memfd_create(c.name.c_str(), c.flags), -1);
    EXPECT_EQ(errno, EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Errors, MemfdErrorTest,
                         ::testing::Values(MemfdErrorCase{"unknown flag", "x", 0x40000000U},
                                           MemfdErrorCase{"name of 250 bytes",
                                                          std::string(250, 'n'), MFD_CLOEXEC}));

TEST_F(SyscallsTest, StatxReadsIdentityAndSize) {
    const int fd = sys_memfd_create("statx", MFD_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    // 12345 is not a multiple of any page size, so the size check shows statx reports the exact
    // byte length.
    ASSERT_EQ(ftruncate(fd, 12345), 0);
    struct statx sx {};
    ASSERT_EQ(sys_statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE, &sx), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // statx may fill more fields than asked for, so only the two requested bits are required.
    EXPECT_EQ(sx.stx_mask & (STATX_INO | STATX_SIZE), STATX_INO | STATX_SIZE);
    EXPECT_EQ(sx.stx_ino, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(sx.stx_size, 12345u);
    close(fd);
}

TEST_F(SyscallsTest, StatxReportsErrors) {
    struct statx sx {};
    errno = 0;
    // Both failures must surface as -1 with errno set, whichever path the build takes.
    EXPECT_EQ(sys_statx(-1, "", AT_EMPTY_PATH, STATX_SIZE, &sx), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(sys_statx(AT_FDCWD, "/nonexistent/zorvan", 0, STATX_SIZE, &sx), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
