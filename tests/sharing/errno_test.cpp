// What every failing public call leaves in errno, next to the line it logs; and regions larger
// than an int can count, attached by path in another process.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "descriptor_limit.h"
#include "sharing_fixture.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;
using zorvan_test::is_log_line;
using zorvan_test::split_lines;
using zorvan_test::StdoutCapture;

// What a call under test may use: a valid 4 KiB region and a private directory.
struct ErrnoContext {
    AndroidAshmem& region;
    const std::string& dir;
    int fd = -1;  // the descriptor a call attached, for its line
};

// A failed factory is -1 here, a successful one 0.
long factory_result(SharedMemory* shm) {
    delete shm;
    return shm != nullptr ? 0 : -1;
}

struct ErrnoCase {
    const char* label;
    std::function<long(ErrnoContext&)> call;
    int expected_errno;
    const char* func;  // the function that logs the call's last line
    // That line's message, where "{fd}" stands for the descriptor used, "{nul}" for where a
    // path's zero byte is and "{long}" for the length of a path too long.
    std::string message;
};

void PrintTo(const ErrnoCase& c, std::ostream* os) {
    *os << c.label;
}

// A path in `dir` with a zero byte inside it.
std::string with_nul(const std::string& dir) {
    return dir + std::string("/a\0b", 4);
}

// A path in `dir` longer than a socket address can hold.
std::string too_long(const std::string& dir) {
    return dir + "/" + std::string(120, 'p');
}

std::string expand(std::string message, const ErrnoContext& c) {
    const std::pair<std::string, std::string> fields[] = {
        {"{fd}", std::to_string(c.fd)},
        {"{nul}", std::to_string(with_nul(c.dir).find('\0'))},
        {"{long}", std::to_string(too_long(c.dir).size())},
    };
    for (const auto& field : fields) {
        const size_t at = message.find(field.first);
        if (at != std::string::npos) {
            message.replace(at, field.first.size(), field.second);
        }
    }
    return message;
}

class ErrnoTest : public zorvan_sharing::SharingTest,
                  public ::testing::WithParamInterface<ErrnoCase> {};

// The call fails (-1 or nullptr), errno names the failing step, and the last line logged is
// that step's. errno starts as a value no step sets.
TEST_P(ErrnoTest, FailureLeavesTheStepsErrno) {
    const ErrnoCase& c = GetParam();
    std::unique_ptr<AndroidAshmem> region = create("errno");
    ASSERT_NE(region, nullptr);
    ErrnoContext context{*region, dir_.path()};

    StdoutCapture capture;
    errno = EDOM;
    const long result = c.call(context);
    const int err = errno;
    const auto lines = split_lines(capture.stop());

    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, c.expected_errno) << "errno " << err << " (" << std::strerror(err) << ")";
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(is_log_line(lines.back(), "AndroidAshmem", 'E', c.func, expand(c.message, context)))
        << lines.back();
}

int pipe_read_end() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        return -1;
    }
    close(fds[1]);
    return fds[0];
}

// Attaches `fd` and closes it afterwards.
long attach_and_close(ErrnoContext& c, int fd) {
    c.fd = fd;
    const long result = factory_result(AndroidAshmem::attach_ashmem(fd));
    const int err = errno;
    if (fd >= 0) {
        close(fd);
    }
    errno = err;
    return result;
}

// One creation with the soft descriptor limit at the lowest free number.
long create_without_descriptors() {
    // A first creation and deletion while descriptors are free: the sanitizer runtime opens a
    // pipe of its own the first time it checks an object's type.
    delete AndroidAshmem::create_ashmem("warm-up", 1);
    zorvan_test::DescriptorLimit limit(0);
    const long result = factory_result(AndroidAshmem::create_ashmem("no descriptors", 4096));
    const int err = errno;
    limit.restore();
    errno = err;
    return result;
}

const ErrnoCase kErrnoCases[] = {
    {"CreateSizeZero",
     [](ErrnoContext&) { return factory_result(AndroidAshmem::create_ashmem("zero", 0)); }, EINVAL,
     "AndroidAshmem", "mmap failed. error info Invalid argument\n"},
    {"CreateOutOfDescriptors", [](ErrnoContext&) { return create_without_descriptors(); }, EMFILE,
     "AndroidAshmem", "open failed. error info Too many open files\n"},
    {"AttachPipe", [](ErrnoContext& c) { return attach_and_close(c, pipe_read_end()); }, ENOTTY,
     "AndroidAshmem", "fail to get ashmem name:{fd}, Inappropriate ioctl for device\n"},
    {"AttachMinusOne", [](ErrnoContext& c) { return attach_and_close(c, -1); }, EBADF,
     "AndroidAshmem", "fail to get ashmem name:-1, Bad file descriptor\n"},
    {"AttachPathWithoutFile",
     [](ErrnoContext& c) {
         return factory_result(AndroidAshmem::attach_ashmem(c.dir + "/nothing.sock"));
     },
     ENOENT, "connect_server", "LSC connect(): error info: No such file or directory\n"},
    {"AttachPathWithZeroByte",
     [](ErrnoContext& c) { return factory_result(AndroidAshmem::attach_ashmem(with_nul(c.dir))); },
     EINVAL, "connect_server",
     "LSC: the socket path has a zero byte at {nul}. error info: Invalid argument\n"},
    {"ConnectPathTooLong",
     [](ErrnoContext& c) {
         int fd = -1;
         return static_cast<long>(AndroidAshmem::connect_server(too_long(c.dir), fd));
     },
     ENAMETOOLONG, "connect_server", "LSC connect(): error info: File name too long\n"},
    {"ConnectPathWithZeroByte",
     [](ErrnoContext& c) {
         int fd = -1;
         return static_cast<long>(AndroidAshmem::connect_server(with_nul(c.dir), fd));
     },
     EINVAL, "connect_server",
     "LSC: the socket path has a zero byte at {nul}. error info: Invalid argument\n"},
    {"ServePathWithZeroByte",
     [](ErrnoContext& c) { return static_cast<long>(c.region.start_server(with_nul(c.dir))); },
     EINVAL, "start_server",
     "LSS: the socket path has a zero byte at {nul}. error info: Invalid argument\n"},
    {"ServePathTooLong",
     [](ErrnoContext& c) { return static_cast<long>(c.region.start_server(too_long(c.dir))); },
     ENAMETOOLONG, "start_server",
     "LSS: the socket path of {long} bytes is too long. error info: File name too long\n"},
    {"GetOffsetPastTheEnd",
     [](ErrnoContext& c) {
         char byte = 0;
         char* buf = &byte;
         return static_cast<long>(c.region.get_bytes(&buf, 1, 4096, true));
     },
     EINVAL, "get_bytes", "the input offset is invalid. shm-size(4096) <= offset(4096) \n"},
    {"GetLengthPastTheEnd",
     [](ErrnoContext& c) {
         char* buf = nullptr;
         return static_cast<long>(c.region.get_bytes(&buf, 2, 4095, false));
     },
     EINVAL, "get_bytes", "the input len is invalid. (shm-size - offset) 1 < (len) 2\n"},
    {"GetIntoNoBuffer",
     [](ErrnoContext& c) { return static_cast<long>(c.region.get_bytes(nullptr, 1, 0, false)); },
     EINVAL, "get_bytes", "the input buffer is invalid. \n"},
    {"CopyToANullAddress",
     [](ErrnoContext& c) {
         char* buf = nullptr;
         return static_cast<long>(c.region.get_bytes(&buf, 1, 0, true));
     },
     EINVAL, "get_bytes", "the input buffer is invalid. \n"},
    {"SetFromNoBuffer",
     [](ErrnoContext& c) { return static_cast<long>(c.region.set_bytes(nullptr, 1, 0)); }, EINVAL,
     "set_bytes", "the input buffer is invalid. \n"},
    {"SetPastTheEnd",
     [](ErrnoContext& c) { return static_cast<long>(c.region.set_bytes("ab", 2, 4095)); }, EINVAL,
     "set_bytes", "the input len is invalid. (shm-size - offset) 1 < (len) 2\n"},
};

INSTANTIATE_TEST_SUITE_P(Calls, ErrnoTest, ::testing::ValuesIn(kErrnoCases),
                         [](const ::testing::TestParamInfo<ErrnoCase>& info) {
                             return info.param.label;
                         });

class LargeRegionTest : public zorvan_sharing::SharingTest,
                        public ::testing::WithParamInterface<size_t> {};

// Sparse regions past what an int counts attach by path in another process with their exact
// size, and the creator's last byte reads back there.
TEST_P(LargeRegionTest, AttachesByPathWithItsExactSize) {
    const size_t size = GetParam();
    std::unique_ptr<AndroidAshmem> region = create("large", size);
    ASSERT_NE(region, nullptr);
    ASSERT_TRUE(write(*region, size - 1, "z"));
    const std::string path = dir_.file("large.sock");
    ASSERT_EQ(region->start_server(path), 0);
    ASSERT_TRUE(zorvan_sharing::wait_listening(path));

    const zorvan_sharing::PeerRun run =
        zorvan_sharing::run_peer({"attach", path, "expect", std::to_string(size - 1), "z"});
    region->stop_server();
    EXPECT_EQ(run.exit_code, zorvan_sharing::kPeerOk) << run.output;
    EXPECT_EQ(zorvan_sharing::parse_attached(run.output).size, size) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeRegionTest,
                         ::testing::Values(size_t{3} << 30, (size_t{4} << 30) + 4096),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return info.param == (size_t{3} << 30) ? "ThreeGiB"
                                                                    : "FourGiBAndAPage";
                         });

}  // namespace
