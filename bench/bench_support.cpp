/*
 * Shared helpers for the benchmarks. A hand-written Unix-socket server runs one background thread
 * that sends the same descriptor over SCM_RIGHTS to each client that connects. Matching
 * hand-written clients receive that descriptor and can map it and check the kMagic marks. Other
 * helpers count the process's descriptors and mappings from /proc and manage a temporary directory
 * that is deleted with its files. HandServer::stop wakes the blocked accept by shutting the
 * listening socket, joins the thread, then closes the socket and removes its file.
 * wait_until_serving polls with the plain client until a descriptor arrives.
 */
#include "bench_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "zorvan/log.h"

namespace zorvan_bench {
namespace {

bool fill_address(const std::string& path, sockaddr_un& addr) {
    // sun_path must keep room for its terminating NUL: with a 108-byte sun_path a 107-character
    // path fits and the memset leaves the last byte zero, while 108 characters fail with
    // ENAMETOOLONG.
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

int send_one_fd(int sock, int fd) {
    // The single data byte carries the control message; receive_one_fd refuses any read that is
    // not exactly one byte.
    char byte = 0;
    iovec iov{&byte, 1};
    // The union aligns the control buffer for cmsghdr, as CMSG_FIRSTHDR and CMSG_DATA require.
    union {
        char bytes[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
    } control;
    std::memset(&control, 0, sizeof(control));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof(control.bytes);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE; success means the
    // one byte was sent.
    return sendmsg(sock, &msg, MSG_NOSIGNAL) == 1 ? 0 : -1;
}

int receive_one_fd(int sock) {
    char byte = 0;
    iovec iov{&byte, 1};
    union {
        char bytes[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
    } control;
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof(control.bytes);
    // MSG_CMSG_CLOEXEC sets close-on-exec on the received descriptor as part of the receive
    // itself.
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    // Anything other than one SCM_RIGHTS header holding exactly one int is rejected.
    if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS ||
        cmsg->cmsg_len != CMSG_LEN(sizeof(int))) {
        return -1;
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
    return fd;
}

// A file that cannot be opened counts as zero lines.
int count_lines(const char* file) {
    std::ifstream in(file);
    int lines = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++lines;
    }
    return lines;
}

}  // namespace

// size must be at least 1; with size 1 both writes hit the same byte.
void mark_region(void* p, size_t size) {
    auto* bytes = static_cast<unsigned char*>(p);
    bytes[0] = kMagic;
    bytes[size - 1] = kMagic;
}

bool region_marked(const void* p, size_t size) {
    // volatile forces both bytes to be read from the mapping itself.
    const auto* bytes = static_cast<const volatile unsigned char*>(p);
    return size > 0 && bytes[0] == kMagic && bytes[size - 1] == kMagic;
}

int count_open_fds() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    // opendir's own descriptor shows up in the listing: with only stdin, stdout and stderr open,
    // four entries are counted and 3 is returned.
    return count - 1;  // the directory's own descriptor
}

int count_mappings() {
    return count_lines("/proc/self/maps");
}

void quiet_library_log() {
    Zorvan::set_zorvan_log_level(Zorvan::Warning);
}

BenchDir::BenchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/zorvan-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = pattern;
}

BenchDir::~BenchDir() {
    // Only plain entries one level deep are removed; names starting with '.' are skipped, which
    // also skips . and ..
    if (DIR* dir = opendir(path_.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                unlink((path_ + "/" + entry->d_name).c_str());
            }
        }
        closedir(dir);
    }
    rmdir(path_.c_str());
}

bool HandServer::start(const std::string& path, int fd, int backlog) {
    sockaddr_un addr;
    if (!fill_address(path, addr)) {
        return false;
    }
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    // Removes a socket file left at path so bind does not fail on an existing name.
    unlink(path.c_str());
    if (bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0 ||
        listen(sock, backlog) < 0) {
        // close could overwrite errno, and start promises the bind or listen error.
        const int saved = errno;
        close(sock);
        errno = saved;
        return false;
    }
    path_ = path;
    fd_ = fd;
    listen_fd_ = sock;
    // Set before the thread starts so serve enters its loop.
    running_.store(true);
    thread_ = std::thread(&HandServer::serve, this);
    return true;
}

void HandServer::serve() {
    while (running_.load()) {
        const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Only transient accept errors are retried, and only while running; after stop's
            // shutdown the failure ends the loop.
            if (running_.load() && (errno == EINTR || errno == ECONNABORTED)) {
                continue;
            }
            break;
        }
        // The descriptor stays with the server and is sent again to every client; a failed send
        // just drops that client.
        send_one_fd(client, fd_);
        close(client);
    }
}

void HandServer::stop() {
    // Never started or already stopped.
    if (listen_fd_ < 0) {
        return;
    }
    running_.store(false);
    // Shutting the listening socket wakes the blocked accept; without it the join would wait for
    // one more client.
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(path_.c_str());
}

namespace {

// How the hand-written client lets go of its connection: a plain close, or, as the library
// does, after shutting it for reading and finding nothing queued behind the answer.
enum class Letting { kPlainClose, kCheckedClose };

int receive_from(const std::string& path, Letting letting) {
    sockaddr_un addr;
    if (!fill_address(path, addr)) {
        return -1;
    }
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return -1;
    }
    int fd = -1;
    if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        fd = receive_one_fd(sock);
    }
    if (letting == Letting::kCheckedClose) {
        int queued = 0;
        // After SHUT_RD, any byte still queued behind the descriptor message makes FIONREAD
        // nonzero.
        const bool nothing_behind = shutdown(sock, SHUT_RD) == 0 &&
                                    ioctl(sock, FIONREAD, &queued) == 0 && queued == 0;
        if (!nothing_behind && fd >= 0) {
            close(fd);  // the benchmark's servers never queue more: count it as a failure
            fd = -1;
        }
    }
    close(sock);
    return fd;
}

// Maps the region behind `fd` at its size, checks the marks and lets go of both. With
// `read_seals`, looks at the seals first, as the library does to learn whether the size is fixed.
bool map_and_check(int fd, bool read_seals) {
    bool ok = false;
    struct stat st;
    // The seals call only has to succeed. A size of 0 fails because there are no marks to check.
    if ((!read_seals || fcntl(fd, F_GET_SEALS) >= 0) && fstat(fd, &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<size_t>(st.st_size);
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            ok = region_marked(p, size);
            munmap(p, size);
        }
    }
    close(fd);
    return ok;
}

}  // namespace

int hand_receive_fd(const std::string& path) {
    return receive_from(path, Letting::kPlainClose);
}

bool hand_attach(const std::string& path) {
    const int fd = hand_receive_fd(path);
    return fd >= 0 && map_and_check(fd, false);
}

bool hand_attach_checked(const std::string& path) {
    const int fd = receive_from(path, Letting::kCheckedClose);
    return fd >= 0 && map_and_check(fd, true);
}

bool wait_until_serving(const std::string& path, int timeout_ms) {
    // A timeout of zero or less never probes and returns false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = hand_receive_fd(path);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace zorvan_bench
