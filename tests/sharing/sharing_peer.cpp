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
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sharing_support.h"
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
    return fail(zorvan_sharing::kPeerUsage, "unknown command");
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
