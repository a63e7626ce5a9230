#include "reliability_support.h"

#include "child_process.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace zorvan_rel {

pid_t spawn_client(const std::vector<std::string>& args, int stdin_fd) {
    std::vector<std::string> argv{ZORVAN_REL_CLIENT};
    argv.insert(argv.end(), args.begin(), args.end());
    zorvan_test::SpawnSetup setup;
    setup.stdin_fd = stdin_fd;
    return zorvan_test::spawn(argv, setup);
}

namespace {

// True when `fd` is a socket (`want_socket`) or a directory. Looked at through /proc, not
// through the descriptor itself: the server's thread may close it meanwhile, and a call on a
// descriptor another thread closes is a race of the test's own (ThreadSanitizer reports it).
bool fd_is(int fd, bool want_socket) {
    struct stat st;
    if (stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st) != 0) {
        return false;
    }
    return want_socket ? S_ISSOCK(st.st_mode) : S_ISDIR(st.st_mode);
}

}  // namespace

std::set<int> serving_fds(const std::set<int>& before_start) {
    std::set<int> now;
    const auto holds_socket_and_directory = [&] {
        now = zorvan_test::open_fds();
        int sockets = 0;
        int dirs = 0;
        for (int fd : now) {
            if (before_start.count(fd) == 0) {
                sockets += fd_is(fd, true) ? 1 : 0;
                dirs += fd_is(fd, false) ? 1 : 0;
            }
        }
        return sockets == 1 && dirs == 1 && now.size() == before_start.size() + 2 &&
               std::includes(now.begin(), now.end(), before_start.begin(), before_start.end());
    };
    EXPECT_TRUE(zorvan_test::settles(holds_socket_and_directory,
                                     [] { return zorvan_test::describe_fds(getpid()); }))
        << "the server's descriptors did not settle to its socket and its directory";
    return now;
}

LiveStdout::LiveStdout() {
    std::fflush(stdout);
    saved_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
    file_ = memfd_create("zorvan-rel-stdout", MFD_CLOEXEC);
    if (saved_ < 0 || file_ < 0 || dup2(file_, 1) < 0) {
        ADD_FAILURE() << "cannot capture stdout";
    }
}

LiveStdout::~LiveStdout() {
    if (::testing::Test::HasFailure()) {
        // gtest reported the failure into the capture: show it, with the library's lines.
        const std::string seen = text();
        std::fprintf(stderr, "---- stdout during the failed test:\n%s----\n", seen.c_str());
    }
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(file_);
}

std::string LiveStdout::text() const {
    std::fflush(stdout);
    return zorvan_test::read_from_start(file_);
}

bool LiveStdout::wait_for(const std::string& needle, int guard_seconds) const {
    return zorvan_test::wait_until([&] { return text().find(needle) != std::string::npos; },
                                   zorvan_test::Polling{std::chrono::seconds(guard_seconds)});
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> found;
    for (const std::string& line : zorvan_test::split_lines(text)) {
        if (line.find(needle) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

}  // namespace zorvan_rel
