// A client's timeout against servers that answer badly on purpose: a lingering TCP socket
// passed alone, beside the region or in a second message behind it, and timeout_ms = 0, which
// connects and takes only an answer that is already there. The attach runs in a forked child;
// the test waits for its result with a generous watchdog, which fails the test only when the
// attach truly hangs. How long each attach took is printed for the record, never judged.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zorvan/ipc.h"

// ---- A pause after the client's connect() -----------------------------------------------
//
// The library's connect() goes through this definition of the test program. Once armed (in
// the forked client only), a connect that succeeds tells the fake server so and waits until
// the server has queued its whole answer: what the client then finds is already there, with
// no race between the server's sends and the client's receive.

namespace {
int g_connected_fd = -1;  // the client writes one byte here once connected
int g_answered_fd = -1;   // and waits for one byte from here
}  // namespace

extern "C" int connect(int sock, const sockaddr* addr, socklen_t len) {
    using ConnectFn = int (*)(int, const sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<ConnectFn>(dlsym(RTLD_NEXT, "connect"));
    const int rc = real(sock, addr, len);
    if (rc == 0 && g_connected_fd >= 0) {
        const int err = errno;
        char c = 'c';
        if (write(g_connected_fd, &c, 1) == 1) {
            pollfd pfd{g_answered_fd, POLLIN, 0};
            if (poll(&pfd, 1, 30000) == 1) {
                (void)read(g_answered_fd, &c, 1);
            }
        }
        errno = err;
    }
    return rc;
}

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::AttachOptions;
using zorvan_test::TempDir;

constexpr int kWatchdogMs = 30000;   // only a true hang gets here
constexpr int kLingerSeconds = 120;  // far beyond the watchdog: a close that waits is seen

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

// A loopback TCP connection whose client end lingers on close with a send queue nobody reads:
// the last close of `lingering` waits out the linger time.
struct LingeringSocket {
    Fd listener, lingering, peer;
};

void make_lingering_socket(LingeringSocket& s) {
    s.listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(s.listener.get(), 1), 0);
    ASSERT_EQ(getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    s.lingering.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    connect(s.lingering.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    pollfd pfd{s.lingering.get(), POLLOUT, 0};
    ASSERT_EQ(poll(&pfd, 1, kWatchdogMs), 1);
    s.peer.reset(accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(s.peer.get(), 0);
    const linger lg{1, kLingerSeconds};
    ASSERT_EQ(setsockopt(s.lingering.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    static char chunk[1 << 16];
    while (write(s.lingering.get(), chunk, sizeof(chunk)) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN) << "the send queue should be full";
}

// Sends one zero byte with `fds`.
bool send_with_fds(int sock, const std::vector<int>& fds) {
    char byte = 0;
    iovec iov{&byte, 1};
    std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
    return sendmsg(sock, &msg, MSG_NOSIGNAL) == 1;
}

// What the server has to answer with: the region's descriptor and a lingering socket.
struct Answer {
    int region;
    int lingering;
};

struct BoundCase {
    const char* name;
    int timeout_ms;
    bool backlog_full;  // the listener's backlog is full: no connection can be made
    bool lingering;     // the answer passes the lingering socket
    // Queues the server's answer on the accepted connection; nullptr: it never answers.
    std::function<void(int conn, const Answer& a)> answer;
    bool attaches;  // true: an object comes back; false: nullptr with `error`
    int error;
};

void PrintTo(const BoundCase& c, std::ostream* os) {
    *os << c.name;
}

// What the client reports.
struct ClientResult {
    int attached;  // 1 or 0
    int error;     // errno when not attached
    long long elapsed_us;
};

class ClientBoundTest : public zorvan_test::FdLeakTest,
                        public ::testing::WithParamInterface<BoundCase> {
  protected:
    TempDir dir_;
};

int listen_at(const std::string& path, int backlog) {
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (sock < 0 || bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0 ||
        listen(sock, backlog) < 0) {
        return -1;
    }
    return sock;
}

// Connects non-blocking sockets to `path` until its backlog refuses one; they are kept.
void fill_backlog(const std::string& path, std::vector<std::unique_ptr<Fd>>& held) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    for (int i = 0; i < 64; ++i) {
        auto s =
            std::make_unique<Fd>(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (connect(s->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
            ASSERT_EQ(errno, EAGAIN);
            return;
        }
        held.push_back(std::move(s));
    }
    FAIL() << "the backlog never filled";
}

TEST_P(ClientBoundTest, AttachReturnsWithinItsTimeout) {
    const BoundCase& c = GetParam();
    const std::string path = dir_.file("fake.sock");
    Fd listener(listen_at(path, c.backlog_full ? 0 : 4));
    ASSERT_GE(listener.get(), 0);
    std::vector<std::unique_ptr<Fd>> queued;
    if (c.backlog_full) {
        fill_backlog(path, queued);
    }
    std::unique_ptr<AndroidAshmem> region(AndroidAshmem::create_ashmem("bounded", 4096));
    ASSERT_NE(region, nullptr);
    LingeringSocket tcp;
    if (c.lingering) {
        make_lingering_socket(tcp);
    }

    int connected[2], answered[2], result[2];
    ASSERT_EQ(pipe2(connected, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(answered, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
    Fd connected_r(connected[0]), connected_w(connected[1]);
    Fd answered_r(answered[0]), answered_w(answered[1]);
    Fd result_r(result[0]), result_w(result[1]);

    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the server's copy may stay: the one the client receives must become the last.
        tcp.lingering.reset();
        tcp.peer.reset();
        tcp.listener.reset();
        g_connected_fd = connected_w.get();
        g_answered_fd = answered_r.get();
        AttachOptions options;
        options.timeout_ms = c.timeout_ms;
        const auto start = std::chrono::steady_clock::now();
        errno = 0;
        std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::attach_ashmem(path, options));
        ClientResult r{shm ? 1 : 0, errno, 0};
        r.elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        _exit(write(result_w.get(), &r, sizeof(r)) == sizeof(r) ? 0 : 1);
    }
    connected_w.reset();
    answered_r.reset();
    result_w.reset();

    // The server: accepts once the client says it is connected, queues its answer, lets the
    // client go on. A client that returns without connecting is seen by its result.
    bool saw_connection = false;
    pollfd waits[2] = {{connected_r.get(), POLLIN, 0}, {result_r.get(), POLLIN, 0}};
    if (poll(waits, 2, kWatchdogMs) > 0 && (waits[0].revents & POLLIN) != 0) {
        char byte;
        ASSERT_EQ(read(connected_r.get(), &byte, 1), 1);
        Fd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(conn.get(), 0);
        saw_connection = true;
        if (c.answer) {
            c.answer(conn.get(), Answer{region->get_shm_info().shm_fd, tcp.lingering.get()});
        }
        // The client now holds the only other reference: its close is the one that lingers.
        tcp.lingering.reset();
        ASSERT_EQ(write(answered_w.get(), "g", 1), 1);
        // The connection stays open while the client decides; the result says when.
        pollfd done{result_r.get(), POLLIN, 0};
        poll(&done, 1, kWatchdogMs);
    }

    ClientResult r{-1, 0, 0};
    pollfd done{result_r.get(), POLLIN, 0};
    const bool reported =
        poll(&done, 1, kWatchdogMs) == 1 && read(result_r.get(), &r, sizeof(r)) == sizeof(r);
    if (!reported) {
        kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(reported) << "attach_ashmem(path, {timeout_ms = " << c.timeout_ms
                          << "}) did not return within " << kWatchdogMs / 1000 << " s";
    std::fprintf(stderr, "%s: attach_ashmem returned after %.3f ms (timeout %d ms)\n", c.name,
                 r.elapsed_us / 1000.0, c.timeout_ms);
    RecordProperty("attach_us", std::to_string(r.elapsed_us));
    EXPECT_EQ(saw_connection, !c.backlog_full) << "the client must connect where it can";
    EXPECT_EQ(r.attached, c.attaches ? 1 : 0) << std::strerror(r.error);
    if (!c.attaches) {
        EXPECT_EQ(r.error, c.error) << std::strerror(r.error);
    }
}

const BoundCase kCases[] = {
    {"LingeringSocketAlone", 1000, false, true,
     [](int conn, const Answer& a) { ASSERT_TRUE(send_with_fds(conn, {a.lingering})); }, false,
     ENOTTY},
    {"LingeringSocketBesideTheRegion", 1000, false, true,
     [](int conn, const Answer& a) {
         ASSERT_TRUE(send_with_fds(conn, {a.region, a.lingering}));
     },
     true, 0},
    {"LingeringSocketInASecondMessage", 1000, false, true,
     [](int conn, const Answer& a) {
         ASSERT_TRUE(send_with_fds(conn, {a.region}));
         ASSERT_TRUE(send_with_fds(conn, {a.lingering}));
     },
     true, 0},
    // Timeout 0: one try without waiting.
    {"NoWaitAnswerAlreadyThere", 0, false, false,
     [](int conn, const Answer& a) { ASSERT_TRUE(send_with_fds(conn, {a.region})); }, true, 0},
    {"NoWaitNoAnswerYet", 0, false, false, nullptr, false, ETIMEDOUT},
    {"NoWaitBacklogFull", 0, true, false, nullptr, false, ETIMEDOUT},
};

INSTANTIATE_TEST_SUITE_P(Servers, ClientBoundTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
