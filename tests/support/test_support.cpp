/*
 * Implements the shared test helpers over system calls and /proc. The stdout capture points
 * descriptor 1 at a memory file and reads it back from its start. Descriptor and thread counts
 * come from listing /proc/self. settles() wraps wait_until() into an assertion whose failure text
 * is built only after a failed wait.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

namespace zorvan_test {

StdoutCapture::StdoutCapture() {
    // Flushed first, so text buffered before the capture still goes to the real stdout.
    std::fflush(stdout);
    // At 3 or above, so it never lands on 0 to 2, and close-on-exec, so started programs do not
    // inherit it.
    saved_stdout_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
    capture_fd_ = memfd_create("zorvan-test-stdout", MFD_CLOEXEC);
    if (saved_stdout_ < 0 || capture_fd_ < 0 || dup2(capture_fd_, 1) < 0) {
        ADD_FAILURE() << "cannot capture stdout";
    }
}

StdoutCapture::~StdoutCapture() {
    stop();
}

std::string StdoutCapture::stop() {
    // A capture_fd_ of -1 marks a finished capture, so a second stop() and the destructor return
    // the same text.
    if (capture_fd_ < 0) {
        return text_;
    }
    // Flushed again, so stdio output still buffered lands in the capture before descriptor 1 is
    // restored.
    std::fflush(stdout);
    dup2(saved_stdout_, 1);
    close(saved_stdout_);
    saved_stdout_ = -1;
    // Read with pread from offset 0, because writes through descriptor 1 left the shared file
    // offset at the end.
    text_ += read_from_start(capture_fd_);
    close(capture_fd_);
    capture_fd_ = -1;
    return text_;
}

std::string read_from_start(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    // Each read starts at text.size(); the loop stops at end of file or on error.
    while ((n = pread(fd, buf, sizeof(buf), static_cast<off_t>(text.size()))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// Example: "a\nb" gives {"a\n", "b"}; an empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

std::set<int> open_fds() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    // The directory listing holds a descriptor of its own, which is left out of the set.
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int fd = std::atoi(entry->d_name);
        if (fd != own) {
            fds.insert(fd);
        }
    }
    closedir(dir);
    return fds;
}

bool is_cloexec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

std::string describe_fds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        text += "  " + entry.path().filename().string() + " -> " + target + "\n";
    }
    return error ? text + "  (" + dir + ": " + error.message() + ")\n" : text;
}

size_t thread_count() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return 0;
    }
    while (dirent* entry = readdir(dir)) {
        // Each entry other than "." and ".." is one thread id.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

::testing::AssertionResult settles(const std::function<bool()>& done,
                                   const std::function<std::string()>& seen, const Polling& how) {
    if (wait_until(done, how)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "not settled within " << how.limit.count() << " ms; last seen:\n"
           << seen();
}

::testing::AssertionResult threads_settle_to(size_t expected) {
    return settles([expected] { return thread_count() == expected; },
                   [expected] {
                       return std::to_string(thread_count()) + " threads, expected " +
                              std::to_string(expected) + "\n";
                   });
}

::testing::AssertionResult fds_settle_to(const std::set<int>& expected) {
    return settles([&expected] { return open_fds() == expected; },
                   [&expected] {
                       std::string want;
                       for (int fd : expected) {
                           want += " " + std::to_string(fd);
                       }
                       return "expected descriptors" + want + "; open:\n" + describe_fds(getpid());
                   });
}

void FdLeakTest::SetUp() {
    fds_before_ = open_fds();
}

void FdLeakTest::TearDown() {
    // Only descriptors absent from the snapshot count, so one from before that the test closed is
    // not reported.
    const std::set<int> after = open_fds();
    for (int fd : after) {
        if (fds_before_.count(fd) == 0) {
            char link[64];
            char target[512] = {0};
            std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
            (void)readlink(link, target, sizeof(target) - 1);
            ADD_FAILURE() << "descriptor " << fd << " (" << target << ") left open";
        }
    }
}

void FdLeakTest::expect_new_fds_cloexec() const {
    for (int fd : open_fds()) {
        if (fds_before_.count(fd) == 0) {
            EXPECT_TRUE(is_cloexec(fd)) << "descriptor " << fd << " is not close-on-exec";
        }
    }
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "zorvan-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place; on failure path_ keeps the template unchanged.
    if (mkdtemp(templ.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool is_log_line(const std::string& line, const std::string& tag, char letter,
                 const std::string& func, const std::string& message) {
    // Example: tag "SharedMemory", letter 'E', func "load_word" and message "bad" give head
    // "[SharedMemory E] <" and tail "::load_word()> bad". The line "[SharedMemory E]
    // <a.cpp:42::load_word()> bad" then leaves "a.cpp:42" between them.
    const std::string head = "[" + tag + " " + letter + "] <";
    if (line.compare(0, head.size(), head) != 0) {
        return false;
    }
    const std::string tail = "::" + func + "()> " + message;
    if (line.size() < tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    // Between them: "<file>:<line>".
    const std::string middle = line.substr(head.size(), line.size() - tail.size() - head.size());
    // The name may hold no ':', '<', '>' or '/', so a path with directories fails; the pattern is
    // compiled once for all calls.
    static const std::regex file_line(R"([^:<>/]+:[0-9]+)");
    return std::regex_match(middle, file_line);
}

bool send_byte_with_fds(int sock, const std::vector<int>& fds) {
    char payload = 0;
    iovec iov{&payload, 1};
    // CMSG_SPACE sizes the zeroed buffer with padding, while both lengths use CMSG_LEN, the exact
    // size of one record holding every descriptor.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_LEN(sizeof(int) * fds.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    // MSG_NOSIGNAL turns a closed peer into a failed send rather than SIGPIPE; the result is true
    // only when the one byte went out.
    return sendmsg(sock, &msg, MSG_NOSIGNAL) == 1;
}

}  // namespace zorvan_test
