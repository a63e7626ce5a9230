// Ending a server: stop_server() and deleting the object, with and without clients waiting in
// the listen backlog; serving again once the process has descriptors to spare; and many
// rounds of create, serve, attach and delete that leave nothing behind.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "descriptor_limit.h"
#include "sharing_fixture.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using zorvan_sharing::kPeerOk;
using zorvan_sharing::kServerFunc;
using zorvan_sharing::kStartMessage;
using zorvan_sharing::kStopMessage;
using zorvan_sharing::kUntouched;
using zorvan_sharing::parse_log;
using zorvan_sharing::same_file;
using zorvan_sharing::summarize;
using zorvan_test::DescriptorLimit;
using zorvan_test::StdoutCapture;

using Lines = std::vector<std::string>;

constexpr char kMarker[] = "-- the call returned --\n";
constexpr char kOutOfDescriptors[] = "LSS accept(): error info: Too many open files\n";

// The out-of-descriptor tests hold the process at its descriptors with a
// DescriptorLimit(LowerLater): it takes every free number below the highest open descriptor,
// so that the next ones are made in order above it; lower(1) then sets RLIMIT_NOFILE so that
// no further descriptor can be made after the server's socket (highest + 1). A server started
// in between has its listening socket; once the limit is lowered at most one more accept()
// succeeds (one that already waits holding its number), every later one fails with EMFILE,
// and connecting clients stay in the listen backlog. Nothing in the test may need a new
// descriptor until the limit is restored.

// Waits until what the test printed on its captured stdout holds `text`. It flushes stdout
// (lines the server thread has written stay in its buffer otherwise) and reads descriptor 1
// in place, so it needs no new descriptor.
bool wait_for_stdout(const std::string& text) {
    return zorvan_test::wait_until(
        [&] {
            std::fflush(stdout);
            return zorvan_test::read_from_start(1).find(text) != std::string::npos;
        },
        zorvan_test::Polling{std::chrono::seconds(30), std::chrono::milliseconds(1)});
}

// Connects the non-blocking socket `sock` to `path`, retrying while nothing listens there yet.
// It needs no new descriptor.
bool connect_when_listening(int sock, const std::string& path) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    bool connected = false;
    zorvan_test::wait_until(
        [&] {
            connected = connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
            return connected || (errno != ENOENT && errno != ECONNREFUSED);
        },
        zorvan_test::Polling{std::chrono::seconds(30), std::chrono::milliseconds(1)});
    return connected;
}

// Clients for a server held by such a limit. The early ones are for the server's
// accept() calls that may already hold a number: the first connects as soon as the server
// listens, before the limit is lowered, the second right after. They may be served. The
// others connect last and wait in the backlog.
struct Backlog {
    std::vector<int> early;
    std::vector<int> waiting;

    ~Backlog() { close_all(); }

    // Makes the sockets; this must happen before the descriptors are taken.
    bool make() {
        for (int i = 0; i < 2; ++i) {
            early.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        }
        // With the listen backlog of 3, four connections can be queued without being accepted.
        for (int i = 0; i < 2; ++i) {
            waiting.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        }
        const auto valid = [](int fd) { return fd >= 0; };
        return std::all_of(early.begin(), early.end(), valid) &&
               std::all_of(waiting.begin(), waiting.end(), valid);
    }

    bool connect_first(const std::string& path) { return connect_when_listening(early[0], path); }

    bool connect_rest(const std::string& path) {
        return connect_when_listening(early[1], path) &&
               std::all_of(waiting.begin(), waiting.end(),
                           [&](int fd) { return connect_when_listening(fd, path); });
    }

    void close_all() {
        for (int fd : early) {
            close(fd);
        }
        for (int fd : waiting) {
            close(fd);
        }
        early.clear();
        waiting.clear();
    }
};

// What a connected client has been sent: -1 when its connection ended without a message,
// -2 when nothing has arrived yet (it still waits), otherwise the descriptor received.
int received_descriptor(int sock) {
    char payload = 1;
    iovec iov{&payload, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return -2;
    }
    if (got <= 0) {
        return -1;
    }
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
    return fd;
}

// Runs one object through create, serve, stop and delete while descriptors are plentiful:
// UndefinedBehaviorSanitizer needs a pipe the first time it checks a dynamic type, which it
// could not make later under a DescriptorLimit.
void warm_up(const std::string& path) {
    std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::create_ashmem("sharing-warm-up", 4096));
    ASSERT_TRUE(shm);
    ASSERT_EQ(shm->start_server(path), 0);
    ASSERT_TRUE(zorvan_sharing::wait_listening(path));
    shm->stop_server();
}

class ServerLifecycleTest : public zorvan_sharing::SharingTest {};

enum class Ending { StopServer, DeleteObject };

struct EndCase {
    const char* name;
    Ending ending;
    bool backlog;  // clients wait in the backlog, unserved, when the server is ended
};

// Names the case in test output (the default would dump its bytes).
void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class EndServer : public zorvan_sharing::SharingTest,
                  public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndServer, ReturnsOnceTheThreadHasEndedAndItsSocketIsGone) {
    auto shm = create("sharing-end");
    ASSERT_TRUE(shm);
    const std::string path = dir_.file("end.sock");
    Backlog backlog;
    if (GetParam().backlog) {
        ASSERT_TRUE(backlog.make());
    }

    if (GetParam().backlog) {
        warm_up(dir_.file("warm-up.sock"));
    }
    StdoutCapture capture;
    {
        std::optional<DescriptorLimit> squeeze;
        if (GetParam().backlog) {
            squeeze.emplace(DescriptorLimit::LowerLater{});
        }
        ASSERT_EQ(shm->start_server(path), 0);
        if (GetParam().backlog) {
            // Until the limit is lowered the server's next descriptors must come in order.
            ASSERT_TRUE(backlog.connect_first(path)) << std::strerror(errno);
            ASSERT_TRUE(squeeze->lower(1)) << std::strerror(errno);
            ASSERT_TRUE(backlog.connect_rest(path)) << std::strerror(errno);
            ASSERT_TRUE(wait_for_stdout(kOutOfDescriptors));
        } else {
            ASSERT_TRUE(zorvan_sharing::wait_listening(path));
        }

        if (GetParam().ending == Ending::StopServer) {
            shm->stop_server();
        } else {
            shm.reset();
        }
        std::fputs(kMarker, stdout);
        EXPECT_FALSE(zorvan_sharing::exists(path));
    }
    EXPECT_TRUE(zorvan_test::threads_settle_to(threads_before_));

    // No client is left waiting: those in the backlog are let go without a descriptor.
    for (int client : backlog.early) {
        const int got = received_descriptor(client);
        EXPECT_NE(got, -2) << "a client still waits";
        if (got >= 0) {
            close(got);
        }
    }
    for (int client : backlog.waiting) {
        const int got = received_descriptor(client);
        EXPECT_EQ(got, -1) << (got == -2 ? "a client still waits" : "a client got a descriptor");
        if (got >= 0) {
            close(got);
        }
    }
    backlog.close_all();
    // Nor does a client that comes after.
    int fd = kUntouched;
    EXPECT_EQ(AndroidAshmem::connect_server(path, fd), -1);
    EXPECT_EQ(fd, kUntouched);
    shm.reset();

    const auto lines = parse_log(capture.stop());
    const Lines all = summarize(lines);
    const int stop = zorvan_sharing::find_line(lines, 'I', kServerFunc, kStopMessage);
    const int start = zorvan_sharing::find_line(lines, 'I', kServerFunc, kStartMessage);
    EXPECT_GE(start, 0) << testing::PrintToString(all);
    EXPECT_GT(stop, start) << testing::PrintToString(all);
    EXPECT_EQ(zorvan_sharing::count_lines(lines, 'I', kServerFunc, kStopMessage), 1);
    // Out of descriptors, the server logs each failed accept(); the stop itself logs nothing.
    for (const std::string& error : zorvan_sharing::messages(lines, 'E', kServerFunc)) {
        EXPECT_TRUE(GetParam().backlog && error == kOutOfDescriptors) << error;
    }
    EXPECT_EQ(zorvan_sharing::messages(lines, 'E', "~AndroidAshmem"), Lines{});

    // The stop line was written before the call returned.
    const std::string text = capture.stop();
    const size_t stop_at = text.find(std::string("()> ") + kStopMessage);
    const size_t marker_at = text.find(kMarker);
    ASSERT_NE(marker_at, std::string::npos);
    EXPECT_LT(stop_at, marker_at);
}

const EndCase kEndCases[] = {
    {"StopServer", Ending::StopServer, false},
    {"StopServerWithClientsInTheBacklog", Ending::StopServer, true},
    {"DeleteObject", Ending::DeleteObject, false},
    {"DeleteObjectWithClientsInTheBacklog", Ending::DeleteObject, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, EndServer, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                             return std::string(info.param.name);
                         });

// A server out of descriptors keeps trying: once the process has descriptors again, the
// clients that waited in the backlog are served.
TEST_F(ServerLifecycleTest, ServesTheBacklogOnceDescriptorsAreFreeAgain) {
    auto shm = create("sharing-out-of-fds");
    ASSERT_TRUE(shm);
    const std::string path = dir_.file("out-of-fds.sock");
    Backlog backlog;
    ASSERT_TRUE(backlog.make());

    warm_up(dir_.file("warm-up.sock"));
    StdoutCapture capture;
    {
        DescriptorLimit squeeze(DescriptorLimit::LowerLater{});
        ASSERT_EQ(shm->start_server(path), 0);
        ASSERT_TRUE(backlog.connect_first(path)) << std::strerror(errno);
        ASSERT_TRUE(squeeze.lower(1)) << std::strerror(errno);
        ASSERT_TRUE(backlog.connect_rest(path)) << std::strerror(errno);
        ASSERT_TRUE(wait_for_stdout(kOutOfDescriptors));
    }
    std::vector<int> clients = backlog.early;
    clients.insert(clients.end(), backlog.waiting.begin(), backlog.waiting.end());
    for (int client : clients) {
        pollfd pfd{client, POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 60000), 1) << "a client was never served";
        const int got = received_descriptor(client);
        EXPECT_GE(got, 0);
        if (got >= 0) {
            EXPECT_TRUE(same_file(got, shm->get_shm_info().shm_fd));
            close(got);
        }
    }
    backlog.close_all();
    shm->stop_server();

    const auto lines = parse_log(capture.stop());
    for (const std::string& error : zorvan_sharing::messages(lines, 'E', kServerFunc)) {
        EXPECT_EQ(error, kOutOfDescriptors);
    }
    EXPECT_EQ(zorvan_sharing::count_lines(lines, 'I', kServerFunc, kStopMessage), 1);
}

TEST_F(ServerLifecycleTest, RoundsOfCreateServeAttachDeleteLeaveNothingBehind) {
    const std::string path = dir_.file("rounds.sock");
    StdoutCapture capture;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string text = "round " + std::to_string(round);
        auto shm = create("sharing-round-" + std::to_string(round));
        ASSERT_TRUE(shm);
        ASSERT_TRUE(write(*shm, 0, text));
        ASSERT_EQ(shm->start_server(path), 0);
        ASSERT_TRUE(zorvan_sharing::wait_listening(path));

        auto client = attach(path);
        ASSERT_TRUE(client);
        EXPECT_EQ(read(*client, 0, text.size()), text);
        const auto peer = zorvan_sharing::run_peer({"attach", path, "expect", "0", text});
        EXPECT_EQ(peer.exit_code, kPeerOk) << peer.output;
        client.reset();
        shm.reset();  // with its server still running

        EXPECT_FALSE(zorvan_sharing::exists(path));
        EXPECT_EQ(zorvan_sharing::listening_count(path), 0);
        EXPECT_TRUE(zorvan_test::threads_settle_to(threads_before_));
    }
    EXPECT_EQ(zorvan_sharing::dir_entries(dir_.path()), Lines{});
    const auto lines = parse_log(capture.stop());
    EXPECT_EQ(zorvan_sharing::count_lines(lines, 'I', kServerFunc, kStopMessage), 10);
    for (const auto& line : lines) {
        EXPECT_NE(line.level, 'E') << line.func << ": " << line.message;
        EXPECT_NE(line.level, 'W') << line.func << ": " << line.message;
    }
}

}  // namespace
