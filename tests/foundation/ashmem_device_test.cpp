// The ashmem layer on its own: regions, their names and sizes as other holders see them, the
// state after mapping, and descriptors that are not regions.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "backend/ashmem_device.h"
#include "driver_probe.h"
#include "os/fd_passing.h"
#include "test_support.h"

namespace {

using namespace Zorvan::platform;

// Each request on `fd` fails with `error` and GET_NAME writes nothing (SET_NAME asks for
// `new_name`).
void expect_every_request_fails(int fd, const char* new_name, int error) {
    char name[kAshmemNameLen] = {};
    const struct {
        unsigned long request;
        unsigned long arg;
    } requests[] = {
        {kAshmemSetName, reinterpret_cast<unsigned long>(new_name)},
        {kAshmemGetName, reinterpret_cast<unsigned long>(name)},
        {kAshmemSetSize, 4096},
        {kAshmemGetSize, 0},
        {kAshmemSetProtMask, PROT_READ},
        {kAshmemGetProtMask, 0},
    };
    for (const auto& r : requests) {
        errno = 0;
        EXPECT_LT(ashmem_ioctl(fd, r.request, r.arg), 0) << std::hex << r.request;
        EXPECT_EQ(errno, error) << std::hex << r.request;
    }
    EXPECT_EQ(name[0], '\0') << "GET_NAME wrote a name";
}

class AshmemDeviceTest : public zorvan_test::FdLeakTest {};

size_t name_max() {
    return zorvan_test::driver_name_max();
}

int set_name(int fd, const std::string& name) {
    return ashmem_ioctl(fd, kAshmemSetName, reinterpret_cast<unsigned long>(name.c_str()));
}

// GET_NAME into a zeroed buffer; "<errno N>" when the request fails.
std::string get_name(int fd) {
    char name[kAshmemNameLen] = {};
    if (ashmem_ioctl(fd, kAshmemGetName, reinterpret_cast<unsigned long>(name)) != 0) {
        return "<errno " + std::to_string(errno) + ">";
    }
    return name;
}

int get_size(int fd) {
    return ashmem_ioctl(fd, kAshmemGetSize, 0);
}

TEST_F(AshmemDeviceTest, OpenGivesAnUnnamedUnsizedCloexecRegion) {
    const int fd = ashmem_open();
    ASSERT_GE(fd, 0);
    expect_new_fds_cloexec();
    EXPECT_EQ(get_name(fd), "dev/ashmem");
    EXPECT_EQ(get_size(fd), 0);
    close(fd);
}

struct NameCase {
    const char* label;
    std::string name;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.label;
}

class AshmemNameTest : public AshmemDeviceTest, public ::testing::WithParamInterface<NameCase> {
  protected:
    std::string expected() const {
        const std::string& name = GetParam().name;
        return name.empty() ? "dev/ashmem" : name.substr(0, name_max());
    }
};

// The name reads back in this process, in a forked child, and through a descriptor received
// over a socket; longer names are cut to the limit.
TEST_P(AshmemNameTest, NameReadsBackForEveryHolder) {
    const int fd = ashmem_open();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(set_name(fd, GetParam().name), 0);
    EXPECT_TRUE(zorvan_test::is_cloexec(fd)) << "naming lost close-on-exec";
    EXPECT_EQ(get_name(fd), expected());
    EXPECT_EQ(get_size(fd), 0);

    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(get_name(fd) == expected() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child read another name";

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(SendFd(pair[0], fd), 0);
    int received = -1;
    ASSERT_EQ(ReceiveFd(pair[1], &received), 0);
    EXPECT_NE(received, fd);
    EXPECT_EQ(get_name(received), expected());
    close(received);
    close(pair[0]);
    close(pair[1]);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Names, AshmemNameTest,
    ::testing::Values(NameCase{"Plain", "region"}, NameCase{"Empty", ""},
                      NameCase{"WithSlashes", "a/b/c"}, NameCase{"WithSpaces", "x y z"},
                      // Looks like the suffix the kernel adds to the link of a memfd.
                      NameCase{"DeletedSuffix", "name (deleted)"},
                      NameCase{"AtTheLimit", std::string(name_max(), 'm')},
                      NameCase{"OneOverTheLimit", std::string(name_max() + 1, 'o')},
                      NameCase{"FullBuffer", std::string(kAshmemNameLen - 1, 'f')},
                      NameCase{"LongerThanTheBuffer", std::string(400, 'l')}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.label; });

TEST_F(AshmemDeviceTest, NamingKeepsTheCloexecFlagAsItWas) {
    const int fd = ashmem_open();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETFD, 0), 0);
    ASSERT_EQ(set_name(fd, "inheritable"), 0);
    EXPECT_FALSE(zorvan_test::is_cloexec(fd));
    EXPECT_EQ(get_name(fd), "inheritable");
    close(fd);
}

TEST_F(AshmemDeviceTest, SizeReadsBackAndCanChangeUntilMapped) {
    const int fd = ashmem_open();
    ASSERT_GE(fd, 0);
    const struct {
        unsigned long size;
        int read_back;
    } steps[] = {
        {4096, 4096},
        {1, 1},
        {(1ul << 20) + 5, (1 << 20) + 5},
        {(1ul << 31) - 1, INT_MAX},
        {1ul << 31, INT_MIN},  // GET_SIZE's result is an int
        {0, 0},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(ashmem_ioctl(fd, kAshmemSetSize, step.size), 0) << step.size;
        EXPECT_EQ(get_size(fd), step.read_back) << step.size;
    }
    close(fd);
}

// Naming a sized region keeps its size.
TEST_F(AshmemDeviceTest, NamingAfterSizingKeepsTheSize) {
    const int fd = ashmem_open();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ashmem_ioctl(fd, kAshmemSetSize, 12345), 0);
    ASSERT_EQ(set_name(fd, "sized first"), 0);
    EXPECT_EQ(get_size(fd), 12345);
    EXPECT_EQ(get_name(fd), "sized first");
    close(fd);
}

struct MappedCase {
    const char* label;
    // Another descriptor of the region to map through, or -1 to map `fd` itself.
    std::function<int(int fd)> other_descriptor;
};

void PrintTo(const MappedCase& c, std::ostream* os) {
    *os << c.label;
}

class AshmemMappedTest : public AshmemDeviceTest,
                         public ::testing::WithParamInterface<MappedCase> {};

// Once any holder has mapped the region, its name and size are fixed, also after unmapping.
TEST_P(AshmemMappedTest, NameAndSizeAreFixedOnceMapped) {
    constexpr size_t kSize = 4096;
    const int fd = ashmem_open();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(set_name(fd, "mapped"), 0);
    ASSERT_EQ(ashmem_ioctl(fd, kAshmemSetSize, kSize), 0);
    const int other = GetParam().other_descriptor(fd);
    const int map_fd = other >= 0 ? other : fd;
    void* ptr = ashmem_mmap(kSize, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd, 0);
    ASSERT_NE(ptr, MAP_FAILED);

    for (int round = 0; round < 2; ++round) {
        errno = 0;
        EXPECT_LT(set_name(fd, "renamed"), 0);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_LT(ashmem_ioctl(fd, kAshmemSetSize, 2 * kSize), 0);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_LT(ashmem_ioctl(fd, kAshmemSetSize, kSize), 0) << "even to the same size";
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(get_name(fd), "mapped");
        EXPECT_EQ(get_size(fd), static_cast<int>(kSize));
        if (round == 0) {
            ASSERT_EQ(munmap(ptr, kSize), 0);  // still fixed afterwards
        }
    }
    if (other >= 0) {
        close(other);
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, AshmemMappedTest,
    ::testing::Values(MappedCase{"SameDescriptor", [](int) { return -1; }},
                      MappedCase{"Duplicate", [](int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }},
                      // A second open file of the same region.
                      MappedCase{"Reopened",
                                 [](int fd) {
                                     const std::string path = "/proc/self/fd/" + std::to_string(fd);
                                     return open(path.c_str(), O_RDWR | O_CLOEXEC);
                                 }}),
    [](const ::testing::TestParamInfo<MappedCase>& info) { return info.param.label; });

struct RefusedMapCase {
    const char* label;
    unsigned long size;  // 0: never sized
    size_t map_len;
};

void PrintTo(const RefusedMapCase& c, std::ostream* os) {
    *os << c.label;
}

class AshmemRefusedMapTest : public AshmemDeviceTest,
                             public ::testing::WithParamInterface<RefusedMapCase> {};

// A mapping the region cannot back is refused and fixes nothing: the region can be sized
// afterwards and then mapped.
TEST_P(AshmemRefusedMapTest, RefusedMappingLeavesTheSizeSettable) {
    const RefusedMapCase& c = GetParam();
    const long page = sysconf(_SC_PAGESIZE);
    const int fd = ashmem_open();
    ASSERT_GE(fd, 0);
    if (c.size > 0) {
        ASSERT_EQ(ashmem_ioctl(fd, kAshmemSetSize, c.size), 0);
    }
    errno = 0;
    EXPECT_EQ(ashmem_mmap(c.map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);

    const size_t size = 4 * static_cast<size_t>(page);
    EXPECT_EQ(ashmem_ioctl(fd, kAshmemSetSize, size), 0) << "the refusal fixed the size";
    EXPECT_EQ(get_size(fd), static_cast<int>(size));
    void* ptr = ashmem_mmap(size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(ptr, MAP_FAILED);
    static_cast<char*>(ptr)[size - 1] = 1;
    munmap(ptr, size);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, AshmemRefusedMapTest,
    ::testing::Values(RefusedMapCase{"NeverSized", 0, 4096},
                      RefusedMapCase{"ShorterThanTheMapping", 4096, 3 * 4096},
                      RefusedMapCase{"APageShortAfterRounding", 4097, 3 * 4096}),
    [](const ::testing::TestParamInfo<RefusedMapCase>& info) { return info.param.label; });

// The page that holds a region's last byte maps to its end and can be written there, as on
// the device, which rounds a region up to whole pages.
TEST_F(AshmemDeviceTest, LastPartialPageMapsToItsEnd) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (const size_t size : {size_t{1}, page - 1, page + 1, 3 * page - 100}) {
        SCOPED_TRACE(size);
        const int fd = ashmem_open();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ashmem_ioctl(fd, kAshmemSetSize, size), 0);
        const size_t whole = (size + page - 1) / page * page;
        void* ptr = ashmem_mmap(whole, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(ptr, MAP_FAILED);
        char* bytes = static_cast<char*>(ptr);
        bytes[whole - 1] = 7;  // would raise SIGBUS past the last page
        EXPECT_EQ(bytes[whole - 1], 7);
        EXPECT_EQ(get_size(fd), static_cast<int>(size)) << "the region keeps its own size";
        munmap(ptr, whole);
        close(fd);
    }
}

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif
#ifndef F_SEAL_EXEC
#define F_SEAL_EXEC 0x0020
#endif

// Whether this system forbids executable memfds (vm.memfd_noexec = 2).
bool executable_memfds_forbidden() {
    std::ifstream in("/proc/sys/vm/memfd_noexec");
    int value = 0;
    return (in >> value) && value >= 2;
}

// A region starts with the exec right in its mode, where the kernel can take it away for good
// (F_SEAL_EXEC, Linux 6.3 on): losing it clears the exec bits and seals them, so that nobody,
// root included, can set them again. Under vm.memfd_noexec = 2 regions never have it.
TEST_F(AshmemDeviceTest, TheExecRightLivesInTheModeAndIsSealedWhenLost) {
    if (ashmem_device_present()) {
        GTEST_SKIP() << "regions come from the device here";
    }
    const int probe = memfd_create("probe", MFD_CLOEXEC | MFD_NOEXEC_SEAL);
    if (probe < 0) {
        GTEST_SKIP() << "this kernel has no F_SEAL_EXEC";
    }
    close(probe);
    const bool forbidden = executable_memfds_forbidden();
    unsigned long failed = 0;
    const int fds[] = {ashmem_open(), ashmem_create("named", 4096, &failed)};
    for (const int fd : fds) {
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ((st.st_mode & 0111) == 0, forbidden) << std::oct << st.st_mode;
        EXPECT_EQ((fcntl(fd, F_GET_SEALS) & F_SEAL_EXEC) != 0, forbidden);
        const int mask = ashmem_ioctl(fd, kAshmemGetProtMask, 0);
        EXPECT_EQ((mask & PROT_EXEC) == 0, forbidden);
        if (!forbidden) {
            ASSERT_EQ(ashmem_ioctl(fd, kAshmemSetProtMask, PROT_READ | PROT_WRITE), 0);
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_EQ(st.st_mode & 0111, 0u);
            EXPECT_NE(fcntl(fd, F_GET_SEALS) & F_SEAL_EXEC, 0);
            errno = 0;
            EXPECT_EQ(fchmod(fd, 0777), -1) << "the exec bits could be set again";
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(ashmem_ioctl(fd, kAshmemGetProtMask, 0), PROT_READ | PROT_WRITE);
        }
        close(fd);
    }
}

struct ForeignCase {
    const char* label;
    std::function<int(const std::string& dir)> open_fd;
};

void PrintTo(const ForeignCase& c, std::ostream* os) {
    *os << c.label;
}

class AshmemForeignTest : public AshmemDeviceTest,
                          public ::testing::WithParamInterface<ForeignCase> {};

// Every request on a descriptor that is not a region fails with ENOTTY and leaves it alone.
TEST_P(AshmemForeignTest, EveryRequestFailsWithEnotty) {
    zorvan_test::TempDir dir;
    const int fd = GetParam().open_fd(dir.path());
    ASSERT_GE(fd, 0);
    struct stat before {};
    ASSERT_EQ(fstat(fd, &before), 0);
    expect_every_request_fails(fd, "taken over", ENOTTY);
    struct stat after {};
    ASSERT_EQ(fstat(fd, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the descriptor now refers to another file";
    EXPECT_EQ(after.st_size, before.st_size);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, AshmemForeignTest,
    ::testing::Values(
        ForeignCase{"RegularFile",
                    [](const std::string& dir) {
                        return open((dir + "/f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                    }},
        ForeignCase{
            "Socket",
            [](const std::string&) { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }},
        ForeignCase{"OthersMemfd",
                    [](const std::string&) { return memfd_create("someone else", MFD_CLOEXEC); }},
        ForeignCase{"SealableMemfdWithASimilarName",
                    [](const std::string&) {
                        return memfd_create("dev/ashmemx", MFD_CLOEXEC | MFD_ALLOW_SEALING);
                    }},
        // A number that a region had, now another process's memfd (the number is remembered).
        ForeignCase{"MemfdAtAFormerRegionsNumber",
                    [](const std::string&) {
                        const int region = ashmem_open();
                        EXPECT_EQ(get_name(region), "dev/ashmem");
                        EXPECT_EQ(get_size(region), 0);
                        close(region);
                        const int fd =
                            memfd_create("someone else", MFD_CLOEXEC | MFD_ALLOW_SEALING);
                        EXPECT_EQ(fd, region) << "expected the same number";
                        return fd;
                    }},
        ForeignCase{"CharacterDevice",
                    [](const std::string&) { return open("/dev/null", O_RDWR | O_CLOEXEC); }}),
    [](const ::testing::TestParamInfo<ForeignCase>& info) { return info.param.label; });

TEST_F(AshmemDeviceTest, ClosedDescriptorFailsWithEbadf) {
    const int fd = ashmem_open();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(close(fd), 0);
    expect_every_request_fails(fd, "x", EBADF);
}

TEST_F(AshmemDeviceTest, UnknownRequestFailsWithEnotty) {
    const int fd = ashmem_open();
    ASSERT_GE(fd, 0);
    for (unsigned long request : {0x77ffUL, 0UL, 0x41007702UL}) {
        errno = 0;
        EXPECT_LT(ashmem_ioctl(fd, request, 0), 0) << std::hex << request;
        EXPECT_EQ(errno, ENOTTY) << std::hex << request;
    }
    EXPECT_EQ(get_name(fd), "dev/ashmem");
    close(fd);
}

}  // namespace
