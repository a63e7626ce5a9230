// --wait: a client command started before its server attaches once the server is there, and
// still says at once what is wrong with a path that no server can come to.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_process.h"
#include "test_support.h"
#include "wait_until.h"

namespace {

using zorvan_cli_test::BackgroundCli;
using zorvan_cli_test::BackgroundSetup;
using zorvan_cli_test::CliResult;
using zorvan_cli_test::make_stale_socket;
using zorvan_cli_test::run_cli;
using zorvan_test::TempDir;

// True while the main thread of `pid` sleeps in (clock_)nanosleep: the pause between two
// attempts to attach (nothing else the tool does before attaching sleeps that way).
bool sleeping_between_attempts(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(in >> number)) {
        return false;  // "running", or gone
    }
#ifdef SYS_nanosleep
    if (number == SYS_nanosleep) {
        return true;
    }
#endif
    return number == SYS_clock_nanosleep;
}

std::string describe(int status, const BackgroundCli& p) {
    std::ostringstream os;
    os << "status " << status << ", stdout '" << p.out() << "', stderr '" << p.err() << "'";
    return os.str();
}

struct ServerComesCase {
    const char* what;
    std::vector<std::string> client;  // the command and its options, without --socket
    const char* put_there;            // "nothing" or "stale"
    const char* input;                // the client's stdin
    std::string out;                  // what the client prints once attached
};

void PrintTo(const ServerComesCase& c, std::ostream* os) {
    *os << c.what;
}

class CliWaitForServerTest : public ::testing::TestWithParam<ServerComesCase> {};

// The client is already trying again when the server starts, and then does its work.
TEST_P(CliWaitForServerTest, ClientAttachesOnceTheServerIsThere) {
    const ServerComesCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("s.sock");
    if (std::string(c.put_there) == "stale") {
        make_stale_socket(path);
    }
    std::vector<std::string> args = c.client;
    args.insert(args.end(), {"--socket", path, "--wait", "--timeout", "60"});
    BackgroundCli client(args, /*piped_stdin=*/true);
    ASSERT_TRUE(client.feed(c.input));
    client.close_stdin();
    ASSERT_TRUE(zorvan_test::wait_until([&] { return sleeping_between_attempts(client.pid()); }))
        << c.what << ": the client never paused between attempts; stderr: " << client.err();

    const bool channel = c.client[0] == "sub";
    BackgroundCli server(channel ? std::vector<std::string>{"pub", "--socket", path}
                                 : std::vector<std::string>{"serve", "--socket", path, "--size",
                                                            "4K"},
                         /*piped_stdin=*/channel);
    ASSERT_NE(server.wait_for_line("serving"), "") << server.err();
    if (channel) {
        ASSERT_TRUE(zorvan_cli_test::wait_until_subscribed(client.pid(), "zorvan-shm"));
        ASSERT_TRUE(server.feed("hello\n"));
        server.close_stdin();
    }
    const int status = client.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": "
                                                               << describe(status, client);
    EXPECT_EQ(client.out(), c.out) << c.what;
    EXPECT_EQ(client.err(), "") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliWaitForServerTest,
    ::testing::Values(
        ServerComesCase{"info_nothing", {"info"}, "nothing", "", "name=zorvan-shm size=4096 writable=yes\n"},
        ServerComesCase{"info_stale", {"info"}, "stale", "", "name=zorvan-shm size=4096 writable=yes\n"},
        ServerComesCase{"read_stale", {"read", "--length", "2"}, "stale", "", std::string(2, '\0')},
        ServerComesCase{"write_nothing", {"write", "--offset", "8"}, "nothing", "hello", ""},
        ServerComesCase{"notify_nothing", {"notify", "--offset", "4"}, "nothing", "",
                        "value=1 woken=0\n"},
        ServerComesCase{"sub_stale", {"sub", "--count", "1"}, "stale", "", "hello\n"}),
    [](const auto& info) { return std::string(info.param.what); });

struct GivesUpCase {
    const char* what;
    std::vector<std::string> client;  // the command and its options, without --socket
    const char* put_there;            // "nothing", "stale", "file" or "dir"
    const char* timeout;              // "0": no limit, so only a failure at once ends it
    const char* message;              // PATH stands for the path
};

void PrintTo(const GivesUpCase& c, std::ostream* os) {
    *os << c.what;
}

class CliWaitGivesUpTest : public ::testing::TestWithParam<GivesUpCase> {};

// When the time runs out the line says what is there at the end, as without --wait; what no
// server can ever come to ends the command at once.
TEST_P(CliWaitGivesUpTest, SaysWhatIsAtThePath) {
    const GivesUpCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("p");
    const std::string kind = c.put_there;
    if (kind == "stale") {
        make_stale_socket(path);
    } else if (kind == "file") {
        std::ofstream(path) << "x";
    } else if (kind == "dir") {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    std::vector<std::string> args = c.client;
    args.insert(args.end(), {"--socket", path, "--wait", "--timeout", c.timeout});
    const CliResult r = run_cli(args);
    EXPECT_TRUE(r.exited_with(1)) << c.what << ": status " << r.status << ", " << r.err;
    std::string line = std::string("zorvan-shm: ") + c.message + "\n";
    line.replace(line.find("PATH"), 4, path);
    EXPECT_EQ(r.err, line) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliWaitGivesUpTest,
    ::testing::Values(
        GivesUpCase{"info_nothing", {"info"}, "nothing", "0.3", "nothing at PATH"},
        GivesUpCase{"wait_nothing", {"wait", "--offset", "0"}, "nothing", "0.3",
                    "nothing at PATH"},
        GivesUpCase{"sub_stale", {"sub"}, "stale", "0.3",
                    "no server is listening at PATH (the socket file is stale)"},
        GivesUpCase{"notify_stale", {"notify", "--offset", "0"}, "stale", "0.3",
                    "no server is listening at PATH (the socket file is stale)"},
        GivesUpCase{"info_regular_file", {"info"}, "file", "0", "PATH is not a socket"},
        GivesUpCase{"read_directory", {"read"}, "dir", "0", "PATH is not a socket"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
