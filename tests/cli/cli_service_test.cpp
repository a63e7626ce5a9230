// zorvan-shm serve under a service manager or a script: socket activation (a listening socket
// passed as descriptor 3 with LISTEN_FDS and LISTEN_PID, as systemd does), readiness on
// $NOTIFY_SOCKET, and --ready-fd.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "cli_process.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using zorvan_cli_test::BackgroundCli;
using zorvan_cli_test::BackgroundSetup;

constexpr int kWaitMs = 30000;  // for what must come: generous, never reached when it works

sockaddr_un address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// A socket of `type` bound at `path` (and listening, for a stream socket), close-on-exec.
int bound_socket(const std::string& path, int type) {
    const int sock = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address_of(path);
    if (sock < 0 || bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0 ||
        (type == SOCK_STREAM && listen(sock, 8) < 0)) {
        ADD_FAILURE() << "socket at " << path << ": " << strerror(errno);
    }
    return sock;
}

// One datagram from `sock` within the generous limit; "" when none came.
std::string next_datagram(int sock) {
    pollfd pfd{sock, POLLIN, 0};
    if (poll(&pfd, 1, kWaitMs) != 1) {
        return "";
    }
    char buffer[256];
    const ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// Whether a client that connects to `path` right now gets the region: where nothing listens
// yet the connect fails at once (no file, or refused); the wait is for the answer only.
bool served_now(const std::string& path) {
    Zorvan::set_zorvan_log_level(Zorvan::Error);
    Zorvan::IPC::AttachOptions options;
    options.timeout_ms = kWaitMs;
    std::unique_ptr<Zorvan::IPC::AndroidAshmem> region(
        Zorvan::IPC::AndroidAshmem::attach_ashmem(path, options));
    Zorvan::set_zorvan_log_level(Zorvan::Info);
    return region != nullptr;
}

class CliServiceTest : public ::testing::Test {
  protected:
    zorvan_test::TempDir dir_;
};

// Socket activation: the unit's socket (made and bound by the service manager, with its mode)
// is passed as descriptor 3; serve takes it without --socket, serves it, and leaves its file.
TEST_F(CliServiceTest, ServesTheSocketPassedByTheServiceManager) {
    const std::string path = dir_.file("activated.sock");
    const int passed = bound_socket(path, SOCK_STREAM);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    BackgroundSetup setup;
    setup.passed_fds = {{passed, 3}};
    setup.env = {"LISTEN_FDS=1"};
    // LISTEN_PID must be the tool's own: the shell's pid, which exec keeps.
    setup.launcher = {"/bin/sh", "-c", "LISTEN_PID=$$ exec \"$0\" \"$@\""};
    BackgroundCli serve({"serve", "--size", "4K"}, setup);
    close(passed);
    const std::string line = serve.wait_for_line("serving ");
    ASSERT_EQ(line, "serving region 'zorvan-shm' of 4096 bytes at the socket passed as "
                    "descriptor 3")
        << serve.err();
    EXPECT_TRUE(served_now(path));
    const int status = serve.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << serve.err();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "the unit's socket file was removed";
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// LISTEN_PID naming another process: nothing was passed to this one, so --socket is needed.
TEST_F(CliServiceTest, ASocketPassedToAnotherProcessIsNotTaken) {
    const std::string path = dir_.file("not-ours.sock");
    const int passed = bound_socket(path, SOCK_STREAM);
    BackgroundSetup setup;
    setup.passed_fds = {{passed, 3}};
    setup.env = {"LISTEN_FDS=1", "LISTEN_PID=1"};
    BackgroundCli serve({"serve", "--size", "4K"}, setup);
    close(passed);
    EXPECT_EQ(serve.wait_exit(), 2 << 8) << "served without --socket: " << serve.out();
    EXPECT_NE(serve.err().find("--socket"), std::string::npos) << serve.err();
}

// READY=1 comes on $NOTIFY_SOCKET only once a client is served, and STOPPING=1 at the stop.
TEST_F(CliServiceTest, TellsTheServiceManagerWhenItIsReadyAndWhenItStops) {
    const std::string notify_path = dir_.file("notify");
    const int notify = bound_socket(notify_path, SOCK_DGRAM);
    const std::string path = dir_.file("notified.sock");
    BackgroundSetup setup;
    setup.env = {"NOTIFY_SOCKET=" + notify_path};
    BackgroundCli serve({"serve", "--socket", path, "--size", "4K"}, setup);
    ASSERT_EQ(next_datagram(notify), "READY=1") << serve.err();
    EXPECT_TRUE(served_now(path)) << "READY=1 came before the server served";
    EXPECT_NE(serve.wait_for_line("serving "), "");
    const int status = serve.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << serve.err();
    EXPECT_EQ(next_datagram(notify), "STOPPING=1");
    close(notify);
}

// --ready-fd: the serving line, once a client is served, then end of file.
TEST_F(CliServiceTest, WritesTheServingLineToTheReadyDescriptor) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const std::string path = dir_.file("ready.sock");
    BackgroundSetup setup;
    setup.passed_fds = {{ready[1], 5}};
    BackgroundCli serve({"serve", "--socket", path, "--size", "4K", "--ready-fd", "5"}, setup);
    close(ready[1]);
    pollfd pfd{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, kWaitMs), 1);
    char buffer[256];
    const ssize_t n = read(ready[0], buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
              "serving region 'zorvan-shm' of 4096 bytes at " + path + "\n");
    EXPECT_TRUE(served_now(path)) << "the line came before the server served";
    EXPECT_EQ(read(ready[0], buffer, sizeof(buffer)), 0) << "the descriptor was left open";
    serve.stop(SIGTERM);
    close(ready[0]);
}

struct BadReadyFd {
    const char* label;
    const char* value;
};

class CliReadyFdUsageTest : public CliServiceTest,
                            public ::testing::WithParamInterface<BadReadyFd> {};

TEST_P(CliReadyFdUsageTest, IsAUsageError) {
    const auto result = zorvan_cli_test::run_cli(
        {"serve", "--socket", dir_.file("x.sock"), "--size", "4K", "--ready-fd",
         GetParam().value});
    EXPECT_TRUE(result.exited_with(2)) << result.err;
    EXPECT_NE(result.err.find("--ready-fd"), std::string::npos) << result.err;
}

const BadReadyFd kBadReadyFds[] = {
    {"NotOpen", "77"},
    {"Stdout", "1"},
    {"NotANumber", "three"},
    {"WithASuffix", "3K"},
};

INSTANTIATE_TEST_SUITE_P(Values, CliReadyFdUsageTest, ::testing::ValuesIn(kBadReadyFds),
                         [](const ::testing::TestParamInfo<BadReadyFd>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
