// Channels: what a subscriber receives, what a full ring does to the publisher under each
// policy, messages held in place while the ring laps, peers that die, and a subscriber that
// writes garbage into its own control block or abuses its connection.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_layout.h"
#include "os/unique_fd.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AttachOptions;
using Zorvan::IPC::ChannelOptions;
using Zorvan::IPC::Overflow;
using Zorvan::IPC::Publisher;
using Zorvan::IPC::Subscriber;
using zorvan_test::StdoutCapture;

constexpr int kWaitMs = 30000;  // for what must come: generous, never reached when it works

// A message whose bytes tell whether it is whole: its number, then a pattern made from it.
struct Stamped {
    uint64_t seq;
    uint8_t bytes[56];
};

Stamped stamp(uint64_t seq) {
    Stamped m{};
    m.seq = seq;
    for (size_t i = 0; i < sizeof(m.bytes); ++i) {
        m.bytes[i] = static_cast<uint8_t>(seq * 31 + i);
    }
    return m;
}

bool whole(const void* data, size_t size) {
    if (size != sizeof(Stamped)) {
        return false;
    }
    Stamped m;
    std::memcpy(&m, data, sizeof(m));
    const Stamped expected = stamp(m.seq);
    return std::memcmp(&m, &expected, sizeof(m)) == 0;
}

class ChannelTest : public zorvan_test::FdLeakTest {
  protected:
    void SetUp() override {
        FdLeakTest::SetUp();
        path_ = dir_.file("channel.sock");
        // The servers' and clients' milestones stay out of the output; failures show.
        Zorvan::set_zorvan_log_level(Zorvan::Warning);
    }

    void TearDown() override {
        Zorvan::set_zorvan_log_level(Zorvan::Info);
        FdLeakTest::TearDown();
    }

    std::unique_ptr<Publisher> serve(ChannelOptions options) {
        std::unique_ptr<Publisher> pub = Publisher::create("test-channel", options);
        EXPECT_TRUE(pub) << strerror(errno);
        if (pub) {
            EXPECT_EQ(pub->serve(path_), 0) << strerror(errno);
        }
        return pub;
    }

    std::unique_ptr<Subscriber> attach() {
        AttachOptions options;
        options.timeout_ms = kWaitMs;
        std::unique_ptr<Subscriber> sub = Subscriber::attach(path_, options);
        EXPECT_TRUE(sub) << strerror(errno);
        return sub;
    }

    zorvan_test::TempDir dir_;
    std::string path_;
};

// A subscriber that speaks the handshake itself, to do what the library's never does: write
// garbage into its control block, or abuse its connection.
struct HostileSubscriber {
    Zorvan::platform::UniqueFd sock;
    Zorvan::platform::UniqueFd fds[Zorvan::IPC::channel::kAnswerFds];
    Zorvan::IPC::channel::SubscriberControl* block = nullptr;

    ~HostileSubscriber() {
        if (block != nullptr) {
            munmap(block, Zorvan::IPC::channel::kControlSize);
        }
    }

    void attach(const std::string& path) {
        namespace layout = Zorvan::IPC::channel;
        sock.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        ASSERT_EQ(connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        char answer = 0;
        iovec iov{&answer, 1};
        union {
            char bytes[CMSG_SPACE(layout::kAnswerFds * sizeof(int))];
            cmsghdr align;
        } control;
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.bytes;
        msg.msg_controllen = sizeof(control.bytes);
        ASSERT_EQ(recvmsg(sock.get(), &msg, MSG_CMSG_CLOEXEC), 1) << strerror(errno);
        ASSERT_EQ(answer, layout::kAnswerByte);
        const cmsghdr* c = CMSG_FIRSTHDR(&msg);
        ASSERT_TRUE(c != nullptr && c->cmsg_len == CMSG_LEN(layout::kAnswerFds * sizeof(int)));
        int received[layout::kAnswerFds];
        std::memcpy(received, CMSG_DATA(c), sizeof(received));
        for (size_t i = 0; i < layout::kAnswerFds; ++i) {
            fds[i].reset(received[i]);
        }
        void* mapped = mmap(nullptr, layout::kControlSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                            fds[layout::kControlFd].get(), 0);
        ASSERT_NE(mapped, MAP_FAILED);
        block = static_cast<layout::SubscriberControl*>(mapped);
    }
};

TEST_F(ChannelTest, SubscribersReceiveEveryMessageAfterTheyAttachInOrder) {
    ChannelOptions options;
    options.message_size = sizeof(Stamped);
    options.capacity = 8;
    auto pub = serve(options);
    ASSERT_TRUE(pub);
    auto early = attach();
    ASSERT_TRUE(early);
    for (uint64_t seq = 0; seq < 3; ++seq) {
        const Stamped m = stamp(seq);
        ASSERT_EQ(pub->send(&m, sizeof(m), 0), 0);
    }
    auto late = attach();  // sees nothing sent before it came
    ASSERT_TRUE(late);
    EXPECT_EQ(pub->subscribers(), 2u);
    for (uint64_t seq = 3; seq < 40; ++seq) {
        const Stamped m = stamp(seq);
        ASSERT_EQ(pub->send(&m, sizeof(m), kWaitMs), 0) << seq;
        for (Subscriber* sub : {early.get(), late.get()}) {
            // The early one is three behind, the late one keeps up.
            Stamped got{};
            const ssize_t n = sub->receive(&got, sizeof(got), kWaitMs);
            ASSERT_EQ(n, static_cast<ssize_t>(sizeof(got))) << strerror(errno);
            EXPECT_TRUE(whole(&got, sizeof(got)));
            EXPECT_EQ(got.seq, sub == early.get() ? seq - 3 : seq);
        }
    }
    EXPECT_EQ(early->lost(), 0u);
    size_t size = 0;
    EXPECT_EQ(late->peek(&size, 0), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
}

struct OverflowCase {
    const char* label;
    Overflow overflow;
    int full_errno;      // what a send into the full ring gives, 0 when it succeeds
    uint64_t lost_after; // what the idle subscriber has lost after two rings more
};

class ChannelOverflowTest : public ChannelTest, public ::testing::WithParamInterface<OverflowCase> {};

// A subscriber that does not read fills the ring; then the policy decides.
TEST_P(ChannelOverflowTest, AFullRingDoesWhatThePolicySays) {
    constexpr size_t kCapacity = 4;
    ChannelOptions options;
    options.message_size = sizeof(Stamped);
    options.capacity = kCapacity;
    options.overflow = GetParam().overflow;
    auto pub = serve(options);
    ASSERT_TRUE(pub);
    auto idle = attach();
    ASSERT_TRUE(idle);
    uint64_t seq = 0;
    for (; seq < kCapacity; ++seq) {
        const Stamped m = stamp(seq);
        ASSERT_EQ(pub->send(&m, sizeof(m), 0), 0);
    }
    for (int extra = 0; extra < 2 * static_cast<int>(kCapacity); ++extra, ++seq) {
        const Stamped m = stamp(seq);
        errno = 0;
        const int rc = pub->send(&m, sizeof(m), 0);
        if (GetParam().full_errno == 0) {
            ASSERT_EQ(rc, 0);
        } else {
            ASSERT_EQ(rc, -1);
            ASSERT_EQ(errno, GetParam().full_errno);
            --seq;
            break;
        }
    }
    // What the subscriber gets is whole and in order, from the oldest still there.
    uint64_t previous = UINT64_MAX;
    size_t got = 0;
    for (;;) {
        Stamped m{};
        if (idle->receive(&m, sizeof(m), 0) < 0) {
            EXPECT_EQ(errno, ETIMEDOUT);
            break;
        }
        EXPECT_TRUE(whole(&m, sizeof(m)));
        if (previous != UINT64_MAX) {
            EXPECT_EQ(m.seq, previous + 1);
        }
        previous = m.seq;
        ++got;
    }
    EXPECT_EQ(got, kCapacity);
    EXPECT_EQ(idle->lost(), GetParam().lost_after);
    // Room again: the next send goes through whatever the policy.
    const Stamped m = stamp(seq + 1);
    EXPECT_EQ(pub->send(&m, sizeof(m), 0), 0);
}

const OverflowCase kOverflowCases[] = {
    {"Block", Overflow::Block, ETIMEDOUT, 0},
    {"Fail", Overflow::Fail, EAGAIN, 0},
    {"Overwrite", Overflow::Overwrite, 0, 8},
};

INSTANTIATE_TEST_SUITE_P(Policies, ChannelOverflowTest, ::testing::ValuesIn(kOverflowCases),
                         [](const ::testing::TestParamInfo<OverflowCase>& info) {
                             return std::string(info.param.label);
                         });

// Under Overwrite the publisher never waits, yet a message held by peek stays as it was until
// release, however often the ring laps meanwhile.
TEST_F(ChannelTest, APeekedMessageStaysWholeWhileTheRingLaps) {
    ChannelOptions options;
    options.message_size = sizeof(Stamped);
    options.capacity = 4;
    options.overflow = Overflow::Overwrite;
    auto pub = serve(options);
    ASSERT_TRUE(pub);
    auto sub = attach();
    ASSERT_TRUE(sub);
    const Stamped first = stamp(0);
    ASSERT_EQ(pub->send(&first, sizeof(first), 0), 0);
    size_t size = 0;
    const void* held = sub->peek(&size, 0);
    ASSERT_NE(held, nullptr);
    for (uint64_t seq = 1; seq < 200; ++seq) {
        const Stamped m = stamp(seq);
        ASSERT_EQ(pub->send(&m, sizeof(m), 0), 0) << "the publisher waited under Overwrite";
        ASSERT_TRUE(whole(held, size)) << "overwritten while held, at " << seq;
        ASSERT_EQ(static_cast<const Stamped*>(held)->seq, 0u);
    }
    sub->release();
    Stamped next{};
    ASSERT_EQ(sub->receive(&next, sizeof(next), 0), static_cast<ssize_t>(sizeof(next)));
    EXPECT_TRUE(whole(&next, sizeof(next)));
    EXPECT_EQ(next.seq, 196u);  // the oldest of the last four
    EXPECT_EQ(sub->lost(), 195u);
}

// Runs `body` in a forked child (which attaches on its own); its exit status, or -1 when a
// signal ended it (its number in *signal).
template <typename Body>
pid_t start_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

int wait_child(pid_t pid, int* signal = nullptr) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -2;
    }
    if (WIFSIGNALED(status)) {
        if (signal != nullptr) {
            *signal = WTERMSIG(status);
        }
        return -1;
    }
    return WEXITSTATUS(status);
}

// A subscriber in another process maps the messages read-only: writing to one faults.
TEST_F(ChannelTest, APeekedMessageCannotBeWritten) {
    ChannelOptions options;
    options.message_size = 64;
    auto pub = serve(options);
    ASSERT_TRUE(pub);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const std::string path = path_;
    const pid_t child = start_child([&] {
        AttachOptions attach_options;
        attach_options.timeout_ms = kWaitMs;
        auto sub = Subscriber::attach(path, attach_options);
        if (!sub) {
            _exit(2);
        }
        (void)!write(ready[1], "r", 1);
        size_t size = 0;
        auto* data = const_cast<void*>(sub->peek(&size, kWaitMs));
        if (data == nullptr) {
            _exit(3);
        }
        // The fault ends the child by its signal, also where a sanitizer would catch it.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(SIGSEGV, &plain, nullptr);
        static_cast<volatile char*>(data)[0] = 'x';  // must fault
        _exit(4);
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(pub->send("message", 8, kWaitMs), 0);
    int signal = 0;
    EXPECT_EQ(wait_child(child, &signal), -1);
    EXPECT_EQ(signal, SIGSEGV);
    close(ready[0]);
    close(ready[1]);
}

// A subscriber killed between peek and release stops holding a blocked publisher back.
TEST_F(ChannelTest, ASubscriberKilledWhileHoldingAMessageReleasesABlockedPublisher) {
    ChannelOptions options;
    options.message_size = 64;
    options.capacity = 2;
    auto pub = serve(options);
    ASSERT_TRUE(pub);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const std::string path = path_;
    const pid_t child = start_child([&] {
        AttachOptions attach_options;
        attach_options.timeout_ms = kWaitMs;
        auto sub = Subscriber::attach(path, attach_options);
        if (!sub) {
            _exit(2);
        }
        (void)!write(ready[1], "a", 1);
        size_t size = 0;
        if (sub->peek(&size, kWaitMs) == nullptr) {
            _exit(3);
        }
        (void)!write(ready[1], "p", 1);
        pause();  // holds the message until killed
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(pub->send("one", 4, 0), 0);
    ASSERT_EQ(read(ready[0], &c, 1), 1);  // peeked
    ASSERT_EQ(pub->send("two", 4, 0), 0);
    // The ring is full and its slowest subscriber holds the oldest: a send waits.
    EXPECT_EQ(pub->send("three", 6, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    std::atomic<int> sent{1};
    std::thread blocked([&] { sent = pub->send("three", 6, kWaitMs); });
    kill(child, SIGKILL);
    blocked.join();
    EXPECT_EQ(sent.load(), 0) << "the publisher stayed blocked on a dead subscriber";
    EXPECT_EQ(wait_child(child), -1);
    EXPECT_EQ(pub->subscribers(), 0u);
    close(ready[0]);
    close(ready[1]);
}

// A subscriber that has gone holds nothing back, even for a loan that does not wait.
TEST_F(ChannelTest, ASubscriberGoneHoldsBackNoLoanThatDoesNotWait) {
    ChannelOptions options;
    options.message_size = 64;
    options.capacity = 2;
    auto pub = serve(options);
    ASSERT_TRUE(pub);
    auto idle = attach();
    ASSERT_TRUE(idle);
    ASSERT_EQ(pub->send("one", 4, 0), 0);
    ASSERT_EQ(pub->send("two", 4, 0), 0);
    EXPECT_EQ(pub->send("three", 6, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    idle.reset();  // hangs up
    int sent = -1;
    // Its hang-up reaches the publisher's side of the connection when the kernel gets to it:
    // looked at until it does, each send still without waiting.
    EXPECT_TRUE(zorvan_test::settles([&] { return (sent = pub->send("three", 6, 0)) == 0; },
                                     [] { return std::string("the send still fails"); }));
}

// When the publisher goes, a subscriber reads what was committed, then gets EPIPE; its fd()
// is readable from then on.
TEST_F(ChannelTest, APublisherGoneLeavesItsMessagesThenEpipe) {
    ChannelOptions options;
    options.message_size = 64;
    auto pub = serve(options);
    ASSERT_TRUE(pub);
    auto sub = attach();
    ASSERT_TRUE(sub);
    size_t size = 0;
    ASSERT_EQ(sub->peek(&size, 0), nullptr);
    pollfd pfd{sub->fd(), POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "readable with nothing there";
    ASSERT_EQ(pub->send("last", 5, 0), 0);
    EXPECT_EQ(poll(&pfd, 1, kWaitMs), 1) << "not readable with a message there";
    pub.reset();
    char buffer[64];
    ASSERT_EQ(sub->receive(buffer, sizeof(buffer), 0), 5);
    EXPECT_STREQ(buffer, "last");
    EXPECT_EQ(sub->receive(buffer, sizeof(buffer), kWaitMs), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(poll(&pfd, 1, 0), 1) << "not readable with the publisher gone";
}

// A publisher killed without closing: the subscriber reads what it committed, then gets EPIPE,
// and its fd() turns readable; a blocking receive returns.
TEST_F(ChannelTest, APublisherKilledLeavesItsMessagesThenEpipe) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const std::string path = path_;
    const pid_t child = start_child([&] {
        ChannelOptions options;
        options.message_size = 64;
        auto pub = Publisher::create("killed", options);
        if (!pub || pub->serve(path) < 0) {
            _exit(2);
        }
        (void)!write(ready[1], "s", 1);
        while (pub->subscribers() == 0) {
            usleep(1000);
        }
        if (pub->send("before", 7, 0) < 0) {
            _exit(3);
        }
        (void)!write(ready[1], "m", 1);
        pause();  // killed with its channel open
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);  // serving
    auto sub = attach();
    ASSERT_TRUE(sub);
    const int fd = sub->fd();
    ASSERT_EQ(read(ready[0], &c, 1), 1);  // sent
    kill(child, SIGKILL);
    EXPECT_EQ(wait_child(child), -1);
    char buffer[64];
    ASSERT_EQ(sub->receive(buffer, sizeof(buffer), kWaitMs), 7);
    EXPECT_STREQ(buffer, "before");
    EXPECT_EQ(sub->receive(buffer, sizeof(buffer), kWaitMs), -1);
    EXPECT_EQ(errno, EPIPE);
    pollfd pfd{fd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 1) << "not readable with the publisher gone";
    close(ready[0]);
    close(ready[1]);
}

// A blocking receive in another thread is woken by the commit it waits for.
TEST_F(ChannelTest, ABlockingReceiveIsWokenByTheCommit) {
    ChannelOptions options;
    options.message_size = 64;
    auto pub = serve(options);
    ASSERT_TRUE(pub);
    auto sub = attach();
    ASSERT_TRUE(sub);
    std::atomic<ssize_t> got{0};
    char buffer[64] = {0};
    std::thread receiver([&] { got = sub->receive(buffer, sizeof(buffer), kWaitMs); });
    // Sent once the receiver sleeps, or before: either way it must get it.
    usleep(1000);
    ASSERT_EQ(pub->send("wake", 5, 0), 0);
    receiver.join();
    EXPECT_EQ(got.load(), 5);
    EXPECT_STREQ(buffer, "wake");
}

TEST_F(ChannelTest, SubscribersBeyondTheMostAreTurnedAway) {
    ChannelOptions options;
    options.max_subscribers = 2;
    auto pub = serve(options);
    ASSERT_TRUE(pub);
    auto a = attach();
    auto b = attach();
    ASSERT_TRUE(a && b);
    AttachOptions attach_options;
    attach_options.timeout_ms = kWaitMs;
    EXPECT_EQ(Subscriber::attach(path_, attach_options), nullptr);
    EXPECT_EQ(errno, EUSERS);
    a.reset();  // its place is free again once the publisher has noticed
    EXPECT_EQ(pub->subscribers(), 1u);
    EXPECT_TRUE(attach());
}

struct BadOptions {
    const char* label;
    ChannelOptions options;
};

class ChannelCreateTest : public ::testing::TestWithParam<BadOptions> {};

TEST_P(ChannelCreateTest, RefusesOptionsThatMakeNoChannel) {
    StdoutCapture capture;
    errno = 0;
    EXPECT_EQ(Publisher::create("bad", GetParam().options), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(capture.stop().find("error info"), std::string::npos) << "no line said why";
}

ChannelOptions with(size_t message_size, size_t capacity, size_t max_subscribers) {
    ChannelOptions o;
    o.message_size = message_size;
    o.capacity = capacity;
    o.max_subscribers = max_subscribers;
    return o;
}

const BadOptions kBadOptions[] = {
    {"CapacityNotAPowerOfTwo", with(64, 6, 4)},
    {"CapacityZero", with(64, 0, 4)},
    {"MessageSizeZero", with(0, 8, 4)},
    {"NoSubscribers", with(64, 8, 0)},
    {"CapacityTooLarge", with(64, size_t{1} << 21, 4)},
};

INSTANTIATE_TEST_SUITE_P(Options, ChannelCreateTest, ::testing::ValuesIn(kBadOptions),
                         [](const ::testing::TestParamInfo<BadOptions>& info) {
                             return std::string(info.param.label);
                         });

// A subscriber that writes garbage into its control block (a cursor far ahead or behind, a
// slot it does not hold): the publisher neither crashes nor waits beyond its timeout, and an
// honest subscriber still gets every message whole.
TEST_F(ChannelTest, GarbageInAControlBlockHurtsNobodyElse) {
    namespace layout = Zorvan::IPC::channel;
    ChannelOptions options;
    options.message_size = sizeof(Stamped);
    options.capacity = 4;
    auto pub = serve(options);
    ASSERT_TRUE(pub);
    auto honest = attach();
    ASSERT_TRUE(honest);
    HostileSubscriber hostile_one;
    ASSERT_NO_FATAL_FAILURE(hostile_one.attach(path_));
    layout::SubscriberControl* hostile = hostile_one.block;
    ASSERT_EQ(pub->subscribers(), 2u);

    const uint64_t garbage[] = {UINT64_MAX, 0, 1u << 30, 3};
    uint64_t seq = 0;
    for (const uint64_t value : garbage) {
        hostile->cursor.store(value);
        hostile->hold.store(static_cast<uint32_t>(value * 7 + 1));
        hostile->asleep.store(static_cast<uint32_t>(value));
        for (int i = 0; i < 6; ++i, ++seq) {
            const Stamped m = stamp(seq);
            const int rc = pub->send(&m, sizeof(m), 50);
            // Held back by a cursor that claims to be behind: the timeout, never more.
            ASSERT_TRUE(rc == 0 || errno == ETIMEDOUT) << strerror(errno);
            if (rc < 0) {
                --seq;
                break;
            }
            Stamped got{};
            ASSERT_EQ(honest->receive(&got, sizeof(got), kWaitMs),
                      static_cast<ssize_t>(sizeof(got)));
            EXPECT_TRUE(whole(&got, sizeof(got)));
            EXPECT_EQ(got.seq, seq);
        }
    }
    EXPECT_EQ(honest->lost(), 0u);
}

// Sends bytes on `sock` until the publisher's queue is full, without waiting.
void flood(int sock) {
    static const char chunk[4096] = {};
    while (send(sock, chunk, sizeof(chunk), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
}

// Sends a byte on `sock` with both ends of a pipe attached, as long as the kernel takes them;
// ours are closed again.
void pass_pipe(int sock) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    union {
        char bytes[CMSG_SPACE(sizeof(ends))];
        cmsghdr align;
    } control{};
    char byte = 'w';
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof(control.bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(ends));
    std::memcpy(CMSG_DATA(c), ends, sizeof(ends));
    // Until the kernel's cap on descriptors in flight (EPERM) or the queue (EAGAIN) is reached.
    const ssize_t sent = sendmsg(sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    EXPECT_TRUE(sent == 1 || errno == EPERM || errno == EAGAIN) << strerror(errno);
    close(ends[0]);
    close(ends[1]);
}

struct ConnectionAbuse {
    const char* what;
    void (*abuse)(int sock);  // done before every send
};

void PrintTo(const ConnectionAbuse& c, std::ostream* os) {
    *os << c.what;
}

class ChannelConnectionAbuseTest : public ChannelTest,
                                   public ::testing::WithParamInterface<ConnectionAbuse> {};

// What a subscriber does to its own connection does not stall the publisher: a subscriber
// that says it sleeps before every commit but never reads its wake-ups (they fill its queue),
// floods the publisher with bytes, or passes it descriptors. Commits go on, a send that waits
// for that subscriber ends at its timeout, an honest subscriber gets every message, and no
// descriptor passed stays open (the fixture counts them).
TEST_P(ChannelConnectionAbuseTest, DoesNotStallThePublisher) {
    namespace layout = Zorvan::IPC::channel;
    const ConnectionAbuse& c = GetParam();
    ChannelOptions options;
    options.message_size = sizeof(Stamped);
    options.capacity = 4;
    auto pub = serve(options);
    ASSERT_TRUE(pub);
    auto honest = attach();
    ASSERT_TRUE(honest);
    HostileSubscriber hostile;
    ASSERT_NO_FATAL_FAILURE(hostile.attach(path_));
    // More wake-ups than an unread connection queues.
    constexpr uint64_t kMessages = 2000;
    for (uint64_t seq = 0; seq < kMessages; ++seq) {
        c.abuse(hostile.sock.get());
        hostile.block->cursor.store(seq);  // keeps up: nothing waits for it
        hostile.block->asleep.store(1);
        const Stamped m = stamp(seq);
        ASSERT_EQ(pub->send(&m, sizeof(m), kWaitMs), 0) << c.what << ": " << strerror(errno);
        Stamped got{};
        ASSERT_EQ(honest->receive(&got, sizeof(got), kWaitMs), static_cast<ssize_t>(sizeof(got)));
        ASSERT_EQ(got.seq, seq);
        ASSERT_TRUE(whole(&got, sizeof(got)));
    }
    // Its cursor stays at message kMessages - 1 from now on: once the ring is full the
    // publisher waits for it, takes what it sends meanwhile, and gives up in time.
    const uint64_t room_until = kMessages - 1 + options.capacity;
    for (uint64_t seq = kMessages; seq <= room_until; ++seq) {
        c.abuse(hostile.sock.get());
        const Stamped m = stamp(seq);
        if (pub->send(&m, sizeof(m), 20) < 0) {
            EXPECT_EQ(errno, ETIMEDOUT) << c.what;
            EXPECT_EQ(seq, room_until) << c.what << ": held back before the ring was full";
            break;
        }
        ASSERT_LT(seq, room_until) << c.what << ": a full ring took more";
        Stamped got{};
        ASSERT_EQ(honest->receive(&got, sizeof(got), kWaitMs), static_cast<ssize_t>(sizeof(got)));
    }
    EXPECT_EQ(pub->subscribers(), 2u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelConnectionAbuseTest,
    ::testing::Values(ConnectionAbuse{"never_reads", [](int) {}},
                      ConnectionAbuse{"floods_the_publisher", flood},
                      ConnectionAbuse{"passes_descriptors", pass_pipe}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
