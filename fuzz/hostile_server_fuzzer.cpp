// A hostile descriptor server against the attaching side of the library.
//
// Each input is a small script: which entry point attaches (ReceiveFd on a socket pair,
// connect_server(path) or attach_ashmem(path)), what sits at the socket path, and what the
// "server" does on the connection: payload bytes, none or several descriptors of different
// kinds, wrong control levels and types, cut control data, half or early close.
//
// Around every input the process's open descriptors are compared: a descriptor left open
// aborts, as does an attach that returns a broken object or fails without its log line.
//
// Input layout (missing bytes read as 0):
//   byte 0  entry: 0 ReceiveFd on a socket pair, 1 connect_server, 2 attach_ashmem
//   byte 1  size selector for the regions made for this input
//   byte 2  what is at the path (see PathMode; path entries only)
//   then    up to kMaxOps operations (see Op), each followed by its own arguments
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/ashmem_device.h"
#include "os/background_close.h"
#include "os/fd_passing.h"
#include "os/retry.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;

constexpr size_t kMaxOps = 8;
constexpr size_t kMaxPayload = 16;
constexpr size_t kMaxFdsPerSend = 4;
// How long the hostile side waits for the client to connect before it gives up: only a
// guard against a hang, never reached when the client behaves.
constexpr int kConnectWaitMs = 10000;
// The descriptor value callers start with; a failed call must leave it alone.
constexpr int kSentinelFd = 4321;

enum class Entry { ReceiveFdOnPair, ConnectServer, AttachByPath, kCount };

enum class PathMode {
    Serve,           // a listening socket that accepts and runs the script
    NeverAccepted,   // listens, lets the client connect, then closes without accepting
    ClosedListener,  // the socket file stays, nobody listens
    NoFile,          // nothing at the path
    RegularFile,     // a regular file at the path
    TooLong,         // a path of 108 characters
    Datagram,        // a datagram socket bound at the path
    kCount
};

enum class Op { Send, ShutdownWrite, Close, kCount };

enum class FdKind {
    Region,             // a region made with create_ashmem, filled with a pattern
    RawRegion,          // an emulated region made with the platform layer, sized, unmapped
    UnsizedRegion,      // an emulated region with no size
    WriteSealedRegion,  // an emulated region that can no longer be written
    UnsealableRegion,   // a memfd named like a region but made without sealing
    PlainMemfd,         // a memfd that is not a region
    RegularFile,
    PipeRead,
    PipeWrite,
    Socket,
    TheConnection,  // the server's own end of the connection
    Invalid,        // a number that is not an open descriptor
    kCount
};

enum class Control {
    Rights,                 // one SCM_RIGHTS record with every descriptor
    RecordPerFd,            // one SCM_RIGHTS record per descriptor
    CredentialsThenRights,  // an SCM_CREDENTIALS record first
    WrongLevel,             // the descriptors under a level other than SOL_SOCKET
    WrongType,              // SOL_SOCKET with a type the kernel refuses
    ShortRecord,            // cmsg_len a little short of the data
    ShortBuffer,            // msg_controllen shorter than the record
    kCount
};

class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    template <typename E>
    E pick() {
        return static_cast<E>(byte() % static_cast<unsigned>(E::kCount));
    }
    bool done() const { return pos_ >= size_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "hostile_server_fuzzer: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

std::set<int> open_fds() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        fail("cannot list /proc/self/fd");
    }
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            const int fd = std::atoi(entry->d_name);
            if (fd != own) {
                fds.insert(fd);
            }
        }
    }
    closedir(dir);
    return fds;
}

// Returns once the library's background closer has closed everything handed to it so far: it
// closes in order, so a pipe end handed over now reads end of file after the earlier ones. Its
// first use starts the closer, whose own pipe then stays open.
void drain_background_closer() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) {
        fail("pipe2 failed");
    }
    Zorvan::platform::close_in_background(ends[1]);
    char c;
    const ssize_t n =
        Zorvan::platform::retry_on_eintr([&] { return read(ends[0], &c, 1); });
    if (n != 0) {
        fail(std::string("the background closer did not close its marker: ") +
             (n < 0 ? strerror(errno) : "it was written to"));
    }
    close(ends[0]);
    // A full closer closes the marker at once, ahead of what waits: wait for those too.
    for (int i = 0; i < 10000 && Zorvan::platform::background_close_pending() != 0; ++i) {
        usleep(1000);
    }
    if (Zorvan::platform::background_close_pending() != 0) {
        fail("the background closer kept descriptors for 10 s");
    }
}

std::string describe_fd(int fd) {
    char link[64];
    char target[512] = {0};
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    if (readlink(link, target, sizeof(target) - 1) < 0) {
        return "?";
    }
    return target;
}

// State that lives for the whole run: a private directory for the socket paths, and
// standard output turned into a memory file so the library's lines can be read back.
struct Run {
    std::string dir;
    std::string path;
    std::string long_path;
    // ZORVAN_FUZZ_VERBOSE=1 shows each input's outcome and the library's lines on stderr.
    bool verbose = false;
};

Run* g_run = nullptr;

void remove_run_dir() {
    if (g_run != nullptr) {
        unlink(g_run->path.c_str());
        rmdir(g_run->dir.c_str());
    }
}

void begin_capture() {
    std::fflush(stdout);
    if (ftruncate(1, 0) < 0 || lseek(1, 0, SEEK_SET) < 0) {
        fail("cannot reset the stdout capture");
    }
}

std::string captured() {
    std::fflush(stdout);
    std::string text;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(1, buf, sizeof(buf), off)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return text;
}

bool has_error_line(const std::string& log, const char* func) {
    // The file and line of the call are not part of what is checked.
    const std::string head = "[AndroidAshmem E] <";
    const std::string mid = std::string("::") + func + "()> ";
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        const size_t eol = log.find('\n', at);
        if (log.compare(log.find("::", at), mid.size(), mid) == 0 && eol != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool has_line(const std::string& log, const std::string& message) {
    return log.find("()> " + message) != std::string::npos;
}

uint64_t region_size(uint8_t selector) {
    static const uint64_t sizes[] = {
        1, 4096, 4097, 3 * 4096, 1 << 20, 0, uint64_t{1} << 31, (uint64_t{1} << 32) + 4096,
    };
    return sizes[selector % (sizeof(sizes) / sizeof(sizes[0]))];
}

// Descriptors made for one input, each kind at most once, all closed at the end.
class Descriptors {
  public:
    explicit Descriptors(uint64_t size) : size_(size) {}
    ~Descriptors() {
        for (int fd : owned_) {
            close(fd);
        }
        delete region_;
    }
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;

    AndroidAshmem* region() const { return region_; }

    int get(FdKind kind, int connection) {
        if (kind == FdKind::TheConnection) {
            return connection;
        }
        if (kind == FdKind::Invalid) {
            return 1 << 20;
        }
        const size_t i = static_cast<size_t>(kind);
        if (made_[i] < 0) {
            made_[i] = make(kind);
        }
        return made_[i];
    }

  private:
    int keep(int fd) {
        if (fd >= 0) {
            owned_.push_back(fd);
        }
        return fd;
    }

    int raw_region(bool sized) {
        const int fd = keep(Zorvan::platform::ashmem_open());
        if (fd >= 0) {
            char name[Zorvan::platform::kAshmemNameLen] = "hostile";
            Zorvan::platform::ashmem_ioctl(fd, Zorvan::platform::kAshmemSetName,
                                           reinterpret_cast<unsigned long>(name));
            if (sized) {
                Zorvan::platform::ashmem_ioctl(fd, Zorvan::platform::kAshmemSetSize,
                                               static_cast<unsigned long>(size_));
            }
        }
        return fd;
    }

    int make(FdKind kind) {
        switch (kind) {
            case FdKind::Region: {
                const size_t size = 4096 * (1 + size_ % 3);
                region_ = AndroidAshmem::create_ashmem("fuzzed", size);
                if (region_ == nullptr) {
                    fail("create_ashmem failed");
                }
                auto* bytes = static_cast<unsigned char*>(region_->get_shm_ptr());
                for (size_t i = 0; i < size; ++i) {
                    bytes[i] = static_cast<unsigned char>(i * 31 + 7);
                }
                return region_->get_shm_info().shm_fd;
            }
            case FdKind::RawRegion:
                return raw_region(true);
            case FdKind::UnsizedRegion:
                return raw_region(false);
            case FdKind::WriteSealedRegion: {
                const int fd = raw_region(true);
                fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE);
                return fd;
            }
            case FdKind::UnsealableRegion: {
                const int fd = keep(memfd_create("dev/ashmem/hostile", MFD_CLOEXEC));
                if (fd >= 0 && ftruncate(fd, 4096) < 0) {
                    fail("ftruncate of a memfd failed");
                }
                return fd;
            }
            case FdKind::PlainMemfd: {
                const int fd = keep(memfd_create("not-a-region", MFD_CLOEXEC | MFD_ALLOW_SEALING));
                if (fd >= 0 && ftruncate(fd, 4096) < 0) {
                    fail("ftruncate of a memfd failed");
                }
                return fd;
            }
            case FdKind::RegularFile: {
                const int fd = keep(open(g_run->dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
                if (fd >= 0 && ftruncate(fd, 4096) < 0) {
                    fail("ftruncate of a file failed");
                }
                return fd;
            }
            case FdKind::PipeRead:
            case FdKind::PipeWrite: {
                int ends[2];
                if (pipe2(ends, O_CLOEXEC) < 0) {
                    fail("pipe2 failed");
                }
                keep(ends[0]);
                keep(ends[1]);
                made_[static_cast<size_t>(FdKind::PipeRead)] = ends[0];
                made_[static_cast<size_t>(FdKind::PipeWrite)] = ends[1];
                return kind == FdKind::PipeRead ? ends[0] : ends[1];
            }
            case FdKind::Socket: {
                int ends[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
                    fail("socketpair failed");
                }
                keep(ends[0]);
                keep(ends[1]);
                return ends[0];
            }
            default:
                return -1;
        }
    }

    uint64_t size_;
    AndroidAshmem* region_ = nullptr;
    int made_[static_cast<size_t>(FdKind::kCount)] = {-1, -1, -1, -1, -1, -1,
                                                      -1, -1, -1, -1, -1, -1};
    std::vector<int> owned_;
};

// One sendmsg built from the script. Failures of the kernel to take it are part of the game.
void send_message(Input& in, Descriptors& fds, int conn) {
    char payload[kMaxPayload];
    const size_t payload_len = in.byte() % (kMaxPayload + 1);
    for (size_t i = 0; i < payload_len; ++i) {
        payload[i] = static_cast<char>(in.byte());
    }
    const size_t count = in.byte() % (kMaxFdsPerSend + 1);
    int passed[kMaxFdsPerSend];
    for (size_t i = 0; i < count; ++i) {
        passed[i] = fds.get(in.pick<FdKind>(), conn);
    }
    const Control control = in.pick<Control>();

    alignas(cmsghdr) unsigned char
        buf[CMSG_SPACE(sizeof(ucred)) + kMaxFdsPerSend * CMSG_SPACE(sizeof(int))];
    std::memset(buf, 0, sizeof(buf));
    iovec iov{payload, payload_len};
    msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = buf;
    msg.msg_controllen = sizeof(buf);

    size_t used = 0;
    auto add_record = [&](int level, int type, const void* data, size_t len) {
        auto* cmsg = reinterpret_cast<cmsghdr*>(buf + used);
        cmsg->cmsg_len = CMSG_LEN(len);
        cmsg->cmsg_level = level;
        cmsg->cmsg_type = type;
        std::memcpy(CMSG_DATA(cmsg), data, len);
        used += CMSG_SPACE(len);
        return cmsg;
    };

    if (control == Control::CredentialsThenRights) {
        ucred cred{getpid(), getuid(), getgid()};
        add_record(SOL_SOCKET, SCM_CREDENTIALS, &cred, sizeof(cred));
    }
    if (count > 0) {
        switch (control) {
            case Control::RecordPerFd:
                for (size_t i = 0; i < count; ++i) {
                    add_record(SOL_SOCKET, SCM_RIGHTS, &passed[i], sizeof(int));
                }
                break;
            case Control::WrongLevel:
                add_record(IPPROTO_IP, SCM_RIGHTS, passed, count * sizeof(int));
                break;
            case Control::WrongType:
                add_record(SOL_SOCKET, SCM_RIGHTS + 0x40, passed, count * sizeof(int));
                break;
            case Control::ShortRecord: {
                cmsghdr* cmsg = add_record(SOL_SOCKET, SCM_RIGHTS, passed, count * sizeof(int));
                cmsg->cmsg_len -= 1 + in.byte() % sizeof(int);
                break;
            }
            case Control::ShortBuffer: {
                add_record(SOL_SOCKET, SCM_RIGHTS, passed, count * sizeof(int));
                used = CMSG_LEN(count * sizeof(int)) - 1 - in.byte() % sizeof(int);
                break;
            }
            default:
                add_record(SOL_SOCKET, SCM_RIGHTS, passed, count * sizeof(int));
                break;
        }
    }
    msg.msg_controllen = used;
    if (used == 0) {
        msg.msg_control = nullptr;
    }
    (void)sendmsg(conn, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Runs the connection part of the script, then closes the connection.
void play(Input& in, Descriptors& fds, int conn) {
    for (size_t op = 0; op < kMaxOps && !in.done(); ++op) {
        switch (in.pick<Op>()) {
            case Op::Send:
                send_message(in, fds, conn);
                break;
            case Op::ShutdownWrite:
                shutdown(conn, SHUT_WR);
                break;
            case Op::Close:
                close(conn);
                return;
            default:
                break;
        }
    }
    close(conn);
}

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, kConnectWaitMs) == 1;
}

int bound_socket(int type, const std::string& path) {
    const int sock = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        fail("socket failed");
    }
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
        fail("bind failed: " + std::string(strerror(errno)));
    }
    if (type == SOCK_STREAM && listen(sock, 3) < 0) {
        fail("listen failed");
    }
    return sock;
}

// What the attaching side got: a descriptor it owns, or nothing.
void check_received_fd(int fd, const char* who) {
    if (fd == kSentinelFd) {
        return;
    }
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        fail(std::string(who) + " returned a descriptor that is not open");
    }
    if ((flags & FD_CLOEXEC) == 0) {
        fail(std::string(who) + " returned a descriptor without close-on-exec");
    }
}

// An attached object must map a region that works: both ends written and read back, and,
// when it is the fuzz input's own region, the same bytes as the creator sees.
void check_attached(AndroidAshmem* shm, AndroidAshmem* creator) {
    const auto& info = shm->get_shm_info();
    if (!info.is_valid || info.shm_ptr == nullptr || info.shm_size == 0) {
        fail("attach_ashmem returned an invalid object");
    }
    check_received_fd(info.shm_fd, "attach_ashmem");
    // The region's whole size: attaches take sizes past what GET_SIZE's int result carries.
    // Another program's memfd (any name) attaches too, though the layer's requests answer only
    // for its own regions: its size is then the file's.
    std::uint64_t size = 0;
    if (Zorvan::platform::ashmem_region_size(info.shm_fd, &size) < 0) {
        struct stat st;
        if (fstat(info.shm_fd, &st) < 0) {
            fail("fstat failed");
        }
        size = static_cast<std::uint64_t>(st.st_size);
    }
    if (size == 0 || size != info.shm_size) {
        fail("attached size differs from the region's");
    }
    const char marks[2] = {'Z', 'v'};
    const size_t where[2] = {0, info.shm_size - 1};
    for (int i = 0; i < 2; ++i) {
        char got = 0;
        char* dst = &got;
        if (!shm->is_writable()) {
            // A region that forbids writing attaches read-only: writes are refused, reads work.
            errno = 0;
            if (shm->set_bytes(&marks[i], 1, where[i]) != -1 || errno != EACCES ||
                shm->get_bytes(&dst, 1, where[i], true) != 0) {
                fail("read-only attached mapping does not refuse writes or cannot be read");
            }
            continue;
        }
        if (shm->set_bytes(&marks[i], 1, where[i]) != 0 ||
            shm->get_bytes(&dst, 1, where[i], true) != 0 || got != marks[i]) {
            fail("attached mapping does not keep its bytes");
        }
    }
    if (creator == nullptr) {
        return;
    }
    struct stat a, b;
    if (fstat(info.shm_fd, &a) < 0 || fstat(creator->get_shm_info().shm_fd, &b) < 0) {
        fail("fstat failed");
    }
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        const auto* mine = static_cast<const unsigned char*>(info.shm_ptr);
        const auto* theirs = static_cast<const unsigned char*>(creator->get_shm_ptr());
        if (info.shm_size != creator->get_shm_info().shm_size ||
            std::memcmp(mine, theirs, info.shm_size) != 0) {
            fail("attached region does not show the creator's bytes");
        }
        if (mine[1] != static_cast<unsigned char>(1 * 31 + 7)) {
            fail("attached region lost the creator's pattern");
        }
    }
}

void run_on_socket_pair(Input& in, Descriptors& fds) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
        fail("socketpair failed");
    }
    play(in, fds, ends[0]);
    int fd = kSentinelFd;
    errno = 0;
    const int rc = Zorvan::platform::ReceiveFd(ends[1], &fd);
    const int err = errno;
    close(ends[1]);
    if (rc == 0) {
        if (fd == kSentinelFd) {
            fail("ReceiveFd succeeded without storing a descriptor");
        }
        check_received_fd(fd, "ReceiveFd");
        close(fd);
    } else if (fd != kSentinelFd) {
        fail("ReceiveFd failed but changed the caller's descriptor");
    } else if (err != EIO && err != EBADMSG && err != ECONNRESET && err != EACCES) {
        // EACCES: the server's refusal byte, alone.
        fail("ReceiveFd failed with an unexpected errno " + std::to_string(err));
    }
}

void run_on_path(Entry entry, Input& in, Descriptors& fds) {
    const PathMode mode = in.pick<PathMode>();
    std::string path = g_run->path;
    int listener = -1;
    switch (mode) {
        case PathMode::Serve:
        case PathMode::NeverAccepted:
            listener = bound_socket(SOCK_STREAM, path);
            break;
        case PathMode::ClosedListener:
            close(bound_socket(SOCK_STREAM, path));
            break;
        case PathMode::NoFile:
            break;
        case PathMode::RegularFile: {
            const int f = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (f < 0) {
                fail("cannot create a file at the path");
            }
            close(f);
            break;
        }
        case PathMode::TooLong:
            path = g_run->long_path;
            break;
        case PathMode::Datagram:
            listener = bound_socket(SOCK_DGRAM, path);
            break;
        default:
            break;
    }

    std::thread server;
    if (mode == PathMode::Serve || mode == PathMode::NeverAccepted) {
        server = std::thread([&in, &fds, listener, mode] {
            const bool connected = wait_readable(listener);
            if (mode == PathMode::NeverAccepted) {
                close(listener);  // drops the queued connection unserved
                return;
            }
            if (!connected) {
                return;
            }
            const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) {
                play(in, fds, conn);
            }
        });
    }

    AndroidAshmem* attached = nullptr;
    int fd = kSentinelFd;
    int rc = -1;
    begin_capture();
    if (entry == Entry::ConnectServer) {
        rc = AndroidAshmem::connect_server(path, fd);
    } else {
        attached = AndroidAshmem::attach_ashmem(path);
    }
    const std::string log = captured();
    if (g_run->verbose) {
        std::fprintf(stderr, "-- %s: %s\n%s",
                     entry == Entry::ConnectServer ? "connect_server" : "attach_ashmem",
                     (entry == Entry::ConnectServer ? rc == 0 : attached != nullptr) ? "attached"
                                                                                     : "refused",
                     log.c_str());
    }
    if (server.joinable()) {
        server.join();
    }
    if (listener >= 0 && mode != PathMode::NeverAccepted) {
        close(listener);
    }
    unlink(g_run->path.c_str());

    if (entry == Entry::ConnectServer) {
        if (rc == 0) {
            check_received_fd(fd, "connect_server");
            if (fd == kSentinelFd) {
                fail("connect_server succeeded without a descriptor");
            }
            if (!has_line(log, "LSC: get fd is " + std::to_string(fd) + "\n")) {
                fail("connect_server succeeded without its Info line:\n" + log);
            }
            close(fd);
        } else if (rc != -1) {
            fail("connect_server returned " + std::to_string(rc));
        } else if (fd != kSentinelFd) {
            fail("connect_server failed but changed the caller's descriptor");
        } else if (!has_error_line(log, "connect_server")) {
            fail("connect_server failed without its Error line:\n" + log);
        }
    } else if (attached != nullptr) {
        check_attached(attached, fds.region());
        const int own = attached->get_shm_info().shm_fd;
        if (!has_line(log, "LSC: get fd is " + std::to_string(own) + "\n")) {
            fail("attach_ashmem succeeded without the Info line of its descriptor:\n" + log);
        }
        delete attached;
        if (fcntl(own, F_GETFD) >= 0) {
            fail("deleting an attached object left its descriptor open");
        }
    } else if (!has_error_line(log, "connect_server") && !has_error_line(log, "AndroidAshmem")) {
        fail("attach_ashmem returned null without an Error line:\n" + log);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static Run run;
    char templ[] = "/tmp/zorvan-fuzz-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        fail("mkdtemp failed");
    }
    run.dir = templ;
    run.path = run.dir + "/srv";
    run.long_path = run.dir + "/" + std::string(107 - run.dir.size(), 'p');
    run.verbose = std::getenv("ZORVAN_FUZZ_VERBOSE") != nullptr;
    g_run = &run;
    std::atexit(remove_run_dir);

    // The library prints its lines on stdout; they go to a memory file read after each input.
    const int capture = memfd_create("fuzz-stdout", MFD_CLOEXEC);
    if (capture < 0 || dup2(capture, 1) < 0) {
        fail("cannot capture stdout");
    }
    close(capture);
    // Made once here, not inside the first input: the platform decides this on first use.
    (void)Zorvan::platform::ashmem_device_present();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const Entry entry = in.pick<Entry>();
    const uint64_t region = region_size(in.byte());

    drain_background_closer();
    const std::set<int> before = open_fds();
    {
        Descriptors fds(region);
        if (entry == Entry::ReceiveFdOnPair) {
            run_on_socket_pair(in, fds);
        } else {
            run_on_path(entry, in, fds);
        }
    }
    drain_background_closer();  // what the library let go of in the background is closed
    const std::set<int> after = open_fds();
    for (int fd : after) {
        if (before.count(fd) == 0) {
            fail("descriptor " + std::to_string(fd) + " (" + describe_fd(fd) + ") left open");
        }
    }
    for (int fd : before) {
        if (after.count(fd) == 0) {
            fail("descriptor " + std::to_string(fd) + " was closed by someone else");
        }
    }
    return 0;
}
