// SendFd and ReceiveFd on connected socket pairs: the message they exchange, the descriptor that
// arrives, and the replies a receiver must refuse without leaking what they carried.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "os/background_close.h"
#include "os/fd_passing.h"
#include "sharing_support.h"
#include "test_support.h"

namespace {

using Zorvan::platform::close_in_background;
using Zorvan::platform::ReceiveFd;
using Zorvan::platform::SendFd;
using zorvan_sharing::same_file;
using zorvan_test::send_byte_with_fds;
using zorvan_test::FdLeakTest;
using zorvan_test::is_cloexec;
using zorvan_test::open_fds;

// The value a failed receive must leave where its descriptor would go (not an open descriptor).
constexpr int kUntouched = 4242;

// Returns once the background closer has closed everything handed to it before: it closes in
// order, so a pipe end handed over now reads end of file once the earlier ones are closed. Its
// first use starts the closer, whose pipe stays open.
void drain_background_closer() {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close_in_background(ends[1]);
    char c;
    EXPECT_EQ(read(ends[0], &c, 1), 0);
    close(ends[0]);
}

class FdPassingTest : public FdLeakTest {
  protected:
    void SetUp() override {
        drain_background_closer();
        FdLeakTest::SetUp();
        // A send to a peer that has gone must fail, not end the process: keep the default
        // action of SIGPIPE so that a send without MSG_NOSIGNAL would kill this test.
        signal(SIGPIPE, SIG_DFL);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
        region_ = memfd_create("fd-passing", MFD_CLOEXEC);
        ASSERT_GE(region_, 0);
        ASSERT_EQ(pwrite(region_, "payload", 7, 0), 7);
    }

    void TearDown() override {
        for (int* fd : {&pair_[0], &pair_[1], &region_}) {
            close_fd(*fd);
        }
        FdLeakTest::TearDown();
    }

    static void close_fd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    int& sender() { return pair_[0]; }
    int& receiver() { return pair_[1]; }

    int pair_[2] = {-1, -1};
    int region_ = -1;
};

TEST_F(FdPassingTest, ArrivesAsANewCloseOnExecDescriptorOfTheSameFile) {
    ASSERT_EQ(SendFd(sender(), region_), 0);
    EXPECT_GE(fcntl(region_, F_GETFD), 0) << "SendFd closed the descriptor it sent";

    int fd = kUntouched;
    ASSERT_EQ(ReceiveFd(receiver(), &fd), 0) << std::strerror(errno);
    EXPECT_NE(fd, region_);
    EXPECT_NE(fd, kUntouched);
    EXPECT_TRUE(is_cloexec(fd));
    EXPECT_TRUE(same_file(fd, region_));

    // The received descriptor stands on its own once the sender's is closed.
    close_fd(region_);
    char seen[7] = {};
    EXPECT_EQ(pread(fd, seen, sizeof(seen), 0), 7);
    EXPECT_EQ(std::string(seen, sizeof(seen)), "payload");
    close(fd);
}

TEST_F(FdPassingTest, MessageIsOneByteWithOneRecordOfOneDescriptor) {
    ASSERT_EQ(SendFd(sender(), region_), 0);

    char payload = 1;
    iovec iov{&payload, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ASSERT_EQ(recvmsg(receiver(), &msg, MSG_CMSG_CLOEXEC), 1);
    EXPECT_EQ(payload, 0);
    EXPECT_EQ(msg.msg_flags & MSG_CTRUNC, 0);

    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    ASSERT_NE(cmsg, nullptr);
    EXPECT_EQ(cmsg->cmsg_level, SOL_SOCKET);
    EXPECT_EQ(cmsg->cmsg_type, SCM_RIGHTS);
    EXPECT_EQ(cmsg->cmsg_len, CMSG_LEN(sizeof(int)));
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
    EXPECT_TRUE(same_file(fd, region_));
    EXPECT_EQ(CMSG_NXTHDR(&msg, cmsg), nullptr);
    close(fd);
}

TEST_F(FdPassingTest, KeepsTheFirstOfTwoDescriptorsAndClosesTheSecond) {
    int other = memfd_create("fd-passing-other", MFD_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(send_byte_with_fds(sender(), {region_, other}));

    const std::set<int> before = open_fds();
    int fd = kUntouched;
    ASSERT_EQ(ReceiveFd(receiver(), &fd), 0) << std::strerror(errno);
    EXPECT_TRUE(same_file(fd, region_));
    EXPECT_FALSE(same_file(fd, other));
    EXPECT_TRUE(is_cloexec(fd));

    drain_background_closer();
    std::set<int> added = open_fds();
    for (int old : before) {
        added.erase(old);
    }
    EXPECT_EQ(added, std::set<int>{fd}) << "the second descriptor was kept open";
    close(fd);
    close(other);
}

// As many descriptors as one message can carry all arrive (none is left for the kernel to
// release on the receiving thread); the first is kept, the others are closed.
TEST_F(FdPassingTest, AFullMessageArrivesWholeAndOnlyTheFirstIsKept) {
    constexpr size_t kMost = 253;
    std::vector<int> read_ends, sent{region_};
    for (size_t i = 1; i < kMost; ++i) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        read_ends.push_back(ends[0]);
        sent.push_back(ends[1]);
    }
    ASSERT_TRUE(send_byte_with_fds(sender(), sent));
    for (size_t i = 1; i < sent.size(); ++i) {
        close(sent[i]);
    }
    int fd = kUntouched;
    ASSERT_EQ(ReceiveFd(receiver(), &fd), 0) << std::strerror(errno);
    EXPECT_TRUE(same_file(fd, region_));
    drain_background_closer();
    size_t open_extras = 0;
    for (const int read_end : read_ends) {
        char c;
        open_extras += read(read_end, &c, 1) == 0 ? 0 : 1;
        close(read_end);
    }
    EXPECT_EQ(open_extras, 0u);
    close(fd);
}

// A record of another kind before the descriptor's (SO_PASSCRED adds one to every message)
// leaves room for the descriptor.
TEST_F(FdPassingTest, FindsTheDescriptorBehindACredentialsRecord) {
    const int on = 1;
    ASSERT_EQ(setsockopt(receiver(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
    ASSERT_EQ(SendFd(sender(), region_), 0);
    int fd = kUntouched;
    ASSERT_EQ(ReceiveFd(receiver(), &fd), 0) << std::strerror(errno);
    EXPECT_TRUE(same_file(fd, region_));
    close(fd);
}

TEST_F(FdPassingTest, SendToAPeerThatHasGoneFailsWithEpipe) {
    close_fd(receiver());
    errno = 0;
    EXPECT_EQ(SendFd(sender(), region_), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_GE(fcntl(region_, F_GETFD), 0) << "a failed send closed the descriptor";
}

// Replies that carry no usable descriptor. Whatever they carried is closed, and the caller's
// integer keeps its value.
struct RefusedReply {
    const char* name;
    // Makes the sender's side of the pair produce the reply (it may close `sender`).
    void (*produce)(int& sender, int receiver, int region);
    int error;
};

// Names the case in test output (the default would dump its bytes).
void PrintTo(const RefusedReply& c, std::ostream* os) {
    *os << c.name;
}

class ReceiveFdRefuses : public FdPassingTest,
                         public ::testing::WithParamInterface<RefusedReply> {};

TEST_P(ReceiveFdRefuses, LeavesTheIntegerAndClosesWhatArrived) {
    GetParam().produce(sender(), receiver(), region_);
    int fd = kUntouched;
    errno = 0;
    EXPECT_EQ(ReceiveFd(receiver(), &fd), -1);
    EXPECT_EQ(errno, GetParam().error) << std::strerror(errno);
    EXPECT_EQ(fd, kUntouched);
}

const RefusedReply kRefusedReplies[] = {
    {"PeerClosedWithoutSending",
     [](int& sender, int, int) {
         close(sender);
         sender = -1;
     },
     EIO},
    {"ByteWithoutDescriptor",
     [](int& sender, int, int) { ASSERT_EQ(send(sender, "", 1, MSG_NOSIGNAL), 1); }, EBADMSG},
    // With SO_PASSCRED every message brings an SCM_CREDENTIALS record, here without a
    // descriptor.
    {"CredentialsRecordOnly",
     [](int& sender, int receiver, int) {
         const int on = 1;
         ASSERT_EQ(setsockopt(receiver, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
         ASSERT_EQ(send(sender, "", 1, MSG_NOSIGNAL), 1);
     },
     EBADMSG},
};

INSTANTIATE_TEST_SUITE_P(Replies, ReceiveFdRefuses, ::testing::ValuesIn(kRefusedReplies),
                         [](const ::testing::TestParamInfo<RefusedReply>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
