// A server that hands out a region it can still shrink. Once attach_ashmem has returned an
// object, reading its bytes must not fault: the attach either fixes the region's size or
// refuses it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "reliability_support.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using zorvan_test::FdLeakTest;
using zorvan_test::TempDir;

// Forks an attaching process and plays the server itself: it listens on a socket and hands the
// child a memfd descriptor. Once the child reports whether attach_ashmem gave it an object, the
// parent truncates the memfd to zero and then lets the child read every byte. Two pipes fix that
// order: `attached` carries the child's answer and `go_on` releases its read. Each case differs
// only in the memfd flags and the seals set before sending.
constexpr size_t kRegionSize = 2 * 4096;

struct ShrinkCase {
    const char* name;
    // Passed unchanged to memfd_create.
    unsigned memfd_flags;
    int seals;  // added by the server before it sends the descriptor
};

void PrintTo(const ShrinkCase& c, std::ostream* os) {
    *os << c.name;
}

class ShrinkingServer : public FdLeakTest, public ::testing::WithParamInterface<ShrinkCase> {
  protected:
    TempDir dir_;
};

// Returns a listening UNIX stream socket bound at `path`, or -1 if socket, bind or listen fails; a
// backlog of one is enough for the single child.
int listen_at(const std::string& path) {
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (sock < 0 || bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0 ||
        listen(sock, 1) < 0) {
        return -1;
    }
    return sock;
}

TEST_P(ShrinkingServer, AttachedMappingNeverFaults) {
    const ShrinkCase& c = GetParam();
    const std::string path = dir_.file("hostile.sock");
    const int listener = listen_at(path);
    ASSERT_GE(listener, 0);
    const int region = memfd_create("dev/ashmem/hostile", c.memfd_flags);
    ASSERT_GE(region, 0);
    ASSERT_EQ(ftruncate(region, kRegionSize), 0);
    if (c.seals != 0) {
        // Without MFD_ALLOW_SEALING, Linux sets F_SEAL_SEAL at creation. Both cases therefore
        // leave a region to which no seal, F_SEAL_SHRINK included, can be added.
        ASSERT_EQ(fcntl(region, F_ADD_SEALS, c.seals), 0);
    }
    int attached[2], go_on[2];
    ASSERT_EQ(pipe2(attached, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go_on, O_CLOEXEC), 0);

    // Flushed before fork so the child cannot write buffered output a second time.
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The attaching process: tells whether it got an object, then reads all of it.
        std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::attach_ashmem(path));
        const char got = shm ? 'A' : 'N';
        if (write(attached[1], &got, 1) != 1) {
            // Exit codes 3, 4 and 5 name the failed step; a fault while reading shows in
            // describe() as a signal instead.
            _exit(3);
        }
        char c2;
        if (read(go_on[0], &c2, 1) != 1) {
            _exit(4);
        }
        if (shm) {
            // The size comes from the attached object's own info, recorded while the region still
            // had kRegionSize bytes.
            std::vector<char> copy(shm->get_shm_info().shm_size);
            char* dst = copy.data();
            if (shm->get_bytes(&dst, copy.size(), 0, true) != 0) {
                _exit(5);
            }
        }
        _exit(0);
    }
    close(attached[1]);
    close(go_on[0]);

    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "the attaching process never connected";
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    // The connection is closed right after sending.
    EXPECT_TRUE(zorvan_test::send_byte_with_fds(conn, {region}));
    close(conn);
    char got = 0;
    // Waiting for the answer puts the truncation after attach_ashmem has returned in the child.
    EXPECT_EQ(read(attached[0], &got, 1), 1);
    // The server takes the memory away again.
    EXPECT_EQ(ftruncate(region, 0), 0);
    EXPECT_EQ(write(go_on[1], "x", 1), 1);
    const zorvan_test::ChildEnd end = zorvan_test::wait_child(child, std::chrono::seconds(60));
    EXPECT_TRUE(end.exited_with(0))
        << "attaching process (attach " << (got == 'A' ? "returned an object" : "was refused")
        << "): " << end.describe();
    close(attached[0]);
    close(go_on[1]);
    close(region);
    close(listener);
}

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Regions, ShrinkingServer,
    ::testing::Values(ShrinkCase{"MemfdWithoutSealing", MFD_CLOEXEC, 0},
                      ShrinkCase{"SealsLocked", MFD_CLOEXEC | MFD_ALLOW_SEALING, F_SEAL_SEAL}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
