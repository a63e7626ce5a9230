// Running out of descriptors at each step that makes one: region creation, the server's
// socket, accept, the client's socket and the receive of the region's descriptor. Each
// failure logs its Error line, leaks nothing, and everything works again once descriptors
// are free.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "child_process.h"
#include "descriptor_limit.h"
#include "reliability_support.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using zorvan_rel::LiveStdout;
using zorvan_test::DescriptorLimit;
using zorvan_test::FdLeakTest;
using zorvan_test::TempDir;

constexpr size_t kRegionSize = 3 * 4096;
constexpr int kSentinelFd = 4321;
constexpr char kNoDescriptors[] = "Too many open files\n";

bool has_line(const std::string& log, char letter, const std::string& func,
              const std::string& message) {
    for (const std::string& line : zorvan_test::split_lines(log)) {
        if (zorvan_test::is_log_line(line, "AndroidAshmem", letter, func, message)) {
            return true;
        }
    }
    return false;
}

bool attaches_and_sees_pattern(const std::string& path) {
    std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::attach_ashmem(path));
    return shm && shm->get_shm_info().shm_size == kRegionSize &&
           zorvan_rel::first_pattern_mismatch(shm->get_shm_ptr(), kRegionSize) == kRegionSize;
}

bool wait_until_served(const std::string& path) {
    return zorvan_test::wait_until(
        [&] { return attaches_and_sees_pattern(path); },
        zorvan_test::Polling{std::chrono::seconds(30), std::chrono::milliseconds(5)});
}

std::unique_ptr<AndroidAshmem> make_region() {
    std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::create_ashmem("faults", kRegionSize));
    if (shm) {
        zorvan_rel::fill_pattern(shm->get_shm_ptr(), kRegionSize);
    }
    return shm;
}

// Runs creation, serving, attaching and stopping once with descriptors to spare. Under
// UndefinedBehaviorSanitizer the first check of an object's dynamic type opens a pipe; done
// here, the checks under the lowered limit find their answer cached and open nothing.
void exercise_once(const std::string& path) {
    LiveStdout quiet;
    std::unique_ptr<AndroidAshmem> region = make_region();
    ASSERT_TRUE(region);
    ASSERT_EQ(region->start_server(path), 0);
    ASSERT_TRUE(wait_until_served(path));
    region->stop_server();
}

// ---- Creation -------------------------------------------------------------------------

struct CreationCase {
    const char* name;
    int spare;            // descriptors left before create_ashmem
    const char* message;  // its Error line, before the text of EMFILE
    // The step is the memfd layer's renaming, which makes a second descriptor; a layer that
    // names a region as it makes it needs none, and creation then succeeds.
    bool may_need_no_descriptor;
};

void PrintTo(const CreationCase& c, std::ostream* os) {
    *os << c.name;
}

class CreationFault : public FdLeakTest, public ::testing::WithParamInterface<CreationCase> {
  protected:
    void SetUp() override {
        FdLeakTest::SetUp();
        exercise_once(dir_.file("warm.sock"));
    }
    TempDir dir_;
};

TEST_P(CreationFault, FailsWithItsErrorLineAndRecovers) {
    const CreationCase& c = GetParam();
    LiveStdout out;
    bool created = false;
    {
        DescriptorLimit limit(c.spare);
        ASSERT_TRUE(limit.ok());
        const std::set<int> before = limit.open_fds();
        std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::create_ashmem("faults", kRegionSize));
        created = shm != nullptr;
        if (created) {
            EXPECT_TRUE(c.may_need_no_descriptor) << "created with no descriptor to spare";
            EXPECT_TRUE(shm->get_shm_info().is_valid);
            shm.reset();
        }
        EXPECT_EQ(limit.open_fds(), before);
    }
    if (!created) {
        EXPECT_TRUE(
            has_line(out.text(), 'E', "AndroidAshmem", std::string(c.message) + kNoDescriptors))
            << out.text();
    }
    EXPECT_TRUE(make_region()) << "creation does not work again once descriptors are free";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CreationFault,
    ::testing::Values(CreationCase{"DeviceOpen", 0, "open failed. error info ", false},
                      CreationCase{"Naming", 1, "ioctl(ASHMEM_SET_NAME) failed. error info ",
                                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The attaching side, against a server in another process ---------------------------

struct ClientCase {
    const char* name;
    int spare;
    // Expected Error line of connect_server, given the recv-fd it shows.
    std::string (*message)(int shown_fd);
};

void PrintTo(const ClientCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientFault : public FdLeakTest, public ::testing::WithParamInterface<ClientCase> {
  protected:
    void SetUp() override {
        FdLeakTest::SetUp();
        path_ = dir_.file("client-faults.sock");
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        server_ = zorvan_rel::spawn_client({"serve", path_, std::to_string(kRegionSize)}, ends[0]);
        close(ends[0]);
        keep_serving_ = ends[1];
        ASSERT_GT(server_, 0);
        ASSERT_TRUE(wait_until_served(path_));
    }
    void TearDown() override {
        if (keep_serving_ >= 0) {
            close(keep_serving_);  // end of stdin: the server stops
        }
        if (server_ > 0) {
            const zorvan_test::ChildEnd end =
                zorvan_test::wait_child(server_, std::chrono::seconds(60));
            EXPECT_TRUE(end.exited_with(0)) << "server process: " << end.describe();
        }
        FdLeakTest::TearDown();
    }
    TempDir dir_;
    std::string path_;
    pid_t server_ = -1;
    int keep_serving_ = -1;
};

TEST_P(ClientFault, ConnectServerFailsWithItsErrorLineAndKeepsTheCallersFd) {
    const ClientCase& c = GetParam();
    LiveStdout out;
    int fd = kSentinelFd;
    int8_t rc;
    int err = 0;
    {
        DescriptorLimit limit(c.spare);
        ASSERT_TRUE(limit.ok());
        const std::set<int> before = limit.open_fds();
        errno = 0;
        rc = AndroidAshmem::connect_server(path_, fd);
        err = errno;
        EXPECT_EQ(limit.open_fds(), before);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EMFILE) << std::strerror(err);
    EXPECT_EQ(fd, kSentinelFd);
    const std::string log = out.text();
    EXPECT_NE(log.find(c.message(kSentinelFd)), std::string::npos) << log;
    EXPECT_EQ(zorvan_rel::lines_with(log, "[AndroidAshmem E]").size(), 1u) << log;
    EXPECT_TRUE(attaches_and_sees_pattern(path_)) << "no attach once descriptors are free";
}

TEST_P(ClientFault, AttachByPathReturnsNullWithItsErrorLine) {
    const ClientCase& c = GetParam();
    LiveStdout out;
    {
        DescriptorLimit limit(c.spare);
        ASSERT_TRUE(limit.ok());
        const std::set<int> before = limit.open_fds();
        errno = 0;
        std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::attach_ashmem(path_));
        const int err = errno;
        EXPECT_FALSE(shm);
        EXPECT_EQ(err, EMFILE) << std::strerror(err);
        EXPECT_EQ(limit.open_fds(), before);
    }
    const std::string log = out.text();
    EXPECT_NE(log.find(c.message(-1)), std::string::npos) << log;
    EXPECT_TRUE(attaches_and_sees_pattern(path_)) << "no attach once descriptors are free";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ClientFault,
    ::testing::Values(ClientCase{"ClientSocket", 0,
                                 [](int) {
                                     return std::string(
                                                "::connect_server()> LSC socket(): error info: ") +
                                            kNoDescriptors;
                                 }},
                      // The socket is made; the kernel cannot install the passed descriptor and
                      // cuts the control data: no descriptor was left for it.
                      ClientCase{"Receive", 1,
                                 [](int shown) {
                                     return ", recv-fd " + std::to_string(shown) +
                                            ", error info " + kNoDescriptors;
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The serving side -------------------------------------------------------------------

class ServerFault : public FdLeakTest {
  protected:
    void SetUp() override {
        FdLeakTest::SetUp();
        exercise_once(dir_.file("warm.sock"));
    }
    TempDir dir_;
};

TEST_F(ServerFault, ServerSocketFailureEndsTheThreadAndAStartAfterwardsServes) {
    const std::string path = dir_.file("server-socket.sock");
    std::unique_ptr<AndroidAshmem> region = make_region();
    ASSERT_TRUE(region);
    LiveStdout out;
    {
        DescriptorLimit limit(0);
        ASSERT_TRUE(limit.ok());
        const std::set<int> before = limit.open_fds();
        errno = 0;
        EXPECT_EQ(region->start_server(path), -1);  // the thread's failure is reported
        EXPECT_EQ(errno, EMFILE);
        region->stop_server();
        EXPECT_EQ(limit.open_fds(), before);
    }
    EXPECT_TRUE(has_line(out.text(), 'E', "local_socket_th_func",
                         std::string("LSC socket(): error info: ") + kNoDescriptors))
        << out.text();
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "a file was made at the path";

    ASSERT_EQ(region->start_server(path), 0);
    EXPECT_TRUE(wait_until_served(path)) << out.text();
    region->stop_server();
}

TEST_F(ServerFault, AcceptFailureIsRetriedAndTheWaitingClientIsServedOnceDescriptorsAreFree) {
    const std::string path = dir_.file("accept.sock");
    std::unique_ptr<AndroidAshmem> region = make_region();
    ASSERT_TRUE(region);
    LiveStdout out;
    const std::set<int> idle = zorvan_test::open_fds();
    pid_t client = -1;
    {
        // accept() takes its descriptor number before it waits for a connection, so the
        // limit must be in place before the server first calls it: spare numbers for the
        // listening socket and the directory it is bound in, none for the connections.
        DescriptorLimit limit(2);
        ASSERT_TRUE(limit.ok());
        ASSERT_EQ(region->start_server(path), 0);
        EXPECT_TRUE(out.wait_for(std::string("LSS accept(): error info: ") + kNoDescriptors, 60))
            << out.text();
        client = zorvan_rel::spawn_client({"attach", path, std::to_string(kRegionSize)});
        ASSERT_GT(client, 0);
    }
    // Descriptors are free again: the client waiting in the backlog is served.
    const zorvan_test::ChildEnd end = zorvan_test::wait_child(client, std::chrono::seconds(60));
    EXPECT_TRUE(end.exited_with(0)) << "client: " << end.describe();
    EXPECT_TRUE(attaches_and_sees_pattern(path));
    const std::set<int> serving = zorvan_rel::serving_fds(idle);
    EXPECT_EQ(serving.size(), idle.size() + 2)
        << "the server holds more than its socket and its directory";
    region->stop_server();
    EXPECT_TRUE(zorvan_test::fds_settle_to(idle)) << "the server left a descriptor open";
    const std::string log = out.text();
    EXPECT_TRUE(has_line(log, 'E', "local_socket_th_func",
                         std::string("LSS accept(): error info: ") + kNoDescriptors))
        << log;
    EXPECT_EQ(zorvan_rel::lines_with(log, "mmkv LLS thread stop").size(), 1u) << log;
}

}  // namespace
