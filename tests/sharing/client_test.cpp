// connect_server and attach_ashmem(path) against paths where no server answers and against
// fake servers that reply wrongly: the result, errno, the caller's integer, the log lines, and
// no descriptor left behind.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sharing_fixture.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using zorvan_sharing::client_line;
using zorvan_sharing::kUntouched;
using zorvan_sharing::parse_log;
using zorvan_sharing::same_file;
using zorvan_test::send_byte_with_fds;
using zorvan_sharing::summarize;
using zorvan_test::StdoutCapture;

using Lines = std::vector<std::string>;

// A server on a thread of the test process that answers `clients` connections with `reply`
// (given the accepted socket) and closes each.
class FakeServer {
  public:
    FakeServer(const std::string& path, int clients, std::function<void(int)> reply) : path_(path) {
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        if (listen_fd_ < 0 || path.size() >= sizeof(addr.sun_path)) {
            ADD_FAILURE() << "cannot make the fake server's socket";
            return;
        }
        std::memcpy(addr.sun_path, path.data(), path.size());
        if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0 ||
            listen(listen_fd_, 3) < 0) {
            ADD_FAILURE() << "fake server bind/listen: " << std::strerror(errno);
            return;
        }
        const int listen_fd = listen_fd_;
        thread_ = std::thread([listen_fd, clients, reply] {
            for (int i = 0; i < clients; ++i) {
                const int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    return;  // woken by join()
                }
                reply(client);
                close(client);
            }
        });
    }

    ~FakeServer() { join(); }

    // Ends the server (waking it if it still waits) and closes and removes its socket.
    void join() {
        if (listen_fd_ >= 0) {
            shutdown(listen_fd_, SHUT_RDWR);
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listen_fd_ >= 0) {
            close(listen_fd_);
            listen_fd_ = -1;
            unlink(path_.c_str());
        }
    }

  private:
    std::string path_;
    int listen_fd_ = -1;
    std::thread thread_;
};

// The ReceiveFd Error line with its socket number replaced by N.
std::string without_socket_number(const std::string& line) {
    static const std::regex number("client_fd [0-9]+,");
    return std::regex_replace(line, number, "client_fd N,");
}

class DescriptorClientTest : public zorvan_sharing::SharingTest {};

// Paths where no server answers: connect() fails.
struct NoServer {
    const char* name;
    std::function<bool(const std::string& path)> make;
    int error;
    const char* text;
};

// Names the case in test output (the default would dump its bytes).
void PrintTo(const NoServer& c, std::ostream* os) {
    *os << c.name;
}

class ConnectFails : public zorvan_sharing::SharingTest,
                     public ::testing::WithParamInterface<NoServer> {};

TEST_P(ConnectFails, ReturnsMinusOneAndLeavesTheDescriptor) {
    const std::string path = dir_.file("target");
    ASSERT_TRUE(GetParam().make(path));

    StdoutCapture capture;
    int fd = kUntouched;
    errno = 0;
    EXPECT_EQ(AndroidAshmem::connect_server(path, fd), -1);
    EXPECT_EQ(errno, GetParam().error);
    EXPECT_EQ(fd, kUntouched);
    EXPECT_EQ(attach(path), nullptr);

    const std::string sun_path = client_line('I', "LSC: sun_path is " + path + "\n");
    const std::string error =
        client_line('E', std::string("LSC connect(): error info: ") + GetParam().text + "\n");
    EXPECT_EQ(summarize(parse_log(capture.stop())), (Lines{sun_path, error, sun_path, error}));
}

const NoServer kNoServers[] = {
    {"NoFile", [](const std::string&) { return true; }, ENOENT, "No such file or directory"},
    {"SocketFileWithoutListener", zorvan_sharing::make_stale_socket_file, ECONNREFUSED,
     "Connection refused"},
    {"RegularFile",
     [](const std::string& path) {
         std::ofstream out(path);
         out << "not a socket\n";
         return static_cast<bool>(out);
     },
     ECONNREFUSED, "Connection refused"},
};

INSTANTIATE_TEST_SUITE_P(Paths, ConnectFails, ::testing::ValuesIn(kNoServers),
                         [](const ::testing::TestParamInfo<NoServer>& info) {
                             return std::string(info.param.name);
                         });

// Servers whose reply carries no usable descriptor: the receive fails.
struct BadReply {
    const char* name;
    std::function<void(int client, int region)> reply;
    int error;
    const char* text;
};

// Names the case in test output (the default would dump its bytes).
void PrintTo(const BadReply& c, std::ostream* os) {
    *os << c.name;
}

class ReplyRefused : public zorvan_sharing::SharingTest,
                     public ::testing::WithParamInterface<BadReply> {
  protected:
    void SetUp() override {
        zorvan_sharing::SharingTest::SetUp();
        region_ = memfd_create("fake-region", MFD_CLOEXEC);
        ASSERT_GE(region_, 0);
    }
    void TearDown() override {
        close(region_);
        zorvan_sharing::SharingTest::TearDown();
    }
    int region_ = -1;
};

TEST_P(ReplyRefused, ReturnsMinusOneAndShowsTheCallersValue) {
    const std::string path = dir_.file("fake.sock");
    const int region = region_;
    const auto reply = GetParam().reply;
    FakeServer server(path, 2, [region, reply](int client) { reply(client, region); });

    StdoutCapture capture;
    int fd = kUntouched;
    errno = 0;
    EXPECT_EQ(AndroidAshmem::connect_server(path, fd), -1);
    EXPECT_EQ(errno, GetParam().error);
    EXPECT_EQ(fd, kUntouched);
    // attach_ashmem starts its own integer at -1.
    EXPECT_EQ(attach(path), nullptr);
    server.join();

    Lines lines = summarize(parse_log(capture.stop()));
    for (std::string& line : lines) {
        line = without_socket_number(line);
    }
    const std::string sun_path = client_line('I', "LSC: sun_path is " + path + "\n");
    const std::string text = std::string(", error info ") + GetParam().text + "\n";
    EXPECT_EQ(lines,
              (Lines{sun_path,
                     client_line('E', "LSC ReceiveFd failed. client_fd N, recv-fd " +
                                          std::to_string(kUntouched) + text),
                     sun_path,
                     client_line('E', "LSC ReceiveFd failed. client_fd N, recv-fd -1" + text)}));
}

const BadReply kBadReplies[] = {
    {"CloseWithoutSending", [](int, int) {}, EIO, "Input/output error"},
    {"ByteWithoutDescriptor", [](int client, int) { send(client, "", 1, MSG_NOSIGNAL); }, EBADMSG,
     "Bad message"},
};

INSTANTIATE_TEST_SUITE_P(Replies, ReplyRefused, ::testing::ValuesIn(kBadReplies),
                         [](const ::testing::TestParamInfo<BadReply>& info) {
                             return std::string(info.param.name);
                         });

// Waits until `fd` reads end of file, that is until every write end is closed; false after a
// generous limit.
bool reaches_eof(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    char c;
    return poll(&pfd, 1, 30000) == 1 && read(fd, &c, 1) == 0;
}

// Descriptors the server sent beyond the first are closed before the attach returns; those
// whose release may wait on someone (a device, a file on disk) go to a background thread, which
// the library starts on first use and keeps (its pipe too): started here before the count of
// open descriptors and threads.
class ExtraDescriptorTest : public DescriptorClientTest {
  protected:
    void SetUp() override {
        zorvan_test::TempDir dir;
        ASSERT_TRUE(zorvan_sharing::warm_background_closer(dir.path()));
        DescriptorClientTest::SetUp();
    }
};

class ExtraDescriptors : public ExtraDescriptorTest,
                         public ::testing::WithParamInterface<size_t> {};

// The first descriptor is the one kept; every other one is closed: the pipe ends among them
// read end of file once nothing else holds their write ends.
TEST_P(ExtraDescriptors, KeepsTheFirstAndClosesTheOthers) {
    const size_t extras = GetParam();
    const int first = memfd_create("fake-first", MFD_CLOEXEC);
    ASSERT_GE(first, 0);
    std::vector<int> read_ends, sent{first};
    for (size_t i = 0; i < extras; ++i) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        read_ends.push_back(ends[0]);
        sent.push_back(ends[1]);
    }
    const std::string path = dir_.file("extra-fds.sock");
    FakeServer server(path, 1, [&sent](int client) { send_byte_with_fds(client, sent); });

    StdoutCapture capture;
    int fd = kUntouched;
    EXPECT_EQ(AndroidAshmem::connect_server(path, fd), 0) << std::strerror(errno);
    capture.stop();
    server.join();
    for (size_t i = 1; i < sent.size(); ++i) {
        close(sent[i]);
    }
    EXPECT_TRUE(same_file(fd, first));
    EXPECT_TRUE(zorvan_test::is_cloexec(fd));
    size_t open_extras = 0;
    for (const int read_end : read_ends) {
        open_extras += reaches_eof(read_end) ? 0 : 1;
        close(read_end);
    }
    EXPECT_EQ(open_extras, 0u) << "descriptors beyond the first stayed open";
    if (fd != kUntouched) {
        close(fd);
    }
    close(first);
}

// One beside the region, a few, and as many as one message can carry.
INSTANTIATE_TEST_SUITE_P(Counts, ExtraDescriptors, ::testing::Values(1, 4, 252));

// A descriptor that is not a region: the attach fails, and the descriptor it received (whose
// number only the log shows) is closed.
TEST_F(ExtraDescriptorTest, AttachToARegularFileDescriptorFailsAndClosesIt) {
    const std::string file = dir_.file("plain");
    {
        std::ofstream out(file);
        out << "plain file\n";
    }
    const int plain = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain, 0);
    const std::string path = dir_.file("plain.sock");
    FakeServer server(path, 1, [plain](int client) { send_byte_with_fds(client, {plain}); });

    StdoutCapture capture;
    EXPECT_EQ(attach(path), nullptr);
    server.join();
    const auto lines = parse_log(capture.stop());

    const Lines infos = zorvan_sharing::messages(lines, 'I', zorvan_sharing::kClientFunc);
    ASSERT_EQ(infos.size(), 2u) << testing::PrintToString(summarize(lines));
    int received = -1;
    ASSERT_EQ(std::sscanf(infos[1].c_str(), "LSC: get fd is %d", &received), 1) << infos[1];
    const std::string n = std::to_string(received);
    EXPECT_EQ(zorvan_sharing::messages(lines, 'E', "AndroidAshmem"),
              (Lines{"fail to get ashmem size:" + n + ", Inappropriate ioctl for device\n",
                     "fail to get ashmem name:" + n + ", Inappropriate ioctl for device\n"}));
    // A file on disk may wait when released: it is let go of in the background.
    EXPECT_TRUE(zorvan_test::wait_until(
        [received] { return fcntl(received, F_GETFD) == -1 && errno == EBADF; },
        zorvan_test::Polling{std::chrono::seconds(30), std::chrono::milliseconds(10)}))
        << "the received descriptor was left open";
    close(plain);
}

}  // namespace
