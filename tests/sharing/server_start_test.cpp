// Starting a server where the system or other users make it hard: unshare() refused while a
// second user swaps a symlink in for the socket, a process forked at any moment of the first
// start, user code that runs on the server thread, stale sockets we may not remove, and modes
// with more than permission bits.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "seccomp_support.h"
#include "sharing_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::ServeOptions;
using zorvan_test::StdoutCapture;

// Ids no account on a test machine is expected to have.
constexpr uid_t kStrangerUid = 4343;
constexpr gid_t kStrangerGid = 4646;

class ServerStartTest : public zorvan_sharing::SharingTest {
  protected:
    void open_directory_to_all(mode_t mode = 0755) {
        ASSERT_EQ(chmod(dir_.path().c_str(), mode), 0);
    }
};

bool become_stranger() {
    return setresgid(kStrangerGid, kStrangerGid, kStrangerGid) == 0 &&
           setresuid(kStrangerUid, kStrangerUid, kStrangerUid) == 0;
}

// Waits for `child` up to a generous limit; a child still running then is killed. Its exit
// status, or -1 when it hung or a signal ended it.
int wait_exit(pid_t child) {
    return zorvan_test::wait_child(child, std::chrono::seconds(30)).exit_code;
}

// Receives one descriptor sent with send_byte_with_fds(), or -1.
int receive_one_fd(int sock) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    const cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(cmsg), sizeof(fd));
    return fd;
}

struct RefusedUnshareCase {
    const char* label;
    bool root_server;  // root may open its bound socket's file; another user may not
};

class UnshareRefusedTest : public ServerStartTest,
                           public ::testing::WithParamInterface<RefusedUnshareCase> {};

// Where unshare() is refused, the socket is bound by a path and its mode set after the bind. A
// second user who can write the directory swaps a symlink to a file of root's in right after
// the bind (the server's stat of its new socket is held until the swap is done): that file's
// mode must not change. A server that cannot set the mode through the socket itself fails to
// start with EPERM and leaves no socket.
TEST_P(UnshareRefusedTest, ModeIsNeverSetThroughThePath) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a second user is needed: run as root to have one";
    }
    const bool root_server = GetParam().root_server;
    open_directory_to_all(0777);
    const std::string victim_dir = dir_.file("root-only");
    ASSERT_EQ(mkdir(victim_dir.c_str(), 0755), 0);
    const std::string victim = victim_dir + "/secret";
    {
        std::ofstream out(victim);
        out << "root's\n";
    }
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const std::string path = dir_.file("s.sock");
    const std::string swap_tmp = dir_.file("swap");

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    StdoutCapture capture;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pair[0]);
        if (!root_server && !become_stranger()) {
            _exit(101);
        }
        zorvan_sharing::FilterRules rules;
        rules.refuse_unshare = true;
        rules.watch_stat = root_server;
        const int listener = zorvan_sharing::install_filter(rules);
        if (listener < 0) {
            _exit(102);
        }
        if (root_server && !zorvan_test::send_byte_with_fds(pair[1], {listener})) {
            _exit(103);
        }
        umask(077);
        std::unique_ptr<AndroidAshmem> region(AndroidAshmem::create_ashmem("unshare-refused", 4096));
        if (!region) {
            _exit(104);
        }
        ServeOptions options;
        options.socket_mode = 0666;
        const int rc = region->start_server(path, options);
        const int err = errno;
        region->stop_server();
        _exit(rc == 0 ? 0 : err);
    }
    close(pair[1]);
    bool swapped = false;
    if (root_server) {
        const int listener = receive_one_fd(pair[0]);
        ASSERT_GE(listener, 0);
        EXPECT_TRUE(zorvan_sharing::supervise(listener, [&] {
            struct stat st;
            if (swapped || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
                return;
            }
            const pid_t attacker = fork();
            if (attacker == 0) {
                _exit(become_stranger() && symlink(victim.c_str(), swap_tmp.c_str()) == 0 &&
                              rename(swap_tmp.c_str(), path.c_str()) == 0
                          ? 0
                          : 1);
            }
            int status = 0;
            waitpid(attacker, &status, 0);
            swapped = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }));
        close(listener);
    }
    close(pair[0]);
    const int exit_code = wait_exit(child);
    const std::string output = capture.stop();

    struct stat st;
    ASSERT_EQ(lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the server changed the mode of a file of root's";
    EXPECT_EQ(st.st_uid, 0u);
    if (root_server) {
        EXPECT_TRUE(swapped) << "the second user never got to swap the socket";
        EXPECT_EQ(exit_code, 0) << output;
    } else {
        EXPECT_EQ(exit_code, EPERM) << output;
        EXPECT_FALSE(zorvan_sharing::exists(path)) << "the failed start left its socket";
    }
    unlink(path.c_str());
}

const RefusedUnshareCase kRefusedUnshareCases[] = {
    {"RootServer", true},
    {"UnprivilegedServer", false},
};

INSTANTIATE_TEST_SUITE_P(Servers, UnshareRefusedTest, ::testing::ValuesIn(kRefusedUnshareCases),
                         [](const ::testing::TestParamInfo<RefusedUnshareCase>& info) {
                             return std::string(info.param.label);
                         });

// Where unshare() is refused and the mode cannot be set through the socket (another user than
// root), a mode the process's umask already gives needs no widening: the server starts, its
// file has the mode exactly. A mode the umask narrows still fails with EPERM.
struct UmaskCase {
    const char* label;
    mode_t umask;
    mode_t mode;
    int expected;  // the start's errno, 0 when it serves
};

class UmaskWithoutUnshareTest : public ServerStartTest,
                                public ::testing::WithParamInterface<UmaskCase> {};

TEST_P(UmaskWithoutUnshareTest, AsksOnlyForWhatTheUmaskDoesNotGive) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a second user is needed: run as root to have one";
    }
    open_directory_to_all(0777);
    const std::string path = dir_.file("umask.sock");
    StdoutCapture capture;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!become_stranger()) {
            _exit(101);
        }
        zorvan_sharing::FilterRules rules;
        rules.refuse_unshare = true;
        if (zorvan_sharing::install_filter(rules) < 0) {
            _exit(102);
        }
        umask(GetParam().umask);
        std::unique_ptr<AndroidAshmem> region(AndroidAshmem::create_ashmem("umask", 4096));
        if (!region) {
            _exit(104);
        }
        ServeOptions options;
        options.socket_mode = GetParam().mode;
        if (region->start_server(path, options) < 0) {
            _exit(errno);
        }
        struct stat st;
        const bool exact = lstat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == GetParam().mode;
        region->stop_server();
        _exit(exact ? 0 : 105);
    }
    const int exit_code = wait_exit(child);
    const std::string output = capture.stop();
    EXPECT_EQ(exit_code, GetParam().expected) << output;
    EXPECT_FALSE(zorvan_sharing::exists(path));
}

const UmaskCase kUmaskCases[] = {
    {"Umask022Mode644", 022, 0644, 0},
    {"Umask077Mode600", 077, 0600, 0},
    {"Umask022Mode666", 022, 0666, EPERM},
};

INSTANTIATE_TEST_SUITE_P(Modes, UmaskWithoutUnshareTest, ::testing::ValuesIn(kUmaskCases),
                         [](const ::testing::TestParamInfo<UmaskCase>& info) {
                             return std::string(info.param.label);
                         });

// A child forked at any moment of an object's first start_server() only lets go of its own
// copies when it deletes the object: it never waits on a lock its parent held at the fork.
TEST_F(ServerStartTest, ChildForkedDuringTheFirstStartDeletesWithoutWaiting) {
    constexpr int kRounds = 300;
    const std::string path = dir_.file("forked.sock");
    StdoutCapture capture;
    int hung = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<AndroidAshmem> region(AndroidAshmem::create_ashmem("forked-start", 4096));
        ASSERT_TRUE(region);
        std::atomic<bool> go{false};
        std::thread starter([&] {
            while (!go.load()) {
            }
            region->start_server(path);
        });
        go.store(true);
        for (volatile int spin = 0; spin < (round % 50) * 200; ++spin) {
        }
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            region.reset();
            _exit(0);
        }
        starter.join();
        if (wait_exit(child) != 0) {
            ++hung;
        }
        region.reset();
    }
    capture.stop();
    EXPECT_EQ(hung, 0) << "children that did not finish deleting, of " << kRounds;
}

// Where the log sink's lines go: appended to a relative file, as user code would.
struct SinkTarget {
    pid_t main_thread = 0;
    int written_off_main = 0;
};

void append_relative(Zorvan::ZorvanLogLevel, const char*, const char*, void* context) {
    auto* target = static_cast<SinkTarget*>(context);
    if (static_cast<pid_t>(syscall(SYS_gettid)) == target->main_thread) {
        return;
    }
    const int fd = open("sink.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ++target->written_off_main;
        close(fd);
    }
}

// After the bind, user code on the server thread (here a log sink that appends to a relative
// file) sees the process's working directory and umask, not the socket directory and the
// cleared umask the bind used.
TEST_F(ServerStartTest, LogSinkOnTheServerThreadSeesTheProcessCwdAndUmask) {
    const std::string cwd = dir_.file("cwd");
    const std::string socket_dir = dir_.file("sockets");
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(socket_dir.c_str(), 0755), 0);
    auto region = create("sink-cwd");
    ASSERT_TRUE(region);
    const int old_cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(old_cwd, 0);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    const mode_t old_umask = umask(077);
    SinkTarget target;
    target.main_thread = getpid();
    Zorvan::set_zorvan_log_sink(append_relative, &target);
    ServeOptions options;
    options.socket_mode = 0660;
    const int rc = region->start_server(socket_dir + "/s.sock", options);
    region->stop_server();
    Zorvan::set_zorvan_log_sink(nullptr, nullptr);
    umask(old_umask);
    EXPECT_EQ(fchdir(old_cwd), 0);
    close(old_cwd);

    ASSERT_EQ(rc, 0);
    EXPECT_GT(target.written_off_main, 0) << "the server thread logged nothing";
    EXPECT_FALSE(zorvan_sharing::exists(socket_dir + "/sink.log"))
        << "the server thread wrote into the socket's directory";
    struct stat st;
    ASSERT_EQ(stat((cwd + "/sink.log").c_str(), &st), 0) << "not in the process's directory";
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "not made under the process's umask";
}

// A stale socket of another user in a sticky directory cannot be removed: the start fails
// with the removal's errno (not EADDRINUSE, which means a live server) and leaves it.
TEST_F(ServerStartTest, StaleSocketWeMayNotRemoveFailsWithItsErrno) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a second user is needed: run as root to have one";
    }
    open_directory_to_all();
    const std::string sticky = dir_.file("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string path = sticky + "/stale.sock";
    ASSERT_TRUE(zorvan_sharing::make_stale_socket_file(path));
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);  // anyone may connect: it is seen to be stale
    StdoutCapture capture;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!become_stranger()) {
            _exit(101);
        }
        std::unique_ptr<AndroidAshmem> region(AndroidAshmem::create_ashmem("sticky", 4096));
        const int rc = region ? region->start_server(path) : -1;
        _exit(rc == 0 ? 0 : errno);
    }
    const int exit_code = wait_exit(child);
    capture.stop();
    EXPECT_TRUE(exit_code == EPERM || exit_code == EACCES)
        << "exit " << exit_code << " (" << strerror(exit_code) << ")";
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "the stale socket was not left in place";
    unlink(path.c_str());
}

class SocketModeBitsTest : public ServerStartTest, public ::testing::WithParamInterface<mode_t> {};

// socket_mode takes permission bits only: setuid, setgid, sticky or file-type bits are refused
// before anything is made, with one Error line.
TEST_P(SocketModeBitsTest, BeyondPermissionBitsIsEinval) {
    auto region = create("mode-bits");
    ASSERT_TRUE(region);
    const std::string path = dir_.file("mode.sock");
    ServeOptions options;
    options.socket_mode = GetParam();
    StdoutCapture capture;
    errno = 0;
    EXPECT_EQ(region->start_server(path, options), -1);
    EXPECT_EQ(errno, EINVAL);
    const auto lines = zorvan_sharing::parse_log(capture.stop());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 'E');
    EXPECT_EQ(lines[0].func, "start_server");
    EXPECT_FALSE(zorvan_sharing::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Modes, SocketModeBitsTest,
                         ::testing::Values(01777, 02660, 04600, 07777, 010600, 0100000));

}  // namespace
