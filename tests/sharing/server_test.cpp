// The descriptor server in the test process, with clients in other processes and in this one:
// what the clients get, where the socket is made, what is left in place, and the log lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sharing_fixture.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::AttachOptions;
using Zorvan::IPC::ServeOptions;
using zorvan_sharing::Attached;
using zorvan_sharing::client_line;
using zorvan_sharing::kClientFunc;
using zorvan_sharing::kPeerOk;
using zorvan_sharing::kServerFunc;
using zorvan_sharing::kStartMessage;
using zorvan_sharing::kStopMessage;
using zorvan_sharing::kUntouched;
using zorvan_sharing::parse_attached;
using zorvan_sharing::parse_log;
using zorvan_sharing::Peer;
using zorvan_sharing::PeerRun;
using zorvan_sharing::run_peer;
using zorvan_sharing::server_line;
using zorvan_sharing::summarize;
using zorvan_test::StdoutCapture;

using Lines = std::vector<std::string>;

// Uses lstat, so a symlink at the path is reported as the link itself and not its target. On
// failure it returns a zeroed stat whose st_mode is 0, so a missing path has no file type
// (S_ISSOCK and S_ISREG are both false) and an st_ino of 0.
struct stat lstat_of(const std::string& path) {
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    if (lstat(path.c_str(), &st) != 0) {
        st.st_mode = 0;
    }
    return st;
}

// Answers true to the fixture's background-closer hook. The parameterized suites below derive from
// SharingTest directly and keep whatever the base answers.
class DescriptorServerTest : public zorvan_sharing::SharingTest {
  protected:
    bool needs_background_closer() const override { return true; }
};

// Round trip across processes. The creator writes at offset 0 and the peer checks it. The peer
// then writes at 2048, and the creator reads it back. The test also checks the socket file's type
// while serving, the log lines of both sides, and that the file is gone after the stop.
TEST_F(DescriptorServerTest, BytesWrittenOnEitherSideAreSeenOnTheOther) {
    auto shm = create("sharing-both-ways");
    ASSERT_TRUE(shm);
    ASSERT_TRUE(write(*shm, 0, "written by creator"));
    const std::string path = dir_.file("both-ways.sock");

    StdoutCapture capture;
    // start_server can return before the server listens (see the WhileStarting cases below), so
    // every check of the path waits for listening first.
    ASSERT_EQ(shm->start_server(path), 0);
    ASSERT_TRUE(zorvan_sharing::wait_listening(path));
    const struct stat served = lstat_of(path);
    EXPECT_TRUE(S_ISSOCK(served.st_mode));

    const PeerRun peer = run_peer(
        {"attach", path, "expect", "0", "written by creator", "write", "2048", "written by peer"});
    EXPECT_EQ(peer.exit_code, kPeerOk) << peer.output;
    // 15 is the length of "written by peer", so exactly the peer's bytes are compared.
    EXPECT_EQ(read(*shm, 2048, 15), "written by peer");

    // The peer maps a region of the creator's size and name, through the descriptor its
    // client line reports.
    const Attached attached = parse_attached(peer.output);
    EXPECT_EQ(attached.size, 4096u) << peer.output;
    EXPECT_EQ(attached.name, "sharing-both-ways");
    // Exactly two client lines are expected. The second carries the descriptor number
    // parse_attached read, so the logged fd and the reported fd must agree.
    EXPECT_EQ(summarize(parse_log(peer.output)),
              (Lines{client_line('I', "LSC: sun_path is " + path + "\n"),
                     client_line('I', "LSC: get fd is " + std::to_string(attached.fd) + "\n")}));

    shm->stop_server();
    // The capture is stopped only after stop_server, so the server's stop message is among the
    // captured lines.
    EXPECT_EQ(summarize(parse_log(capture.stop())),
              (Lines{server_line('I', "LSS: sun_path is " + path + "\n"),
                     server_line('I', kStartMessage), server_line('I', kStopMessage)}));
    EXPECT_FALSE(zorvan_sharing::exists(path));
}

// Peer i writes the letter 'a'+i at offset 100+i, so peer 0 puts 'a' at 100 and peer 6 puts 'g' at
// 106. Reading 7 bytes from 100 gives "abcdefg" only if every peer was served.
TEST_F(DescriptorServerTest, PeersConnectingTogetherAreServedOneAfterAnother) {
    auto shm = create("sharing-many-peers");
    ASSERT_TRUE(shm);
    ASSERT_TRUE(write(*shm, 0, "seed"));
    const std::string path = dir_.file("many.sock");
    ASSERT_EQ(shm->start_server(path), 0);
    ASSERT_TRUE(zorvan_sharing::wait_listening(path));

    // More peers than the listen backlog holds: some wait in connect() meanwhile.
    constexpr int kPeers = 7;
    std::vector<std::unique_ptr<Peer>> peers;
    // All Peer objects are built before the first wait, so the peers connect together rather than
    // one after another.
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<Peer>(Lines{"attach", path, "expect", "0", "seed", "write",
                                                     std::to_string(100 + i),
                                                     std::string(1, static_cast<char>('a' + i))}));
    }
    for (auto& peer : peers) {
        const PeerRun run = peer->wait();
        EXPECT_EQ(run.exit_code, kPeerOk) << run.output;
    }
    EXPECT_EQ(read(*shm, 100, kPeers), "abcdefg");
    shm->stop_server();
}

// 25 is the length of "through the second object". The write only lands if the second object still
// maps the region after the first was deleted.
TEST_F(DescriptorServerTest, TwoAttachesInOnePeerHoldTwoDescriptorsOfOneRegion) {
    auto shm = create("sharing-two-attaches");
    ASSERT_TRUE(shm);
    const std::string path = dir_.file("two.sock");
    ASSERT_EQ(shm->start_server(path), 0);
    ASSERT_TRUE(zorvan_sharing::wait_listening(path));

    // The peer deletes its first object and then writes through the second one.
    const PeerRun peer = run_peer({"attach-two", path, "300", "through the second object"});
    EXPECT_EQ(peer.exit_code, kPeerOk) << peer.output;
    EXPECT_EQ(read(*shm, 300, 25), "through the second object");
    shm->stop_server();
}

TEST_F(DescriptorServerTest, ClientInTheCreatorsProcessGetsItsOwnDescriptor) {
    auto shm = create("sharing-same-process");
    ASSERT_TRUE(shm);
    // Taken before any client exists, to compare with the client's descriptor and to check after
    // the client is deleted.
    const int creator_fd = shm->get_shm_info().shm_fd;
    const std::string path = dir_.file("same-process.sock");

    StdoutCapture capture;
    ASSERT_EQ(shm->start_server(path), 0);
    ASSERT_TRUE(zorvan_sharing::wait_listening(path));
    auto client = attach(path);
    ASSERT_TRUE(client);
    const int client_fd = client->get_shm_info().shm_fd;
    // A different number shows the in-process client holds a descriptor of its own, not the
    // creator's.
    EXPECT_NE(client_fd, creator_fd);
    EXPECT_EQ(client->get_shm_info().shm_size, 4096u);
    EXPECT_EQ(client->get_shm_info().shm_name, "sharing-same-process");
    // The listening socket and the received descriptor alike.
    expect_new_fds_cloexec();

    // Each side writes at its own offset and reads the other's: 12 and 11 are the lengths of "from
    // creator" and "from client".
    ASSERT_TRUE(write(*shm, 10, "from creator"));
    ASSERT_TRUE(write(*client, 40, "from client"));
    EXPECT_EQ(read(*client, 10, 12), "from creator");
    EXPECT_EQ(read(*shm, 40, 11), "from client");

    client.reset();
    // F_GETFD returns -1 on a descriptor number that is not open, so this checks the client's
    // destructor closed client_fd. The next check shows it left the creator's descriptor open.
    EXPECT_EQ(fcntl(client_fd, F_GETFD), -1) << "the client object left its descriptor open";
    EXPECT_GE(fcntl(creator_fd, F_GETFD), 0) << "deleting the client closed the creator's fd";
    // The client's write outlives the client, because the creator's mapping of the region still
    // holds it.
    EXPECT_EQ(read(*shm, 40, 11), "from client");
    ASSERT_TRUE(write(*shm, 60, "still usable"));
    EXPECT_EQ(read(*shm, 60, 12), "still usable");

    shm->stop_server();
    const auto lines = parse_log(capture.stop());
    // find_line gives the line's position, or -1 when absent (as its other uses here compare). So
    // >= 0 only asks that the line with this descriptor was logged somewhere in the combined
    // output.
    EXPECT_GE(zorvan_sharing::find_line(lines, 'I', kClientFunc,
                                        "LSC: get fd is " + std::to_string(client_fd) + "\n"),
              0)
        << testing::PrintToString(summarize(lines));
}

// A second start_server while the first server is starting or serving changes nothing: one
// thread, one socket, at the first path. Asked for the same path and options (allow lists in
// any order) it returns 0; asked for anything else it fails with EBUSY and says so, so that a
// caller who tightened the allow lists does not believe they hold.
struct SecondStart {
    // Used as the test name suffix and by PrintTo.
    const char* name;
    // False issues the second call right after the first returns, while its thread may still be
    // starting. True waits until the path listens.
    bool wait_until_serving;
    // True asks for second.sock instead of first.sock.
    bool other_path;
    ServeOptions second_options;
    // Whether the second call must fail with -1 and EBUSY.
    bool busy;
};

// Names the case in test output (the default would dump its bytes).
void PrintTo(const SecondStart& c, std::ostream* os) {
    *os << c.name;
}

// Derives from SharingTest directly, so it does not take DescriptorServerTest's override.
class StartServerAgain : public zorvan_sharing::SharingTest,
                         public ::testing::WithParamInterface<SecondStart> {};

// Builds options holding only an allow list of uids and a socket mode. The mode defaults to 0, as
// in kFirstOptions.
ServeOptions allowing(std::vector<uid_t> uids, mode_t mode = 0) {
    ServeOptions options;
    options.allow_uids = std::move(uids);
    options.socket_mode = mode;
    return options;
}

// Allows the test's own uid and 4242. getuid() is evaluated once, when the namespace-scope
// constant is initialized.
const ServeOptions kFirstOptions = allowing({getuid(), 4242});

TEST_P(StartServerAgain, ChangesNothing) {
    auto shm = create("sharing-start-again");
    ASSERT_TRUE(shm);
    const std::string path = dir_.file("first.sock");
    const std::string other = dir_.file("second.sock");

    StdoutCapture capture;
    ASSERT_EQ(shm->start_server(path, kFirstOptions), 0);
    if (GetParam().wait_until_serving) {
        ASSERT_TRUE(zorvan_sharing::wait_listening(path));
    }
    // Cleared so the saved value reflects only this call. It is copied right away because
    // wait_listening and later calls may overwrite errno.
    errno = 0;
    const int again =
        shm->start_server(GetParam().other_path ? other : path, GetParam().second_options);
    const int again_errno = errno;
    // This wait comes after the second call in every case, so a "while starting" case still
    // reaches a serving server before the counts below.
    ASSERT_TRUE(zorvan_sharing::wait_listening(path));

    // Exactly one thread more than before the test: a second server thread would make it two.
    EXPECT_EQ(zorvan_test::thread_count(), threads_before_ + 1);
    EXPECT_EQ(zorvan_sharing::listening_count(path), 1);
    auto client = attach(path);
    EXPECT_TRUE(client);
    client.reset();
    // Checked while serving and again after the stop. The other path is never created, even when
    // the second call was refused.
    EXPECT_FALSE(zorvan_sharing::exists(other));

    shm->stop_server();
    const auto lines = parse_log(capture.stop());
    // The server's own lines are exactly one path, one start and one stop, whatever the second
    // call was.
    EXPECT_EQ(summarize(zorvan_sharing::from(lines, kServerFunc)),
              (Lines{server_line('I', "LSS: sun_path is " + path + "\n"),
                     server_line('I', kStartMessage), server_line('I', kStopMessage)}));
    EXPECT_FALSE(zorvan_sharing::exists(path));
    EXPECT_FALSE(zorvan_sharing::exists(other));
    // A refused call returns -1 with EBUSY and one start_server error naming the first path. An
    // accepted one returns 0 and logs nothing under start_server.
    if (GetParam().busy) {
        EXPECT_EQ(again, -1);
        EXPECT_EQ(again_errno, EBUSY);
        EXPECT_EQ(zorvan_sharing::messages(lines, 'E', "start_server"),
                  (Lines{"LSS: this region is already served at " + path +
                         "; stop that server before serving at another path or with other "
                         "options. error info: Device or resource busy\n"}));
    } else {
        EXPECT_EQ(again, 0);
        EXPECT_EQ(zorvan_sharing::from(lines, "start_server").size(), 0u);
    }
}

// The reordered case lists 4242 twice and still counts as the same options, so allow lists compare
// without regard to order or repeats. A narrower list, mode 0600 or an empty ServeOptions each
// count as different. So does another path, whether the first server was still starting or already
// serving.
const SecondStart kSecondStarts[] = {
    {"WhileStartingSamePath", false, false, kFirstOptions, false},
    {"WhileStartingOtherPath", false, true, kFirstOptions, true},
    {"WhileServingSamePath", true, false, kFirstOptions, false},
    {"WhileServingSamePathAllowListReordered", true, false, allowing({4242, getuid(), 4242}),
     false},
    {"WhileServingOtherPath", true, true, kFirstOptions, true},
    {"WhileServingSamePathNarrowerAllowList", true, false, allowing({getuid()}), true},
    {"WhileServingSamePathOtherMode", true, false, allowing({getuid(), 4242}, 0600), true},
    {"WhileServingSamePathNoAllowList", true, false, ServeOptions{}, true},
};

// Names the cases after their name field. Googletest needs these names unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StartServerAgain, ::testing::ValuesIn(kSecondStarts),
                         [](const ::testing::TestParamInfo<SecondStart>& info) {
                             return std::string(info.param.name);
                         });

// A listening socket the process was given (socket activation): served with the same allow
// lists, its file left as whoever made it left it, the socket still listening after the stop.
int listening_socket_at(const std::string& path, mode_t mode) {
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The chmod comes after bind, which creates the file, so the test later sees whether the
    // server changed the mode. The || chain stops at the first failing step, so errno in the
    // message comes from that step.
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
        chmod(path.c_str(), mode) < 0 || listen(sock, 8) < 0) {
        ADD_FAILURE() << "listening socket at " << path << ": " << strerror(errno);
    }
    return sock;
}

TEST_F(DescriptorServerTest, AGivenListeningSocketIsServedAndLeftListening) {
    auto shm = create("given-socket");
    ASSERT_TRUE(shm);
    ASSERT_TRUE(write(*shm, 0, "given"));
    const std::string path = dir_.file("activated.sock");
    // 0640 is the mode the server must leave untouched.
    const int given = listening_socket_at(path, 0640);
    StdoutCapture capture;
    // Two rounds show a stopped server can serve the same given socket again.
    for (int round = 0; round < 2; ++round) {  // served again once stopped
        ASSERT_EQ(shm->start_server_on(given, ServeOptions{}), 0) << strerror(errno);
        // Same descriptor and same options count as the same server, so this returns 0 like a
        // second start at the same path.
        EXPECT_EQ(shm->start_server_on(given, ServeOptions{}), 0) << "the same socket again";
        errno = 0;
        // Any other start while the given socket is served is refused with EBUSY.
        EXPECT_EQ(shm->start_server(dir_.file("other.sock")), -1);
        EXPECT_EQ(errno, EBUSY);
        auto client = attach(path);
        ASSERT_TRUE(client);
        EXPECT_EQ(read(*client, 0, 5), "given");
        client.reset();
        shm->stop_server();
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << "the socket file was removed";
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "the socket file's mode was changed";
        int listening = 0;
        socklen_t len = sizeof(listening);
        // SO_ACCEPTCONN reads 1 only while the socket is in the listening state. This shows
        // stop_server neither closed nor shut down the given socket.
        ASSERT_EQ(getsockopt(given, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
        EXPECT_EQ(listening, 1) << "the given socket was shut down";
    }
    // The allow lists hold as on a socket the server binds.
    ServeOptions nobody;
    nobody.allow_uids = {4242};
    ASSERT_EQ(shm->start_server_on(given, nobody), 0);
    AttachOptions options;
    options.timeout_ms = 10000;
    errno = 0;
    EXPECT_EQ(AndroidAshmem::attach_ashmem(path, options), nullptr);
    EXPECT_EQ(errno, EACCES);
    shm->stop_server();
    capture.stop();
    // The test created the socket and closes it, since stop_server leaves it open.
    close(given);
}

struct NotListening {
    // Names the case in test output.
    const char* label;
    // Builds the descriptor to offer. None of the makers shown reads the directory argument.
    int (*make)(const std::string& dir);
    // The errno start_server_on must set when it refuses the descriptor.
    int expected;
};

// Only a listening Unix stream socket is served. Not open gives EBADF, a pipe gives ENOTSOCK, and
// a Unix datagram socket, a Unix stream socket that does not listen and a TCP listener each give
// EINVAL.
const NotListening kNotListening[] = {
    {"NotOpen", [](const std::string&) { return -1; }, EBADF},
    {"Pipe",
     [](const std::string&) {
         int ends[2];
         if (pipe2(ends, O_CLOEXEC) < 0) {
             return -1;
         }
         // The write end is closed at once, so only the read end is offered.
         close(ends[1]);
         return ends[0];
     },
     ENOTSOCK},
    {"DatagramSocket",
     [](const std::string&) { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }, EINVAL},
    {"StreamSocketNotListening",
     [](const std::string&) { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }, EINVAL},
    {"TcpListener",
     [](const std::string&) {
         const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         // sin_port stays 0 from the zeroed struct, so the kernel picks a free loopback port.
         sockaddr_in addr{};
         addr.sin_family = AF_INET;
         addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         // If bind or listen fails, the socket is closed and -1 returned, so the test's ASSERT_GE
         // stops the case. If socket() itself fails, its -1 is returned as is.
         if (sock >= 0 && (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
                           listen(sock, 1) < 0)) {
             close(sock);
             return -1;
         }
         return sock;
     },
     EINVAL},
};

class GivenSocketRefused : public zorvan_sharing::SharingTest,
                           public ::testing::WithParamInterface<NotListening> {};

TEST_P(GivenSocketRefused, WithItsErrnoAndOneLine) {
    auto shm = create("given-refused");
    ASSERT_TRUE(shm);
    const int fd = GetParam().make(dir_.path());
    // Only the NotOpen case offers -1 on purpose. Every other maker must have produced a real
    // descriptor.
    if (GetParam().expected != EBADF) {
        ASSERT_GE(fd, 0);
    }
    StdoutCapture capture;
    errno = 0;
    EXPECT_EQ(shm->start_server_on(fd, ServeOptions{}), -1);
    EXPECT_EQ(errno, GetParam().expected);
    const auto lines = parse_log(capture.stop());
    // Exactly one error line under start_server_on. An unchanged thread count shows no server
    // thread was started for the refused descriptor.
    EXPECT_EQ(zorvan_sharing::messages(lines, 'E', "start_server_on").size(), 1u);
    EXPECT_EQ(zorvan_test::thread_count(), threads_before_);
    // The test owns the descriptor and closes it itself, skipping the -1 of NotOpen.
    if (fd >= 0) {
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, GivenSocketRefused, ::testing::ValuesIn(kNotListening),
                         [](const ::testing::TestParamInfo<NotListening>& info) {
                             return std::string(info.param.label);
                         });

// The empty path is the abstract address of all zero bytes: no file is made or removed.
TEST_F(DescriptorServerTest, EmptyPathServesAtTheAbstractAddress) {
    auto shm = create("sharing-abstract");
    ASSERT_TRUE(shm);
    ASSERT_TRUE(write(*shm, 0, "abstract"));
    // Work in the empty directory, so a file made at a relative path would show there.
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);

    StdoutCapture capture;
    ASSERT_EQ(shm->start_server(""), 0);
    EXPECT_TRUE(zorvan_sharing::wait_listening(""));
    const PeerRun peer = run_peer({"attach", "", "expect", "0", "abstract"});
    EXPECT_EQ(peer.exit_code, kPeerOk) << peer.output;
    // The working directory is still empty while a peer attaches, so no file appeared at a
    // relative path.
    EXPECT_EQ(zorvan_sharing::dir_entries("."), Lines{});
    shm->stop_server();

    // After the stop nobody listens there any more.
    int fd = kUntouched;
    errno = 0;
    // After the stop, a connect to the abstract address is refused with ECONNREFUSED, so nothing
    // listens there any more.
    EXPECT_EQ(AndroidAshmem::connect_server("", fd), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(fd, kUntouched);

    // The log holds the server's path, start and stop lines, both with an empty path after "is ",
    // then the client's path line and its connect error.
    EXPECT_EQ(summarize(parse_log(capture.stop())),
              (Lines{server_line('I', "LSS: sun_path is \n"), server_line('I', kStartMessage),
                     server_line('I', kStopMessage), client_line('I', "LSC: sun_path is \n"),
                     client_line('E', "LSC connect(): error info: Connection refused\n")}));
    EXPECT_EQ(zorvan_sharing::dir_entries("."), Lines{});
    EXPECT_EQ(chdir(cwd), 0);
    free(cwd);
}

TEST_F(DescriptorServerTest, StaleSocketFileIsReplacedWithAWarning) {
    auto shm = create("sharing-stale");
    ASSERT_TRUE(shm);
    const std::string path = dir_.file("stale.sock");
    // A socket file with no server behind it. It must be replaced, unlike the non-socket occupants
    // below.
    ASSERT_TRUE(zorvan_sharing::make_stale_socket_file(path));
    ASSERT_TRUE(S_ISSOCK(lstat_of(path).st_mode));

    StdoutCapture capture;
    ASSERT_EQ(shm->start_server(path), 0);
    ASSERT_TRUE(zorvan_sharing::wait_listening(path));
    // Still a socket after the start: the stale file was removed and bound anew.
    EXPECT_TRUE(S_ISSOCK(lstat_of(path).st_mode));
    auto client = attach(path);
    EXPECT_TRUE(client);
    client.reset();
    shm->stop_server();

    const Lines lines = summarize(parse_log(capture.stop()));
    // The first three lines are the path, the warning about the stale file and the start. The stop
    // message is last, and anything between is not checked.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
              (Lines{server_line('I', "LSS: sun_path is " + path + "\n"),
                     server_line('W', "LSS: the socket file(" + path +
                                          ") is exist, we will delete it and re-create it.\n"),
                     server_line('I', kStartMessage)}));
    EXPECT_EQ(lines.back(), server_line('I', kStopMessage));
    EXPECT_FALSE(zorvan_sharing::exists(path));
}

// Anything but a socket at the path belongs to someone else: it stays, and no server binds.
struct Occupant {
    // Used as the test name suffix and by PrintTo.
    const char* name;
    // Creates the occupant at path. The directory argument lets a symlink case place its target
    // beside it.
    std::function<bool(const std::string& path, const std::string& dir)> make;
};

// Names the case in test output (the default would dump its bytes).
void PrintTo(const Occupant& c, std::ostream* os) {
    *os << c.name;
}

class NonSocketAtThePath : public zorvan_sharing::SharingTest,
                           public ::testing::WithParamInterface<Occupant> {};

TEST_P(NonSocketAtThePath, IsLeftInPlaceWithAnErrorAndNoBind) {
    const std::string path = dir_.file("occupied");
    ASSERT_TRUE(GetParam().make(path, dir_.path()));
    // lstat records the occupant itself, a link rather than its target, for comparison after the
    // failed start.
    const struct stat before = lstat_of(path);
    auto shm = create("sharing-occupied");
    ASSERT_TRUE(shm);

    StdoutCapture capture;
    errno = 0;
    // Any non-socket occupant gives -1 with EEXIST.
    EXPECT_EQ(shm->start_server(path), -1);
    EXPECT_EQ(errno, EEXIST);
    // stop_server is called on a server that never started, and the checks below still expect only
    // one server error.
    shm->stop_server();
    const auto lines = parse_log(capture.stop());

    const Lines all = summarize(lines);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), server_line('I', "LSS: sun_path is " + path + "\n"));
    // Exactly one error under the server function, and it names the path.
    const Lines errors = zorvan_sharing::messages(lines, 'E', kServerFunc);
    ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(all);
    EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
    // No warning is logged either. A warning comes only when a socket file is replaced, as in the
    // stale-socket test.
    EXPECT_EQ(zorvan_sharing::messages(lines, 'W', kServerFunc), Lines{});
    EXPECT_EQ(zorvan_sharing::find_line(lines, 'I', kServerFunc, kStartMessage), -1);

    const struct stat after = lstat_of(path);
    // The same mode and inode show the occupant was neither removed nor recreated.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(zorvan_sharing::listening_count(path), 0);
    // For the symlink cases lstat reports a link, so only the regular-file case reaches the
    // content check.
    if (S_ISREG(after.st_mode)) {
        std::ifstream in(path);
        std::string content;
        std::getline(in, content);
        EXPECT_EQ(content, "not a socket");
    }
}

// True only if the stream is still good after the line is written.
bool make_regular_file(const std::string& path) {
    std::ofstream out(path);
    out << "not a socket\n";
    return static_cast<bool>(out);
}

// The symlink target "target" is relative, so it resolves beside the link. "nowhere" names
// nothing, so only lstat sees anything at the dangling link's path.
const Occupant kOccupants[] = {
    {"RegularFile",
     [](const std::string& path, const std::string&) { return make_regular_file(path); }},
    {"Directory",
     [](const std::string& path, const std::string&) { return mkdir(path.c_str(), 0700) == 0; }},
    {"SymlinkToARegularFile",
     [](const std::string& path, const std::string& dir) {
         return make_regular_file(dir + "/target") && symlink("target", path.c_str()) == 0;
     }},
    {"DanglingSymlink", [](const std::string& path,
                           const std::string&) { return symlink("nowhere", path.c_str()) == 0; }},
    {"Fifo",
     [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0600) == 0; }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, NonSocketAtThePath, ::testing::ValuesIn(kOccupants),
                         [](const ::testing::TestParamInfo<Occupant>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DescriptorServerTest, MissingDirectoryLogsTheBindErrorThenStops) {
    auto shm = create("sharing-missing-dir");
    ASSERT_TRUE(shm);
    // The directory named in the path does not exist, so bind fails with ENOENT.
    const std::string path = dir_.file("no-such-dir/server.sock");

    StdoutCapture capture;
    errno = 0;
    EXPECT_EQ(shm->start_server(path), -1);
    EXPECT_EQ(errno, ENOENT);
    shm->stop_server();
    // A failed bind still logs the stop message when stop_server is called. The directory stays
    // empty.
    EXPECT_EQ(summarize(parse_log(capture.stop())),
              (Lines{server_line('I', "LSS: sun_path is " + path + "\n"),
                     server_line('E', "LSS bind(): error info: No such file or directory\n"),
                     server_line('I', kStopMessage)}));
    EXPECT_EQ(zorvan_sharing::dir_entries(dir_.path()), Lines{});
}

// A path must fit the address with its terminating zero: 107 characters do, 108 and more are
// refused by both sides, and nothing is made at the path or at a shortened one.
class TooLongPath : public zorvan_sharing::SharingTest,
                    public ::testing::WithParamInterface<size_t> {};

TEST_P(TooLongPath, IsRefusedByServerAndClient) {
    auto shm = create("sharing-too-long");
    ASSERT_TRUE(shm);
    // path_of_length builds a path of exactly the requested length inside the test directory. The
    // assertion after it guards that.
    const std::string path = zorvan_sharing::path_of_length(dir_.path(), GetParam());
    ASSERT_EQ(path.size(), GetParam());

    StdoutCapture capture;
    // An unchanged thread count shows the refusal came before any server thread started.
    EXPECT_EQ(shm->start_server(path), -1);
    EXPECT_EQ(zorvan_test::thread_count(), threads_before_);
    int fd = kUntouched;
    errno = 0;
    // connect_server refuses with ENAMETOOLONG and leaves fd as kUntouched.
    EXPECT_EQ(AndroidAshmem::connect_server(path, fd), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(fd, kUntouched);
    // attach is refused too. It logs the second of the two client connect errors expected below.
    EXPECT_EQ(attach(path), nullptr);
    shm->stop_server();

    const auto lines = parse_log(capture.stop());
    const Lines start_errors = zorvan_sharing::messages(lines, 'E', "start_server");
    ASSERT_EQ(start_errors.size(), 1u) << testing::PrintToString(summarize(lines));
    const std::string tail = "File name too long\n";
    // The error line is longer than its tail, so some prefix precedes the strerror text of
    // ENAMETOOLONG.
    EXPECT_GT(start_errors[0].size(), tail.size());
    EXPECT_EQ(start_errors[0].substr(start_errors[0].size() - tail.size()), tail);
    // The whole log is the start error, as start_server logged it, followed by the two identical
    // client errors from connect_server and attach.
    EXPECT_EQ(summarize(lines),
              (Lines{"[AndroidAshmem E] start_server: " + start_errors[0],
                     client_line('E', "LSC connect(): error info: File name too long\n"),
                     client_line('E', "LSC connect(): error info: File name too long\n")}));
    EXPECT_EQ(zorvan_sharing::dir_entries(dir_.path()), Lines{});
}

// sun_path holds 108 bytes on Linux, so a path of 108 characters leaves no room for the
// terminating zero. 109 and 300 go further past it.
INSTANTIATE_TEST_SUITE_P(Lengths, TooLongPath, ::testing::Values(108, 109, 300));

TEST_F(DescriptorServerTest, PathOf107CharactersIsServedAtTheWholePath) {
    auto shm = create("sharing-longest");
    ASSERT_TRUE(shm);
    ASSERT_TRUE(write(*shm, 0, "longest"));
    // 107 characters plus the terminating zero fill the 108-byte sun_path exactly.
    const std::string path = zorvan_sharing::path_of_length(dir_.path(), 107);

    StdoutCapture capture;
    ASSERT_EQ(shm->start_server(path), 0);
    ASSERT_TRUE(zorvan_sharing::wait_listening(path));
    EXPECT_TRUE(S_ISSOCK(lstat_of(path).st_mode));
    // The one entry is the path without the directory and its slash, so the socket file's name was
    // not shortened.
    EXPECT_EQ(zorvan_sharing::dir_entries(dir_.path()), Lines{path.substr(dir_.path().size() + 1)});
    const PeerRun peer = run_peer({"attach", path, "expect", "0", "longest"});
    EXPECT_EQ(peer.exit_code, kPeerOk) << peer.output;
    shm->stop_server();

    const auto lines = parse_log(capture.stop());
    // Position 0: the server's path line, with the full path, is the first line logged.
    EXPECT_EQ(zorvan_sharing::find_line(lines, 'I', kServerFunc, "LSS: sun_path is " + path + "\n"),
              0);
    EXPECT_EQ(zorvan_sharing::dir_entries(dir_.path()), Lines{});
}

// Clients that connect and close before their descriptor is sent cost the server nothing:
// it goes on serving. Whether its send fails for them (and logs) depends on timing.
TEST_F(DescriptorServerTest, ClientsThatConnectAndCloseDoNotEndTheServer) {
    auto shm = create("sharing-rude-clients");
    ASSERT_TRUE(shm);
    ASSERT_TRUE(write(*shm, 0, "still served"));
    const std::string path = dir_.file("rude.sock");

    StdoutCapture capture;
    ASSERT_EQ(shm->start_server(path), 0);
    ASSERT_TRUE(zorvan_sharing::wait_listening(path));
    // Three rounds, each of four peers that connect and close, followed by one peer that must
    // still attach and read "still served".
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<Peer>> rude;
        for (int i = 0; i < 4; ++i) {
            rude.push_back(std::make_unique<Peer>(Lines{"connect-close", path}));
        }
        for (auto& peer : rude) {
            const PeerRun run = peer->wait();
            EXPECT_EQ(run.exit_code, kPeerOk) << run.output;
        }
        const PeerRun good = run_peer({"attach", path, "expect", "0", "still served"});
        EXPECT_EQ(good.exit_code, kPeerOk) << "round " << round << ": " << good.output;
    }
    // One listener after all rounds: the server neither stopped nor started a second socket.
    EXPECT_EQ(zorvan_sharing::listening_count(path), 1);
    shm->stop_server();

    const auto lines = parse_log(capture.stop());
    EXPECT_EQ(zorvan_sharing::count_lines(lines, 'I', kServerFunc, kStopMessage), 1);
    // Failed sends, or the count of those held back once a few a second were written.
    for (const std::string& error : zorvan_sharing::messages(lines, 'E', kServerFunc)) {
        // rfind with position 0 is a prefix test.
        const bool send_failed = error.rfind("LSS SendFd failed. client_fd ", 0) == 0;
        // The other accepted form is the line counting send failures that were not logged.
        const bool counted =
            error.find(" more lines of \"LSS SendFd failed\" were not logged.") != std::string::npos;
        EXPECT_TRUE(send_failed || counted) << error;
    }
}

// A server that has ended may be started again, on the same path or another.
struct Restart {
    const char* name;
    const char* first;  // relative to the test directory
    // Whether the first start binds. A false value expects -1 from it.
    bool first_listens;
    // Relative to the test directory, like first.
    const char* second;
};

// Names the case in test output (the default would dump its bytes).
void PrintTo(const Restart& c, std::ostream* os) {
    *os << c.name;
}

class RestartServer : public zorvan_sharing::SharingTest,
                      public ::testing::WithParamInterface<Restart> {};

TEST_P(RestartServer, ServesAgainAfterTheFirstServerEnded) {
    auto shm = create("sharing-restart");
    ASSERT_TRUE(shm);
    ASSERT_TRUE(write(*shm, 0, "again"));
    const std::string first = dir_.file(GetParam().first);
    const std::string second = dir_.file(GetParam().second);

    StdoutCapture capture;
    // A first start into a missing directory returns -1, but the object must still accept a later
    // start.
    ASSERT_EQ(shm->start_server(first), GetParam().first_listens ? 0 : -1);
    if (GetParam().first_listens) {
        ASSERT_TRUE(zorvan_sharing::wait_listening(first));
    }
    // Called after a failed bind too, and it must leave nothing at the first path.
    shm->stop_server();
    EXPECT_FALSE(zorvan_sharing::exists(first));

    ASSERT_EQ(shm->start_server(second), 0);
    ASSERT_TRUE(zorvan_sharing::wait_listening(second));
    // The first server's thread was joined, but can still be listed for a moment.
    EXPECT_TRUE(zorvan_test::threads_settle_to(threads_before_ + 1));
    const PeerRun peer = run_peer({"attach", second, "expect", "0", "again"});
    EXPECT_EQ(peer.exit_code, kPeerOk) << peer.output;
    shm->stop_server();
    EXPECT_FALSE(zorvan_sharing::exists(second));

    const auto lines = parse_log(capture.stop());
    // One start message per successful bind, so 2, or 1 when the first bind failed. The stop
    // messages number 2 in every case.
    EXPECT_EQ(zorvan_sharing::count_lines(lines, 'I', kServerFunc, kStartMessage),
              GetParam().first_listens ? 2 : 1);
    EXPECT_EQ(zorvan_sharing::count_lines(lines, 'I', kServerFunc, kStopMessage), 2);
    Lines paths;
    // Each start logs its path line, even one whose bind then failed. The two lines come in call
    // order.
    for (const std::string& message : zorvan_sharing::messages(lines, 'I', kServerFunc)) {
        if (message.rfind("LSS: sun_path is ", 0) == 0) {
            paths.push_back(message);
        }
    }
    EXPECT_EQ(paths,
              (Lines{"LSS: sun_path is " + first + "\n", "LSS: sun_path is " + second + "\n"}));
}

// The failed-bind case starts at a directory that does not exist.
const Restart kRestarts[] = {
    {"SamePath", "served.sock", true, "served.sock"},
    {"OtherPath", "first.sock", true, "second.sock"},
    {"AfterAFailedBind", "no-such-dir/first.sock", false, "second.sock"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RestartServer, ::testing::ValuesIn(kRestarts),
                         [](const ::testing::TestParamInfo<Restart>& info) {
                             return std::string(info.param.name);
                         });

// A second object that starts serving at a path a live server holds is refused: the first
// server keeps its socket file and its clients, and the path is free again once it stops.
TEST_F(DescriptorServerTest, LiveServerKeepsItsPathAndASecondStartFails) {
    auto first = create("sharing-first");
    auto later = create("sharing-later");
    ASSERT_TRUE(first && later);
    ASSERT_TRUE(write(*first, 0, "first"));
    ASSERT_TRUE(write(*later, 0, "later"));
    const std::string path = dir_.file("taken.sock");

    StdoutCapture capture;
    ASSERT_EQ(first->start_server(path), 0);
    // Taken right after first's start, before any wait, to show below that later's refused start
    // left this inode in place.
    const struct stat served = lstat_of(path);
    errno = 0;
    EXPECT_EQ(later->start_server(path), -1);
    // A path held by a live server is refused with EADDRINUSE, unlike the stale file, which is
    // replaced.
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(lstat_of(path).st_ino, served.st_ino) << "the live server's socket file was replaced";
    const PeerRun peer = run_peer({"attach", path, "expect", "0", "first"});
    EXPECT_EQ(peer.exit_code, kPeerOk) << peer.output;

    // Deleting the object stops its server and removes the socket file, so the path is free for
    // later.
    first.reset();
    EXPECT_FALSE(zorvan_sharing::exists(path));
    ASSERT_EQ(later->start_server(path), 0);
    const PeerRun second = run_peer({"attach", path, "expect", "0", "later"});
    EXPECT_EQ(second.exit_code, kPeerOk) << second.output;
    later.reset();
    EXPECT_FALSE(zorvan_sharing::exists(path));

    const auto lines = parse_log(capture.stop());
    // The only server error is the one about the path in use. No errors come from either
    // destructor.
    EXPECT_EQ(zorvan_sharing::messages(lines, 'E', kServerFunc),
              Lines{"LSS: the socket path(" + path +
                    ") is in use by a running server, it is left in place and this server is not "
                    "started.\n"});
    EXPECT_EQ(zorvan_sharing::messages(lines, 'E', "~AndroidAshmem"), Lines{});
}

}  // namespace
