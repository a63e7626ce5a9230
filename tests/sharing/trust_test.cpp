// What a server reached by others must hold to: allow lists checked against a second user, the
// exact socket mode, a client that checks who answered and bounds its wait, a forked child
// that cannot stop its parent's server, and a path whose directories an attacker swaps.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sharing_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::AttachOptions;
using Zorvan::IPC::ServeOptions;
using zorvan_sharing::kClientFunc;
using zorvan_sharing::kPeerAttachFailed;
using zorvan_sharing::kPeerOk;
using zorvan_sharing::kServerFunc;
using zorvan_sharing::PeerRun;
using zorvan_sharing::run_peer;
using zorvan_test::StdoutCapture;

// Ids no account on a test machine is expected to have.
constexpr uid_t kAllowedUid = 4242;
constexpr uid_t kStrangerUid = 4343;
constexpr gid_t kAllowedGid = 4545;
constexpr gid_t kStrangerGid = 4646;

class TrustTest : public zorvan_sharing::SharingTest {
  protected:
    // Lets other users reach sockets in the test directory.
    void open_directory_to_all() { ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0); }
};

struct PeerCase {
    const char* label;
    uid_t uid;
    gid_t gid;
    bool served;
};

void PrintTo(const PeerCase& c, std::ostream* os) {
    *os << c.label;
}

class AllowListTest : public TrustTest, public ::testing::WithParamInterface<PeerCase> {};

// A client passes when its uid or its gid is allowed; one that does not is told so, gets no
// descriptor, and the server names it in a Warning and serves on.
TEST_P(AllowListTest, OnlyAllowedUsersReceiveTheDescriptor) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a second user is needed: run as root to have one";
    }
    const PeerCase& c = GetParam();
    open_directory_to_all();
    auto region = create("allow");
    ASSERT_TRUE(region);
    ASSERT_TRUE(write(*region, 0, "allowed"));
    const std::string path = dir_.file("allow.sock");
    ServeOptions options;
    options.allow_uids = {kAllowedUid};
    options.allow_gids = {kAllowedGid};
    options.socket_mode = 0666;

    StdoutCapture capture;
    ASSERT_EQ(region->start_server(path, options), 0);
    const PeerRun peer = run_peer({"as", std::to_string(c.uid), std::to_string(c.gid), "attach",
                                   path, "expect", "0", "allowed"});
    // The server still serves the next client.
    const PeerRun next = run_peer({"as", std::to_string(kAllowedUid), std::to_string(kAllowedGid),
                                   "attach", path, "expect", "0", "allowed"});
    region->stop_server();
    const auto lines = zorvan_sharing::parse_log(capture.stop());

    EXPECT_EQ(next.exit_code, kPeerOk) << next.output;
    const Lines warnings = zorvan_sharing::messages(lines, 'W', kServerFunc);
    if (c.served) {
        EXPECT_EQ(peer.exit_code, kPeerOk) << peer.output;
        EXPECT_EQ(warnings, Lines{});
        return;
    }
    EXPECT_EQ(peer.exit_code, kPeerAttachFailed) << peer.output;
    EXPECT_NE(
        peer.output.find("LSC: the server refused this client. error info: Permission denied"),
        std::string::npos)
        << peer.output;
    ASSERT_EQ(warnings.size(), 1u);
    const std::string who =
        " uid " + std::to_string(c.uid) + " gid " + std::to_string(c.gid) + " is not allowed";
    EXPECT_NE(warnings[0].find(who), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].rfind("LSS: client pid ", 0), 0u) << warnings[0];
}

INSTANTIATE_TEST_SUITE_P(Users, AllowListTest,
                         ::testing::Values(PeerCase{"AllowedUid", kAllowedUid, kStrangerGid, true},
                                           PeerCase{"AllowedGid", kStrangerUid, kAllowedGid, true},
                                           PeerCase{"Stranger", kStrangerUid, kStrangerGid, false}),
                         [](const ::testing::TestParamInfo<PeerCase>& info) {
                             return info.param.label;
                         });

struct ModeCase {
    mode_t umask_value;
    mode_t mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << "umask " << std::oct << c.umask_value << ", mode " << c.mode;
}

class SocketModeTest : public TrustTest, public ::testing::WithParamInterface<ModeCase> {};

// The socket file has exactly the asked mode, whatever the process umask.
TEST_P(SocketModeTest, FileHasExactlyTheMode) {
    const ModeCase& c = GetParam();
    auto region = create("mode");
    ASSERT_TRUE(region);
    const std::string path = dir_.file("mode.sock");
    ServeOptions options;
    options.socket_mode = c.mode;
    const mode_t saved = umask(c.umask_value);
    const int started = region->start_server(path, options);
    umask(saved);
    ASSERT_EQ(started, 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
    region->stop_server();
}

INSTANTIATE_TEST_SUITE_P(Modes, SocketModeTest,
                         ::testing::Values(ModeCase{022, 0600}, ModeCase{077, 0660},
                                           ModeCase{0, 0600}, ModeCase{077, 0666}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                             return "Umask" + std::to_string(info.param.umask_value) + "Mode" +
                                    std::to_string(info.param.mode);
                         });

// A server whose user may not make files in the directory fails to start with EACCES, the
// errno of its bind, and leaves nothing behind.
TEST_F(TrustTest, StartFailsWithEaccesWhereTheUserMayNotBind) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a second user is needed: run as root to have one";
    }
    open_directory_to_all();  // searchable by the other user, not writable
    const std::string path = dir_.file("refused.sock");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit status: 0 as expected, 1 started, 2 another errno, 3 no region, 4 no user.
        if (setresgid(kStrangerGid, kStrangerGid, kStrangerGid) < 0 ||
            setresuid(kStrangerUid, kStrangerUid, kStrangerUid) < 0) {
            _exit(4);
        }
        std::unique_ptr<AndroidAshmem> region(AndroidAshmem::create_ashmem("refused", 4096));
        if (!region) {
            _exit(3);
        }
        errno = 0;
        const int rc = region->start_server(path);
        _exit(rc == 0 ? 1 : errno == EACCES ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(zorvan_sharing::dir_entries(dir_.path()), Lines{});
}

// Connects a plain socket to `path` that never reads. -1 on failure.
int connect_and_hold(const std::string& path) {
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (sock >= 0 && connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        return sock;
    }
    if (sock >= 0) {
        close(sock);
    }
    return -1;
}

// Clients that never read hold the server's descriptors in flight until the kernel refuses more
// (ETOOMANYREFS, counted per user against RLIMIT_NOFILE for a server without privileges). Each
// such episode is logged once, however many clients it refuses, and the server serves again once
// the holders are gone.
TEST_F(TrustTest, DescriptorsInFlightRunOutOnceAnEpisodeIsLogged) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a second user is needed: run as root to have one";
    }
    open_directory_to_all();
    const std::string home = dir_.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), kStrangerUid, kStrangerGid), 0);
    const std::string path = home + "/inflight.sock";
    const std::string log = dir_.file("server.log");
    int control[2];
    ASSERT_EQ(pipe2(control, O_CLOEXEC), 0);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);

    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        // The server, as another user with room for 16 descriptors in flight.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        rlimit limit{16, 16};
        if (out < 0 || dup2(out, 1) < 0 || setrlimit(RLIMIT_NOFILE, &limit) < 0 ||
            setresgid(kStrangerGid, kStrangerGid, kStrangerGid) < 0 ||
            setresuid(kStrangerUid, kStrangerUid, kStrangerUid) < 0) {
            _exit(2);
        }
        std::unique_ptr<AndroidAshmem> region(AndroidAshmem::create_ashmem("inflight", 4096));
        if (!region || region->start_server(path) < 0) {
            _exit(3);
        }
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1 || ::read(control[0], &byte, 1) != 1) {
            _exit(4);
        }
        region.reset();
        std::fflush(stdout);
        _exit(0);
    }
    close(control[0]);
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the server did not start";

    int served_between = 0;
    for (int episode = 0; episode < 2; ++episode) {
        std::vector<int> holders;
        for (int i = 0; i < 40; ++i) {
            const int sock = connect_and_hold(path);
            EXPECT_GE(sock, 0);
            holders.push_back(sock);
        }
        // The last holder is answered only once the server has tried every earlier one.
        pollfd last{holders.back(), POLLIN, 0};
        EXPECT_EQ(poll(&last, 1, 30000), 1);
        for (const int sock : holders) {
            close(sock);
        }
        // With the holders gone the server sends again, which ends the episode.
        int fd = zorvan_sharing::kUntouched;
        zorvan_test::wait_until(
            [&] {
                AndroidAshmem::connect_server(path, fd);
                return fd != zorvan_sharing::kUntouched;
            },
            zorvan_test::Polling{zorvan_test::kSettleLimit, std::chrono::milliseconds(10)});
        if (fd != zorvan_sharing::kUntouched) {
            ++served_between;
            close(fd);
        }
    }
    ASSERT_EQ(::write(control[1], &byte, 1), 1);
    close(control[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto lines = zorvan_sharing::parse_log(text);
    int refused = 0;
    for (const std::string& message : zorvan_sharing::messages(lines, 'E', kServerFunc)) {
        refused += message.find("Too many references") != std::string::npos;
    }
    EXPECT_EQ(served_between, 2);
    EXPECT_EQ(refused, 2) << text;
}

// The client checks the uid of the process that answers before it keeps anything.
// A client that refuses the server has its answer queued, or about to be: it lets go of the
// connection in the background, so the library's closer may start.
class ServerUidTest : public TrustTest {
  protected:
    bool needs_background_closer() const override { return true; }
};

TEST_F(ServerUidTest, ClientRefusesAServerOfAnotherUid) {
    auto region = create("server-uid");
    ASSERT_TRUE(region);
    const std::string path = dir_.file("uid.sock");
    StdoutCapture capture;
    ASSERT_EQ(region->start_server(path), 0);

    AttachOptions ours;
    ours.server_uid = geteuid();
    std::unique_ptr<AndroidAshmem> kept(AndroidAshmem::attach_ashmem(path, ours));
    EXPECT_NE(kept, nullptr);
    kept.reset();

    AttachOptions other;
    other.server_uid = geteuid() + 1;
    errno = 0;
    std::unique_ptr<AndroidAshmem> refused(AndroidAshmem::attach_ashmem(path, other));
    const int err = errno;
    region->stop_server();
    const auto lines = zorvan_sharing::parse_log(capture.stop());
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(err, EPERM);
    const std::string expected = "LSC: the server runs as uid " + std::to_string(geteuid()) +
                                 ", not uid " + std::to_string(geteuid() + 1) +
                                 ". error info: Operation not permitted\n";
    EXPECT_EQ(zorvan_sharing::messages(lines, 'E', kClientFunc), Lines{expected});
}

// A listening socket whose owner never answers: it never accepts, or accepts and never sends.
class SilentServer {
  public:
    SilentServer(const std::string& path, bool accepts) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
              listen(fd_, 4) == 0;
        if (ok_ && accepts) {
            acceptor_ =
                std::thread([this] { accepted_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); });
        }
    }
    ~SilentServer() {
        shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        if (accepted_ >= 0) {
            close(accepted_);
        }
        close(fd_);
    }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    int accepted_ = -1;
    bool ok_ = false;
    std::thread acceptor_;
};

class ClientTimeoutTest : public TrustTest, public ::testing::WithParamInterface<bool> {};

// A server that never answers holds a client no longer than its timeout: -1 with ETIMEDOUT,
// one Error line, and nothing left open.
TEST_P(ClientTimeoutTest, WaitEndsWithEtimedout) {
    const std::string path = dir_.file("silent.sock");
    auto server = std::make_unique<SilentServer>(path, GetParam());
    ASSERT_TRUE(server->ok());
    AttachOptions options;
    options.timeout_ms = 200;
    int fd = zorvan_sharing::kUntouched;
    StdoutCapture capture;
    errno = 0;
    const auto started = std::chrono::steady_clock::now();
    const int rc = AndroidAshmem::connect_server(path, fd, options);
    const int err = errno;
    const auto waited = std::chrono::steady_clock::now() - started;
    const auto lines = zorvan_sharing::parse_log(capture.stop());
    server.reset();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_EQ(fd, zorvan_sharing::kUntouched);
    EXPECT_LT(waited, std::chrono::seconds(30)) << "the wait is not bounded";
    EXPECT_EQ(
        zorvan_sharing::messages(lines, 'E', kClientFunc),
        Lines{"LSC: no answer from the server in 200 ms. error info: Connection timed out\n"});
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientTimeoutTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AcceptsAndNeverSends" : "NeverAccepts";
                         });

// A forked child that stops or deletes its copy of a serving object leaves the parent's
// server serving at its path.
TEST_F(TrustTest, ForkedChildLeavesTheParentServing) {
    auto region = create("forked");
    ASSERT_TRUE(region);
    ASSERT_TRUE(write(*region, 0, "parent"));
    const std::string path = dir_.file("forked.sock");
    StdoutCapture capture;
    ASSERT_EQ(region->start_server(path), 0);
    for (const bool delete_it : {false, true}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (delete_it) {
                region.reset();
            } else {
                region->stop_server();
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(zorvan_sharing::exists(path)) << "the child removed the socket file";
        const PeerRun peer = run_peer({"attach", path, "expect", "0", "parent"});
        EXPECT_EQ(peer.exit_code, kPeerOk)
            << (delete_it ? "after delete: " : "after stop: ") << peer.output;
    }
    region->stop_server();
    capture.stop();
    EXPECT_FALSE(zorvan_sharing::exists(path));
}

// An unprivileged user who owns a directory on the path keeps swapping it, through a symlink,
// between the directory meant and one of its own that holds a file of root's, while a root
// server starts and stops there. The server never removes a file it did not make, and never
// leaves a socket behind in either directory.
TEST_F(TrustTest, PathSwapsByAnotherUserNeitherRemoveNorLeaveFiles) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a second user is needed: run as root to have one";
    }
    open_directory_to_all();
    const std::string base = dir_.file("base");
    const std::string meant = dir_.file("meant");
    const std::string elsewhere = base + "/elsewhere";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(meant.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(chown(base.c_str(), kStrangerUid, kStrangerGid), 0);
    ASSERT_EQ(chown(elsewhere.c_str(), kStrangerUid, kStrangerGid), 0);
    const std::string victim = elsewhere + "/s.sock";  // root's file, where the socket would go
    {
        std::ofstream out(victim);
        out << "root's\n";
    }
    const std::string link = base + "/link";
    ASSERT_EQ(symlink(meant.c_str(), link.c_str()), 0);
    const std::string path = link + "/s.sock";

    const pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        if (setresgid(kStrangerGid, kStrangerGid, kStrangerGid) < 0 ||
            setresuid(kStrangerUid, kStrangerUid, kStrangerUid) < 0) {
            _exit(1);
        }
        const std::string next = base + "/next";
        for (unsigned i = 0;; ++i) {
            unlink(next.c_str());
            if (symlink((i % 2 != 0 ? meant : elsewhere).c_str(), next.c_str()) == 0) {
                rename(next.c_str(), link.c_str());
            }
        }
    }

    auto region = create("swapped");
    ASSERT_TRUE(region);
    StdoutCapture capture;
    int cycles = 0, started = 0, victim_lost = 0, left_behind = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        ++cycles;
        if (region->start_server(path) == 0) {
            ++started;
        }
        region->stop_server();
        struct stat st;
        if (lstat(victim.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            ++victim_lost;
            std::ofstream(victim) << "root's\n";
        }
        for (const std::string& dir : {meant, elsewhere}) {
            if (lstat((dir + "/s.sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
                ++left_behind;
                unlink((dir + "/s.sock").c_str());
            }
        }
    }
    kill(attacker, SIGKILL);
    waitpid(attacker, nullptr, 0);
    capture.stop();

    EXPECT_GT(started, 0) << "no start succeeded in " << cycles << " cycles";
    EXPECT_EQ(victim_lost, 0) << "of " << cycles << " cycles";
    EXPECT_EQ(left_behind, 0) << "of " << cycles << " cycles";
    std::printf("path swaps: %d cycles, %d started, %d files removed, %d sockets left\n", cycles,
                started, victim_lost, left_behind);
}

}  // namespace
