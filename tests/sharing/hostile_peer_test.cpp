// What a hostile peer can send a server: a client that passes a lingering TCP socket and hangs
// up, a fake server at the path that answers the stale-socket probe with one, floods of refused
// clients, and control characters in a socket path. None may stall the server or flood its log.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "seccomp_support.h"
#include "sharing_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::AttachOptions;
using Zorvan::IPC::ServeOptions;
using zorvan_sharing::kServerFunc;
using zorvan_sharing::LingeringTcp;
using zorvan_test::StdoutCapture;

// Long enough that a close waiting it out outlasts any limit below by far.
constexpr int kLingerSeconds = 3600;
// How long a call that must not wait on a lingering socket is given before it counts as hung.
constexpr auto kHangLimit = std::chrono::seconds(30);
constexpr int kAttachTimeoutMs = 30000;

// A connected AF_UNIX stream socket to `path`, or -1.
int connect_to(const std::string& path) {
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (sock >= 0 && connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// Whether this kernel lets a receiver refuse passed descriptors (SO_PASSRIGHTS).
bool kernel_refuses_rights() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
        return false;
    }
    const int off = 0;
    const bool supported = setsockopt(pair[0], SOL_SOCKET, 83, &off, sizeof(off)) == 0;
    close(pair[0]);
    close(pair[1]);
    return supported;
}

// Runs `call` on a thread and waits for it up to kHangLimit; a call still running then is
// reported as hung, and `unblock` lets it end before the thread is joined.
template <typename Call, typename Unblock>
bool returns_without_waiting(Call call, Unblock unblock) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread runner([&] {
        call();
        done.set_value();
    });
    const bool returned = finished.wait_for(kHangLimit) == std::future_status::ready;
    if (!returned) {
        unblock();
    }
    runner.join();
    return returned;
}

class HostilePeerTest : public zorvan_sharing::SharingTest {
  protected:
    bool needs_background_closer() const override { return true; }

    // Runs `body` in a forked child under a seccomp filter with `rules`, and expects the child
    // to pass: it exits 2 when the filter cannot be installed, 1 when a check of `body` failed,
    // and 0 otherwise (or when `body` ends it with _exit(0)). The child's lines are shown when
    // it did not pass.
    static void run_in_filtered_child(const zorvan_sharing::FilterRules& rules,
                                      const std::function<void()>& body) {
        StdoutCapture capture;  // the child's lines
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (zorvan_sharing::install_filter(rules) < 0) {
                _exit(2);
            }
            body();
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::string output = capture.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the child failed (status " << status << "), its output:\n"
            << output;
    }
};

// Holds the server thread in the log sink, on its start line, until opened.
class StartGate {
  public:
    void open_gate() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

void hold_at_start(Zorvan::ZorvanLogLevel, const char*, const char* line, void* context) {
    if (std::strstr(line, zorvan_sharing::kStartMessage) != nullptr) {
        static_cast<StartGate*>(context)->wait();
    }
}

struct LingerCase {
    const char* label;
    bool option_hidden;  // as on a kernel without SO_PASSRIGHTS
};

class LingeringClientTest : public HostilePeerTest,
                            public ::testing::WithParamInterface<LingerCase> {
  protected:
    // The scenario runs in a child when the option is hidden: this process closes nothing.
    bool needs_background_closer() const override { return !GetParam().option_hidden; }

    // A client passes the server a lingering TCP socket and hangs up; a second client must be
    // served and stop_server() must return while that socket still lingers.
    void run_scenario() {
        auto region = create("lingering-client");
        ASSERT_TRUE(region);
        ASSERT_TRUE(write(*region, 0, "served"));
        const std::string path = dir_.file("lingering.sock");
        LingeringTcp tcp(kLingerSeconds);
        ASSERT_TRUE(tcp.ok());

        // The hostile client connects and sends while the new server has not accepted yet:
        // its thread is held in the log sink, on its start line, until the client is done.
        StartGate gate;
        Zorvan::set_zorvan_log_sink(hold_at_start, &gate);
        bool passed = false;
        int send_errno = 0;
        std::thread hostile([&] {
            if (zorvan_sharing::wait_listening(path)) {
                const int sock = connect_to(path);
                errno = 0;
                passed = sock >= 0 && zorvan_test::send_byte_with_fds(sock, {tcp.client});
                send_errno = errno;
                close(sock);
            }
            if (!passed) {
                tcp.disarm();  // ours is the last copy
            }
            tcp.drop_client();
            gate.open_gate();
        });
        const int started = region->start_server(path);
        hostile.join();
        Zorvan::set_zorvan_log_sink(nullptr, nullptr);
        ASSERT_EQ(started, 0);
        if (GetParam().option_hidden || !kernel_refuses_rights()) {
            EXPECT_TRUE(passed) << "the attack could not even be tried: " << strerror(send_errno);
        } else {
            EXPECT_FALSE(passed) << "the server's connection took a descriptor";
            EXPECT_EQ(send_errno, EPERM);
        }

        AttachOptions options;
        options.timeout_ms = kAttachTimeoutMs;
        std::unique_ptr<AndroidAshmem> second(AndroidAshmem::attach_ashmem(path, options));
        EXPECT_TRUE(second) << "the next client was not served: " << strerror(errno);
        if (second) {
            EXPECT_EQ(read(*second, 0, 6), "served");
        }
        EXPECT_TRUE(returns_without_waiting([&] { region->stop_server(); },
                                            [&] { tcp.drain_until_closed(); }))
            << "stop_server() waited for the lingering socket";
    }
};

TEST_P(LingeringClientTest, NeitherStallsTheNextClientNorStop) {
    if (!GetParam().option_hidden) {
        run_scenario();
        return;
    }
    zorvan_sharing::FilterRules rules;
    rules.hide_passrights = true;
    run_in_filtered_child(rules, [this] { run_scenario(); });
}

const LingerCase kLingerCases[] = {
    {"RightsRefusedWhereTheKernelCan", false},
    {"KernelWithoutSoPassRightsEmulatedBySeccomp", true},
};

INSTANTIATE_TEST_SUITE_P(Kernels, LingeringClientTest, ::testing::ValuesIn(kLingerCases),
                         [](const ::testing::TestParamInfo<LingerCase>& info) {
                             return std::string(info.param.label);
                         });

// A fake server at the path answers the stale-socket probe with a lingering TCP socket, extra
// descriptors and extra messages: the start fails as against any live server, without waiting
// for what the fake sent.
TEST_F(HostilePeerTest, FakeServerAtThePathDoesNotStallTheStart) {
    const std::string path = dir_.file("fake.sock");
    const int fake = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fake, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fake, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fake, 1), 0);
    LingeringTcp tcp(kLingerSeconds);
    ASSERT_TRUE(tcp.ok());
    bool delivered = false;
    std::thread answer([&] {
        const int probe = accept4(fake, nullptr, nullptr, SOCK_CLOEXEC);
        if (probe < 0) {
            return;
        }
        const bool passed = zorvan_test::send_byte_with_fds(probe, {tcp.client, tcp.receiver});
        zorvan_test::send_byte_with_fds(probe, {tcp.client});
        if (!passed) {
            tcp.disarm();  // the probe was gone: ours is the last copy
        }
        delivered = passed;
        tcp.drop_client();  // the copies in flight are the last, unless already released
        close(probe);
    });

    auto region = create("behind-a-fake");
    ASSERT_TRUE(region);
    StdoutCapture capture;
    int result = 0;
    int err = 0;
    EXPECT_TRUE(returns_without_waiting(
        [&] {
            result = region->start_server(path);
            err = errno;
        },
        [&] { tcp.drain_until_closed(); }))
        << "start_server() waited for what the fake server sent";
    // Once the start has let go of the probe, the answering thread's own close may be the last
    // one of the lingering socket: it returns when the receiver has read what was queued.
    tcp.drain_until_closed();
    answer.join();
    capture.stop();
    EXPECT_TRUE(delivered) << "the probe was gone before the fake server answered";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, EADDRINUSE);
    close(fake);
}

// A fake server answers every attach with a region and 252 descriptors more: a TCP socket that
// lingers for an hour with a full send queue, an AF_UNIX socket with another such socket queued
// on it, and many copies of a memfd. Each attach returns at once, succeeds, and leaves the
// client with exactly the descriptors it had: nothing waits, in the background or elsewhere.
TEST_F(HostilePeerTest, ServerAnsweringWithExtraDescriptorsLeavesTheClientNone) {
    constexpr int kAttaches = 8;
    constexpr int kMemfdCopies = 250;  // with the region and two sockets: 253, a message's most
    const std::string path = dir_.file("hostile-server.sock");
    int release[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    // The server is another process, alive until told to end: the sockets' receiving ends are
    // its, so nothing but a close by the client ends their linger.
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        close(release[1]);
        close(ready[0]);
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        const int region = memfd_create("hostile-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        const int extra = memfd_create("hostile-extra", MFD_CLOEXEC);
        if (listener < 0 || region < 0 || extra < 0 || ftruncate(region, 4096) < 0 ||
            bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
            listen(listener, 1) < 0) {
            _exit(2);
        }
        std::vector<std::unique_ptr<LingeringTcp>> held;
        (void)!::write(ready[1], "r", 1);
        for (int i = 0; i < kAttaches; ++i) {
            const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            auto direct = std::make_unique<LingeringTcp>(kLingerSeconds);
            auto nested = std::make_unique<LingeringTcp>(kLingerSeconds);
            int pair[2];
            if (conn < 0 || !direct->ok() || !nested->ok() ||
                socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0 ||
                !zorvan_test::send_byte_with_fds(pair[0], {nested->client})) {
                _exit(3);
            }
            std::vector<int> answer{region, direct->client, pair[1]};
            answer.insert(answer.end(), kMemfdCopies, extra);
            if (!zorvan_test::send_byte_with_fds(conn, answer)) {
                _exit(4);
            }
            // The copies in flight are the last.
            direct->drop_client();
            nested->drop_client();
            close(pair[0]);
            close(pair[1]);
            close(conn);
            held.push_back(std::move(direct));
            held.push_back(std::move(nested));
        }
        char c;
        (void)!::read(release[0], &c, 1);
        for (auto& tcp : held) {
            tcp->disarm();
        }
        _exit(0);
    }
    close(release[0]);
    close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    close(ready[0]);

    const size_t before = zorvan_test::open_fds().size();
    AttachOptions options;
    options.timeout_ms = kAttachTimeoutMs;
    for (int i = 0; i < kAttaches; ++i) {
        std::unique_ptr<AndroidAshmem> attached;
        StdoutCapture capture;
        const bool returned = returns_without_waiting(
            [&] { attached.reset(AndroidAshmem::attach_ashmem(path, options)); },
            [&] { kill(server, SIGKILL); });
        capture.stop();
        ASSERT_TRUE(returned) << "attach " << i << " waited for what the server sent";
        EXPECT_TRUE(attached) << "attach " << i << ": " << strerror(errno);
        attached.reset();
        ASSERT_EQ(zorvan_test::open_fds().size(), before)
            << "attach " << i << " left descriptors open";
    }
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server status " << status;
}

struct RightsCase {
    const char* label;
    bool hide_option;  // SO_PASSRIGHTS refused as by a kernel before 6.16
};

class ClientRightsFloodTest : public HostilePeerTest,
                              public ::testing::WithParamInterface<RightsCase> {
  protected:
    // The flood runs in a child, which makes threads: the parent starts none of its own first
    // (ThreadSanitizer cannot follow a threaded process's child that makes threads).
    bool needs_background_closer() const override { return false; }

    // Where the kernel cannot refuse descriptors, clients pass the server a lingering TCP
    // socket and memfds each, round after round. Each round, the server is held on its start
    // line while as many clients as its backlog takes connect and send, so that each connection
    // reaches the server with its queue full; then the clients take their answer and hang up.
    // The server holds none of it once it has served the next client, and that client is
    // served in every round.
    void run_flood() {
        constexpr int kRounds = 10;
        constexpr int kClientsPerRound = 3;  // what the server's backlog holds
        auto region = create("flooded-with-rights");
        ASSERT_TRUE(region);
        ASSERT_TRUE(write(*region, 0, "served"));
        const std::string path = dir_.file("rights-flood.sock");
        const int extra = memfd_create("flood-extra", MFD_CLOEXEC);
        ASSERT_GE(extra, 0);
        // Each lingering socket kept here holds two descriptors of this process.
        std::vector<std::unique_ptr<LingeringTcp>> held;
        const size_t idle = zorvan_test::open_fds().size();
        AttachOptions options;
        options.timeout_ms = kAttachTimeoutMs;
        for (int round = 0; round < kRounds; ++round) {
            StdoutCapture capture;
            StartGate gate;
            Zorvan::set_zorvan_log_sink(hold_at_start, &gate);
            std::vector<int> clients;
            int sent = 0;
            std::thread hostile([&] {
                if (zorvan_sharing::wait_listening(path)) {
                    for (int i = 0; i < kClientsPerRound; ++i) {
                        held.push_back(std::make_unique<LingeringTcp>(kLingerSeconds));
                        LingeringTcp& tcp = *held.back();
                        const int sock = connect_to(path);
                        std::vector<int> passed{tcp.client};
                        passed.insert(passed.end(), 20, extra);
                        if (sock >= 0 && tcp.ok() &&
                            zorvan_test::send_byte_with_fds(sock, passed)) {
                            ++sent;
                        } else {
                            tcp.disarm();
                        }
                        tcp.drop_client();
                        clients.push_back(sock);
                    }
                }
                gate.open_gate();
            });
            const int started = region->start_server(path);
            hostile.join();
            Zorvan::set_zorvan_log_sink(nullptr, nullptr);
            ASSERT_EQ(started, 0);
            EXPECT_EQ(sent, kClientsPerRound) << "round " << round;
            for (const int sock : clients) {
                char answer;
                EXPECT_EQ(recv(sock, &answer, 1, 0), 1);
                close(sock);
            }
            std::unique_ptr<AndroidAshmem> next(AndroidAshmem::attach_ashmem(path, options));
            ASSERT_TRUE(next) << "round " << round << ": the next client was not served: "
                              << strerror(errno);
            EXPECT_EQ(read(*next, 0, 6), "served");
            next.reset();
            region->stop_server();
            capture.stop();
            ASSERT_EQ(zorvan_test::open_fds().size() - 2 * held.size(), idle)
                << "round " << round << ": the server still holds what clients passed";
        }
        close(extra);
    }
};

TEST_P(ClientRightsFloodTest, ServerHoldsNoneOfWhatClientsPass) {
    zorvan_sharing::FilterRules rules;
    rules.hide_passrights = GetParam().hide_option;
    run_in_filtered_child(rules, [this] {
        if (!GetParam().hide_option && kernel_refuses_rights()) {
            _exit(0);  // clients cannot pass anything here: nothing to flood with
        }
        run_flood();
    });
}

const RightsCase kRightsCases[] = {
    {"ThisKernel", false},
    {"KernelWithoutSoPassRightsEmulatedBySeccomp", true},
};

INSTANTIATE_TEST_SUITE_P(Kernels, ClientRightsFloodTest, ::testing::ValuesIn(kRightsCases),
                         [](const ::testing::TestParamInfo<RightsCase>& info) {
                             return std::string(info.param.label);
                         });

// A flood of clients the allow list refuses: a few lines a second, then one line that counts
// the rest, so that every refusal is accounted for and the log stays short.
TEST_F(HostilePeerTest, RefusedClientFloodIsLoggedAFewTimesThenCounted) {
    constexpr int kClients = 200;
    auto region = create("flooded");
    ASSERT_TRUE(region);
    const std::string path = dir_.file("flood.sock");
    ServeOptions options;
    options.allow_uids = {4242};  // not this process's
    StdoutCapture capture;
    ASSERT_EQ(region->start_server(path, options), 0);
    for (int i = 0; i < kClients; ++i) {
        const int sock = connect_to(path);
        ASSERT_GE(sock, 0);
        char refusal = 0;
        EXPECT_EQ(::read(sock, &refusal, 1), 1);  // the server has dealt with this one
        close(sock);
    }
    region->stop_server();
    const auto lines = zorvan_sharing::parse_log(capture.stop());

    int written = 0;
    long counted = 0;
    int count_lines = 0;
    for (const auto& line : lines) {
        if (line.func != kServerFunc || line.level != 'W') {
            continue;
        }
        if (line.message.find("is not allowed, it gets no descriptor.") != std::string::npos) {
            ++written;
        }
        long n = 0;
        if (std::sscanf(line.message.c_str(),
                        "LSS: %ld more lines of \"is not allowed\" were not logged.", &n) == 1) {
            counted += n;
            ++count_lines;
        }
    }
    EXPECT_EQ(written + counted, kClients) << written << " written, " << counted << " counted";
    EXPECT_GT(count_lines, 0) << "every refusal was written";
    EXPECT_LT(written, kClients);
}

struct EscapeCase {
    const char* label;
    const char* name;
    const char* shown;
};

class ControlCharacterPathTest : public HostilePeerTest,
                                 public ::testing::WithParamInterface<EscapeCase> {};

// A path's control characters are escaped in the server's lines: a newline cannot forge a line.
TEST_P(ControlCharacterPathTest, IsEscapedInEveryLine) {
    const std::string path = dir_.file(GetParam().name);
    const std::string shown = dir_.file(GetParam().shown);
    ASSERT_TRUE(zorvan_sharing::make_stale_socket_file(path));
    auto region = create("escaped");
    ASSERT_TRUE(region);
    StdoutCapture capture;
    ASSERT_EQ(region->start_server(path), 0);
    region->stop_server();
    const std::string text = capture.stop();
    const auto lines = zorvan_sharing::parse_log(text);
    EXPECT_EQ(zorvan_sharing::messages(lines, 'I', kServerFunc),
              (Lines{"LSS: sun_path is " + shown + "\n", zorvan_sharing::kStartMessage,
                     zorvan_sharing::kStopMessage}));
    EXPECT_EQ(zorvan_sharing::messages(lines, 'W', kServerFunc),
              Lines{"LSS: the socket file(" + shown +
                    ") is exist, we will delete it and re-create it.\n"});
    for (const std::string& line : zorvan_test::split_lines(text)) {
        EXPECT_EQ(line.find(GetParam().name), std::string::npos) << "printed raw: " << line;
    }
}

const EscapeCase kEscapeCases[] = {
    {"Newline", "forged\n[AndroidAshmem E] x.sock", "forged\\n[AndroidAshmem E] x.sock"},
    {"CarriageReturnAndTab", "a\rb\tc.sock", "a\\rb\\tc.sock"},
    {"EscapeAndDelete", "bell\x07\x1b\x7f.sock", "bell\\x07\\x1b\\x7f.sock"},
    // C1 (CSI as UTF-8, then as a stray byte) and a right-to-left override.
    {"C1AndBidiControls", "csi\xc2\x9b\x9b\xe2\x80\xae.sock", "csi\\u009b\\x9b\\u202e.sock"},
};

INSTANTIATE_TEST_SUITE_P(Paths, ControlCharacterPathTest, ::testing::ValuesIn(kEscapeCases),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
