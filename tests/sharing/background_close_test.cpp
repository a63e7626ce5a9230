// Letting go of descriptors a peer chose: a connection whose queue holds a lingering TCP socket
// closes without waiting for it, and every descriptor handed to the background closer is
// released, in the process that handed it over (also in a forked child).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gtest/gtest.h"
#include "os/background_close.h"
#include "os/fd_passing.h"
#include "os/peer_release.h"
#include "os/unique_fd.h"

namespace {

using Zorvan::platform::background_close_pending;
using Zorvan::platform::close_connection;
using Zorvan::platform::close_in_background;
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

}  // namespace
