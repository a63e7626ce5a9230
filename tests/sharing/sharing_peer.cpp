// The other process of the descriptor-sharing tests. The tests start it with posix_spawn and
// judge it by its exit code (PeerExit in sharing_support.h) and by what it prints.
//
//   sharing_peer attach PATH [expect OFFSET TEXT | write OFFSET TEXT]...
//       attaches by path, prints "attached fd=N size=S name=NAME", then checks or writes the
//       given bytes in the order given, and deletes the object.
//   sharing_peer attach-two PATH OFFSET TEXT
//       attaches twice, checks that the two objects hold different descriptors, deletes the
//       first, and writes and reads TEXT at OFFSET through the second.
//   sharing_peer connect-close PATH
//       connects a plain socket to PATH and closes it at once, without reading.
//   sharing_peer as UID GID COMMAND...
//       runs COMMAND as that user and group (no supplementary groups); needs root.
//   sharing_peer read-only PATH ACK_PATH ROUNDS
//       attaches the region served at PATH, which must come read-only, and tries every way
//       to write it that its descriptor offers, each of which must fail. Then, for each round
//       N from 1 to ROUNDS, it stores N as a 32-bit number at offset 0 of the region served at
//       ACK_PATH and waits until the read-only region holds the string "round N" at offset 0.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sharing_support.h"
#include "wait_until.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using zorvan_sharing::PeerExit;

int fail(PeerExit code, const char* what) {
    std::fprintf(stderr, "peer: %s\n", what);
    std::fflush(stdout);
    return code;
}

int check_bytes(const AndroidAshmem& shm, size_t offset, const std::string& text) {
    std::vector<char> seen(text.size());
    char* buf = seen.data();
    if (shm.get_bytes(&buf, seen.size(), offset, true) != 0) {
        return fail(zorvan_sharing::kPeerBytesDiffer, "get_bytes refused");
    }
    if (std::string(seen.begin(), seen.end()) != text) {
        std::fprintf(stderr, "peer: at %zu saw \"%s\", expected \"%s\"\n", offset,
                     std::string(seen.begin(), seen.end()).c_str(), text.c_str());
        return zorvan_sharing::kPeerBytesDiffer;
    }
    return zorvan_sharing::kPeerOk;
}

int attach(int argc, char** argv) {
    if (argc < 3 || (argc - 3) % 3 != 0) {
        return fail(zorvan_sharing::kPeerUsage, "usage: attach PATH [expect|write OFFSET TEXT]...");
    }
    std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::attach_ashmem(std::string(argv[2])));
    if (!shm) {
        const std::string why = std::string("attach_ashmem returned null: ") + std::strerror(errno);
        return fail(zorvan_sharing::kPeerAttachFailed, why.c_str());
    }
    const auto& info = shm->get_shm_info();
    std::printf("attached fd=%d size=%zu name=%s\n", info.shm_fd, info.shm_size,
                info.shm_name.c_str());
    for (int i = 3; i < argc; i += 3) {
        const std::string op = argv[i];
        const size_t offset = std::strtoul(argv[i + 1], nullptr, 10);
        const std::string text = argv[i + 2];
        if (op == "expect") {
            const int rc = check_bytes(*shm, offset, text);
            if (rc != zorvan_sharing::kPeerOk) {
                std::fflush(stdout);
                return rc;
            }
        } else if (op == "write") {
            if (shm->set_bytes(text.data(), text.size(), offset) != 0) {
                return fail(zorvan_sharing::kPeerWriteFailed, "set_bytes refused");
            }
        } else {
            return fail(zorvan_sharing::kPeerUsage, "unknown operation");
        }
    }
    std::fflush(stdout);
    return zorvan_sharing::kPeerOk;
}

int attach_two(int argc, char** argv) {
    if (argc != 5) {
        return fail(zorvan_sharing::kPeerUsage, "usage: attach-two PATH OFFSET TEXT");
    }
    const std::string path = argv[2];
    const size_t offset = std::strtoul(argv[3], nullptr, 10);
    const std::string text = argv[4];
    std::unique_ptr<AndroidAshmem> first(AndroidAshmem::attach_ashmem(path));
    std::unique_ptr<AndroidAshmem> second(AndroidAshmem::attach_ashmem(path));
    if (!first || !second) {
        return fail(zorvan_sharing::kPeerAttachFailed, "attach_ashmem returned null");
    }
    const int second_fd = second->get_shm_info().shm_fd;
    std::printf("attached fds %d %d sizes %zu %zu\n", first->get_shm_info().shm_fd, second_fd,
                first->get_shm_info().shm_size, second->get_shm_info().shm_size);
    if (first->get_shm_info().shm_fd == second_fd) {
        return fail(zorvan_sharing::kPeerSameDescriptor, "both objects hold one descriptor");
    }
    first.reset();
    if (fcntl(second_fd, F_GETFD) < 0) {
        return fail(zorvan_sharing::kPeerDescriptorClosed,
                    "deleting the first object closed the second one's descriptor");
    }
    if (second->set_bytes(text.data(), text.size(), offset) != 0) {
        return fail(zorvan_sharing::kPeerWriteFailed, "set_bytes refused");
    }
    const int rc = check_bytes(*second, offset, text);
    std::fflush(stdout);
    return rc;
}

int connect_close(int argc, char** argv) {
    if (argc != 3) {
        return fail(zorvan_sharing::kPeerUsage, "usage: connect-close PATH");
    }
    const std::string path = argv[2];
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        return fail(zorvan_sharing::kPeerUsage, "path too long");
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
        return fail(zorvan_sharing::kPeerConnectFailed, std::strerror(errno));
    }
    close(sock);
    return zorvan_sharing::kPeerOk;
}

// Fails unless `what` was refused: `refused` is true when the call failed.
bool expect_refused(bool refused, const char* what) {
    const int err = errno;
    if (!refused) {
        std::fprintf(stderr, "peer: %s was allowed\n", what);
        return false;
    }
    std::printf("refused: %s (%s)\n", what, std::strerror(err));
    return true;
}

// Every way to write a region that holding its descriptor offers, none of which may work.
bool every_write_refused(AndroidAshmem& shm) {
    const int fd = shm.get_shm_info().shm_fd;
    const size_t size = shm.get_shm_info().shm_size;
    bool ok = true;
    errno = 0;
    ok &= expect_refused(shm.set_bytes("x", 1, 0) != 0 && errno == EACCES, "set_bytes");

    void* raw = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok &= expect_refused(raw == MAP_FAILED, "a writable shared mmap of the descriptor");
    if (raw != MAP_FAILED) {
        munmap(raw, size);
    }
    ok &= expect_refused(mprotect(shm.get_shm_ptr(), size, PROT_READ | PROT_WRITE) != 0,
                         "mprotect of the read-only mapping to writing");
    ok &= expect_refused(pwrite(fd, "x", 1, 0) != 1, "pwrite on the descriptor");

    // A reopen for writing may be allowed (by the file's mode); writing through it may not.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const int reopened = open(proc.c_str(), O_RDWR | O_CLOEXEC);
    if (reopened < 0) {
        ok &= expect_refused(true, "reopening for writing");
    } else {
        void* again = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, reopened, 0);
        ok &= expect_refused(again == MAP_FAILED, "a writable mmap of the reopened descriptor");
        if (again != MAP_FAILED) {
            munmap(again, size);
        }
        ok &= expect_refused(pwrite(reopened, "x", 1, 0) != 1, "pwrite on the reopened one");
        close(reopened);
    }

    // Changing the size would drop or zero bytes.
    const off_t length = static_cast<off_t>(size);
    ok &= expect_refused(ftruncate(fd, length + 4096) != 0, "ftruncate to grow");
    ok &= expect_refused(ftruncate(fd, length / 2) != 0, "ftruncate to shrink");
    ok &= expect_refused(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, length) != 0,
                         "punching a hole");
    std::fflush(stdout);
    return ok;
}

int read_only(int argc, char** argv) {
    if (argc != 5) {
        return fail(zorvan_sharing::kPeerUsage, "usage: read-only PATH ACK_PATH ROUNDS");
    }
    const int rounds = std::atoi(argv[4]);
    std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::attach_ashmem(std::string(argv[2])));
    if (!shm) {
        return fail(zorvan_sharing::kPeerAttachFailed, "attach_ashmem returned null");
    }
    const auto& info = shm->get_shm_info();
    std::printf("attached fd=%d size=%zu name=%s\n", info.shm_fd, info.shm_size,
                info.shm_name.c_str());
    if (shm->is_writable()) {
        return fail(zorvan_sharing::kPeerWriteAllowed, "the region attached writable");
    }
    if (!every_write_refused(*shm)) {
        return fail(zorvan_sharing::kPeerWriteAllowed, "a write was allowed");
    }

    std::unique_ptr<AndroidAshmem> acks(AndroidAshmem::attach_ashmem(std::string(argv[3])));
    if (!acks || !acks->is_writable()) {
        return fail(zorvan_sharing::kPeerAttachFailed, "no writable acknowledgement region");
    }
    auto* ack = static_cast<std::uint32_t*>(acks->get_shm_ptr());
    for (int round = 1; round <= rounds; ++round) {
        __atomic_store_n(ack, static_cast<std::uint32_t>(round), __ATOMIC_RELEASE);
        const std::string expected = "round " + std::to_string(round);
        std::string seen(expected.size() + 1, '\0');
        bool refused = false;
        const bool shown = zorvan_test::wait_until(
            [&] {
                char* buf = seen.data();
                refused = shm->get_bytes(&buf, seen.size(), 0, true) != 0;
                return refused || std::memcmp(seen.data(), expected.c_str(), seen.size()) == 0;
            },
            zorvan_test::Polling{std::chrono::seconds(60), std::chrono::milliseconds(1)});
        if (refused) {
            return fail(zorvan_sharing::kPeerBytesDiffer, "get_bytes refused");
        }
        if (!shown) {
            std::fprintf(stderr, "peer: round %d never showed\n", round);
            return fail(zorvan_sharing::kPeerTimedOut, "the creator's write did not show");
        }
        std::printf("saw %s\n", expected.c_str());
    }
    std::fflush(stdout);
    return zorvan_sharing::kPeerOk;
}

int run(int argc, char** argv);

int run_as(int argc, char** argv) {
    if (argc < 5) {
        return fail(zorvan_sharing::kPeerUsage, "usage: as UID GID COMMAND...");
    }
    const uid_t uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    const gid_t gid = static_cast<gid_t>(std::strtoul(argv[3], nullptr, 10));
    if (setgroups(0, nullptr) < 0 || setresgid(gid, gid, gid) < 0 || setresuid(uid, uid, uid) < 0) {
        return fail(zorvan_sharing::kPeerUsage, std::strerror(errno));
    }
    // The command's words follow, as if it had been called on its own.
    argv[3] = argv[0];
    return run(argc - 3, argv + 3);
}

int run(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "as") {
        return run_as(argc, argv);
    }
    if (command == "attach") {
        return attach(argc, argv);
    }
    if (command == "attach-two") {
        return attach_two(argc, argv);
    }
    if (command == "connect-close") {
        return connect_close(argc, argv);
    }
    if (command == "read-only") {
        return read_only(argc, argv);
    }
    return fail(zorvan_sharing::kPeerUsage, "unknown command");
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
