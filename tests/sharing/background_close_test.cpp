// Letting go of descriptors a peer chose: a connection whose queue holds a lingering TCP socket
// closes without waiting for it, each kind of descriptor a peer may pass is closed at once on
// the calling thread, and what goes to the background closer is bounded and released, in the
// process that handed it over (also in a forked child, whatever its pid).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "os/background_close.h"
#include "os/fd_passing.h"
#include "os/peer_release.h"
#include "os/unique_fd.h"

namespace {

using Zorvan::platform::background_close_pending;
using Zorvan::platform::close_connection;
using Zorvan::platform::close_in_background;
using Zorvan::platform::release_peer_fd;
using Zorvan::platform::SendFd;
using Zorvan::platform::UniqueFd;

// A loopback TCP connection whose client end lingers for `linger_s` seconds on close and has a
// send queue the peer never reads: its last close waits out the linger time.
struct LingeringSocket {
    UniqueFd listener, client, server;
};

LingeringSocket make_lingering_socket(int linger_s) {
    LingeringSocket s;
    s.listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
        listen(s.listener.get(), 1) < 0 ||
        getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        ADD_FAILURE() << "loopback listener: " << strerror(errno);
        return s;
    }
    s.client.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    connect(s.client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    pollfd pfd{s.client.get(), POLLOUT, 0};
    poll(&pfd, 1, 5000);
    s.server.reset(accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const linger lg{1, linger_s};
    EXPECT_EQ(setsockopt(s.client.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    static char chunk[1 << 16];
    while (write(s.client.get(), chunk, sizeof(chunk)) > 0) {
    }
    EXPECT_EQ(errno, EAGAIN) << "the send queue should be full";
    return s;
}

// Waits (up to a generous limit) until `fd` reads end of file: every write end is closed.
bool reaches_eof(int fd) {
    for (int i = 0; i < 300; ++i) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            char c;
            return read(fd, &c, 1) == 0;
        }
    }
    return false;
}

// Runs `body` in a forked child and reports whether the child exited with status 0 within a
// generous limit; a child still running then is killed.
template <typename Body>
bool child_finishes(Body body, int limit_s) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    for (int i = 0; i < limit_s * 10; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        usleep(100 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

TEST(BackgroundCloseTest, AConnectionHoldingALingeringSocketClosesWithoutWaitingForIt) {
    // The lingering socket passed over the connection would hold a plain close() for 120 s; the
    // child that closes the connection must be done long before that.
    const bool done = child_finishes(
        [] {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
                _exit(2);
            }
            LingeringSocket tcp = make_lingering_socket(120);
            if (SendFd(pair[0], tcp.client.get()) < 0) {
                _exit(3);
            }
            tcp.client.reset();
            close(pair[0]);
            close_connection(UniqueFd(pair[1]));
        },
        60);
    EXPECT_TRUE(done) << "closing the connection waited for the lingering socket";
}

TEST(BackgroundCloseTest, DescriptorsQueuedOnAConnectionAreClosedBeforeItReturns) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    UniqueFd read_end(pipe_ends[0]);
    ASSERT_EQ(SendFd(pair[0], pipe_ends[1]), 0);
    close(pipe_ends[1]);
    UniqueFd peer(pair[0]);

    close_connection(UniqueFd(pair[1]));

    // A pipe is nothing to wait on: closed on this thread, so at end of file already.
    pollfd pfd{read_end.get(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 0), 1) << "the queued pipe end is still open";
    char c;
    EXPECT_EQ(read(read_end.get(), &c, 1), 0);
    EXPECT_EQ(background_close_pending(), 0u);
    // The peer can queue nothing more: its connection is shut for our reading, then closed.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_LT(send(peer.get(), "x", 1, MSG_NOSIGNAL), 0);
}

TEST(BackgroundCloseTest, AnEmptyConnectionIsClosedAtOnce) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd peer(pair[0]);
    const int ours = pair[1];
    errno = 1234;
    close_connection(UniqueFd(ours));
    EXPECT_EQ(errno, 1234) << "closing must keep errno";
    EXPECT_EQ(fcntl(ours, F_GETFD), -1) << "the descriptor should be closed on return";
    char c;
    EXPECT_EQ(read(peer.get(), &c, 1), 0);
}

TEST(BackgroundCloseTest, AForkedChildClosesThroughItsOwnCloser) {
    // The parent's closer runs first, so that the child inherits a started one whose thread it
    // does not have.
    int warm[2];
    ASSERT_EQ(pipe2(warm, O_CLOEXEC), 0);
    UniqueFd warm_read(warm[0]);
    close_in_background(warm[1]);
    ASSERT_TRUE(reaches_eof(warm_read.get()));

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        close_in_background(ends[1]);
        pause();  // alive until killed: only this child's closer can close its write end
        _exit(0);
    }
    close(ends[1]);
    EXPECT_TRUE(reaches_eof(read_end.get())) << "the child's closer never closed its descriptor";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// What a peer may pass, each let go of by release_peer_fd() on the calling thread, at once,
// though the plain last close of all but the memory files would wait out a linger of 120 s.
struct ReleaseCase {
    const char* label;
    // Makes the descriptor to let go of, this process's last reference to what it holds.
    int (*make)(std::vector<LingeringSocket>& keep);
};

int lingering_tcp(std::vector<LingeringSocket>& keep) {
    keep.push_back(make_lingering_socket(120));
    return keep.back().client.release();
}

// An AF_UNIX socket with a lingering TCP socket queued on it.
int unix_socket_holding_one(std::vector<LingeringSocket>& keep) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
        return -1;
    }
    const int tcp = lingering_tcp(keep);
    const bool sent = SendFd(pair[0], tcp) == 0;
    close(tcp);
    close(pair[0]);
    return sent ? pair[1] : -1;
}

// Two levels down: a socket queued on a socket, with the lingering one queued on the inner.
int unix_socket_two_deep(std::vector<LingeringSocket>& keep) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
        return -1;
    }
    const int inner = unix_socket_holding_one(keep);
    const bool sent = inner >= 0 && SendFd(pair[0], inner) == 0;
    close(inner);
    close(pair[0]);
    return sent ? pair[1] : -1;
}

// A listening AF_UNIX socket with a connection waiting on it that queued a lingering socket.
int listener_with_waiting_connection(std::vector<LingeringSocket>& keep) {
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;  // autobind: an abstract name of the kernel's choice
    socklen_t len = sizeof(sa_family_t);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) < 0 ||
        listen(listener, 1) < 0) {
        return -1;
    }
    len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int conn = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn < 0 || connect(conn, reinterpret_cast<sockaddr*>(&addr), len) < 0) {
        return -1;
    }
    const int tcp = lingering_tcp(keep);
    const bool sent = SendFd(conn, tcp) == 0;
    close(tcp);
    close(conn);
    return sent ? listener : -1;
}

int memfd(std::vector<LingeringSocket>&) {
    return memfd_create("released", MFD_CLOEXEC);
}

class ReleasePeerFd : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleasePeerFd, ClosesAtOnceOnThisThread) {
    const bool done = child_finishes(
        [this] {
            std::vector<LingeringSocket> keep;
            const int fd = GetParam().make(keep);
            if (fd < 0) {
                _exit(2);
            }
            errno = 1234;
            release_peer_fd(fd);
            if (errno != 1234) {
                _exit(3);  // errno must be kept
            }
            if (fcntl(fd, F_GETFD) != -1) {
                _exit(4);  // still open on return
            }
            if (background_close_pending() != 0) {
                _exit(5);  // handed to the closer instead
            }
            for (LingeringSocket& s : keep) {
                s.server.reset();  // the receiving ends: nothing may wait on them any more
            }
        },
        60);
    EXPECT_TRUE(done) << "the release waited, or failed (see the child's exit code)";
}

const ReleaseCase kReleaseCases[] = {
    {"LingeringTcpSocket", lingering_tcp},
    {"UnixSocketHoldingALingeringOne", unix_socket_holding_one},
    {"UnixSocketTwoDeep", unix_socket_two_deep},
    {"ListenerWithAWaitingConnectionHoldingOne", listener_with_waiting_connection},
    {"Memfd", memfd},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ReleasePeerFd, ::testing::ValuesIn(kReleaseCases),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) {
                             return std::string(info.param.label);
                         });

// The closer never holds more than its limit: with its thread stuck on a lingering socket,
// what comes beyond the limit is closed on the caller's thread, and nothing is left open.
TEST(BackgroundCloseTest, HoldsAtMostItsLimitAndClosesTheRestAtOnce) {
    constexpr size_t kHanded = 40;
    LingeringSocket stuck = make_lingering_socket(120);
    close_in_background(stuck.client.release());  // the closer's thread now waits on it
    std::vector<UniqueFd> read_ends;
    for (size_t i = 0; i < kHanded; ++i) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        read_ends.emplace_back(ends[0]);
        close_in_background(ends[1]);
        EXPECT_LE(background_close_pending(), Zorvan::platform::kBackgroundCloseLimit);
    }
    size_t closed_at_once = 0;
    for (const UniqueFd& read_end : read_ends) {
        pollfd pfd{read_end.get(), POLLIN, 0};
        closed_at_once += poll(&pfd, 1, 0) == 1 ? 1 : 0;
    }
    // The stuck socket takes one place; every number beyond the limit was closed here.
    EXPECT_GE(closed_at_once, kHanded - (Zorvan::platform::kBackgroundCloseLimit - 1));
    stuck.server.reset();  // ends the linger: the closer goes on
    size_t closed = 0;
    for (const UniqueFd& read_end : read_ends) {
        closed += reaches_eof(read_end.get()) ? 1 : 0;
    }
    EXPECT_EQ(closed, kHanded) << "the closer left descriptors open";
}

// A process that is PID 1 of its namespace forks a child into a new one, where the child is
// PID 1 too: the child must not take its parent's closer for its own (the parent's thread
// would close the child's numbers in the parent).
TEST(BackgroundCloseTest, AChildWithItsParentsPidClosesThroughItsOwnCloser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "new PID namespaces need root here";
    }
    const bool done = child_finishes(
        [] {
            if (unshare(CLONE_NEWPID) < 0) {
                _exit(0);  // no namespaces here: nothing to check
            }
            const pid_t first = fork();  // PID 1 of the new namespace
            if (first == 0) {
                int warm[2];
                if (pipe2(warm, O_CLOEXEC) < 0) {
                    _exit(2);
                }
                close_in_background(warm[1]);  // this process's closer, started
                if (!reaches_eof(warm[0])) {
                    _exit(3);
                }
                int kept[2];
                if (pipe2(kept, O_CLOEXEC) < 0 || unshare(CLONE_NEWPID) < 0) {
                    _exit(4);
                }
                const pid_t second = fork();  // PID 1 again, in the inner namespace
                if (second == 0) {
                    close_in_background(kept[1]);
                    int mark[2];
                    if (pipe2(mark, O_CLOEXEC) < 0) {
                        _exit(5);
                    }
                    close_in_background(mark[1]);
                    _exit(reaches_eof(mark[0]) ? 0 : 6);
                }
                int status = 0;
                if (waitpid(second, &status, 0) != second || !WIFEXITED(status) ||
                    WEXITSTATUS(status) != 0) {
                    _exit(7);
                }
                // Whatever reached this process's closer before this mark is closed by now.
                int mark[2];
                if (pipe2(mark, O_CLOEXEC) < 0) {
                    _exit(8);
                }
                close_in_background(mark[1]);
                if (!reaches_eof(mark[0])) {
                    _exit(9);
                }
                _exit(fcntl(kept[1], F_GETFD) != -1 ? 0 : 10);  // still ours
            }
            int status = 0;
            _exit(waitpid(first, &status, 0) == first && WIFEXITED(status)
                      ? WEXITSTATUS(status)
                      : 11);
        },
        60);
    EXPECT_TRUE(done) << "the parent's closer closed a descriptor of its own for the child";
}

}  // namespace
