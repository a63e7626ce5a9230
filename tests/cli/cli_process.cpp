#include "cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_support.h"

namespace zorvan_cli_test {
namespace {

// Only to keep a broken build from hanging the suite; nothing is measured against it.
constexpr auto kHangLimit = std::chrono::seconds(60);

// util-linux's setpriv(1): runs a program with other ids.
constexpr char kSetpriv[] = "/usr/bin/setpriv";

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
};

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Starts the tool with its stdin, stdout and stderr on the given descriptors and nothing else
// open; through `launcher` (a program and its arguments, which then runs the tool) when it is
// not empty.
pid_t spawn_cli(const std::vector<std::string>& args, int in, int out, int err,
                const std::vector<std::string>& env,
                const std::vector<std::string>& launcher = {}, const std::string& program = "",
                const std::vector<std::pair<int, int>>& passed_fds = {}) {
    std::vector<std::string> words = launcher;
    words.push_back(program.empty() ? cli_path() : program);
    words.insert(words.end(), args.begin(), args.end());
    zorvan_test::SpawnSetup setup;
    setup.stdin_fd = in;
    setup.stdout_fd = out;
    setup.stderr_fd = err;
    setup.env = env;
    setup.only_standard_fds = true;
    setup.passed_fds = passed_fds;
    return zorvan_test::spawn(words, setup);
}

bool write_all_to(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool drain(int& fd, std::string& into) {
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR) {
        return true;
    }
    close_fd(fd);
    return false;
}

// The wait status of `pid`, collected by `deadline`; -1 (and a test failure when it hung)
// otherwise.
int wait_status(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const zorvan_test::ChildEnd end =
        zorvan_test::wait_child(pid, std::max(left, std::chrono::milliseconds(0)));
    if (end.hung) {
        ADD_FAILURE() << "zorvan-shm (pid " << pid << ") did not end; killed";
    }
    return end.finished ? end.status : -1;
}

// How a run is set up beyond its arguments.
struct RunSetup {
    std::vector<std::string> launcher;
    std::string input;
    std::vector<std::string> env;
    int stdin_fd = -1;        // when >= 0, stdin is this descriptor instead of `input`
    int stdout_fd = -1;       // when >= 0, stdout is this descriptor (`out` stays empty)
    bool tty_stderr = false;  // stderr on a pseudo-terminal instead of a pipe
    std::string program;      // the tool's path; empty: where the build put it
};

// A copy of the tool and its library in a fresh directory every user may enter and read: the
// build tree may sit where another user cannot reach it (a 0700 home, a mktemp -d folder).
class StagedTool {
  public:
    StagedTool() {
        const std::string lib = ZORVAN_IPC_LIBRARY_PATH;
        const std::string soname = ZORVAN_IPC_SONAME;
        std::error_code ec;
        std::filesystem::copy_file(cli_path(), dir_.file("zorvan-shm"), ec);
        if (!ec) {
            std::filesystem::copy_file(lib, dir_.file(soname), ec);
        }
        if (ec || chmod(dir_.path().c_str(), 0755) != 0 ||
            chmod(dir_.file("zorvan-shm").c_str(), 0755) != 0 ||
            chmod(dir_.file(soname).c_str(), 0644) != 0) {
            problem_ = "cannot stage the tool in " + dir_.path() + ": " +
                       (ec ? ec.message() : std::strerror(errno));
        }
    }
    std::string program() const { return dir_.file("zorvan-shm"); }
    const std::string& dir() const { return dir_.path(); }
    const std::string& problem() const { return problem_; }

  private:
    zorvan_test::TempDir dir_;
    std::string problem_;
};

const StagedTool& staged_tool() {
    static const StagedTool tool;
    return tool;
}

// A pseudo-terminal: the side the tool writes to, and the side the test reads.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            return;
        }
        const char* name = ptsname(master);
        slave = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
};

CliResult run_launched(const std::vector<std::string>& args, const RunSetup& setup) {
    // A tool that refuses its input stops reading it: that must fail a write, not end the test.
    signal(SIGPIPE, SIG_IGN);
    CliResult result;
    Pipe in;
    Pipe out;
    Pipe err;
    Pty pty;
    if (setup.tty_stderr) {
        if (pty.slave < 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return result;
        }
        close_fd(err.read_end);
        close_fd(err.write_end);
        err.read_end = pty.master;
        err.write_end = pty.slave;
    }
    const int child_in = setup.stdin_fd >= 0 ? setup.stdin_fd : in.read_end;
    if (setup.stdout_fd >= 0) {
        close_fd(out.read_end);
        close_fd(out.write_end);
    }
    const int child_out = setup.stdout_fd >= 0 ? setup.stdout_fd : out.write_end;
    const pid_t pid = spawn_cli(args, child_in, child_out, err.write_end, setup.env,
                                setup.launcher, setup.program);
    close_fd(in.read_end);
    close_fd(out.write_end);
    close_fd(err.write_end);
    if (pid < 0) {
        close_fd(in.write_end);
        close_fd(out.read_end);
        close_fd(err.read_end);
        return result;
    }
    // Feed stdin while collecting both outputs, so that no pipe fills up and blocks.
    fcntl(in.write_end, F_SETFL, O_NONBLOCK);
    size_t fed = 0;
    const std::string& input = setup.input;
    if (input.empty() || setup.stdin_fd >= 0) {
        close_fd(in.write_end);
    }
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (out.read_end >= 0 || err.read_end >= 0) {
        pollfd fds[3] = {
            {out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}, {in.write_end, POLLOUT, 0}};
        if (poll(fds, 3, 100) < 0 && errno != EINTR) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        if (fds[0].revents != 0) {
            drain(out.read_end, result.out);
        }
        if (fds[1].revents != 0) {
            // A terminal's reading side fails with EIO once the tool has closed its side.
            drain(err.read_end, result.err);
        }
        if (fds[2].revents != 0) {
            const ssize_t n = write(in.write_end, input.data() + fed, input.size() - fed);
            if (n > 0) {
                fed += static_cast<size_t>(n);
            }
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) {
                close_fd(in.write_end);  // done, or the tool stopped reading
            }
        }
    }
    close_fd(in.write_end);
    close_fd(out.read_end);
    close_fd(err.read_end);
    result.status = wait_status(pid, deadline);
    return result;
}

}  // namespace

std::string cli_path() {
    return ZORVAN_SHM_PATH;
}

bool CliResult::exited_with(int code) const {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

CliResult run_cli(const std::vector<std::string>& args, const std::string& input,
                  const std::vector<std::string>& env) {
    RunSetup setup;
    setup.input = input;
    setup.env = env;
    return run_launched(args, setup);
}

CliResult run_cli_reading(const std::vector<std::string>& args, int stdin_fd, int stdout_fd) {
    RunSetup setup;
    setup.stdin_fd = stdin_fd;
    setup.stdout_fd = stdout_fd;
    return run_launched(args, setup);
}

CliResult run_cli_on_terminal(const std::vector<std::string>& args, int stdin_fd) {
    RunSetup setup;
    setup.tty_stderr = true;
    setup.stdin_fd = stdin_fd;
    return run_launched(args, setup);
}

bool can_run_as_another_user() {
    return geteuid() == 0 && access(kSetpriv, X_OK) == 0;
}

CliResult run_cli_as(uid_t uid, gid_t gid, const std::vector<std::string>& args,
                     const std::string& input) {
    RunSetup setup;
    setup.launcher = {kSetpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                      "--clear-groups"};
    setup.input = input;
    setup.program = staged_tool().program();
    // Ahead of the build tree's run path, which that user may not reach.
    setup.env = {"LD_LIBRARY_PATH=" + staged_tool().dir()};
    return run_launched(args, setup);
}

std::string staging_problem(uid_t uid, gid_t gid) {
    if (!staged_tool().problem().empty()) {
        return staged_tool().problem();
    }
    const CliResult r = run_cli_as(uid, gid, {"--version"});
    if (!r.exited_with(0)) {
        return "user " + std::to_string(uid) + " cannot run the tool staged in " +
               staged_tool().dir() + " (status " + std::to_string(r.status) + "): " + r.err;
    }
    return "";
}

void make_stale_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0)
        << std::strerror(errno);
    close(fd);  // the file stays, nobody listens
}

bool wait_until_subscribed(pid_t pid, const std::string& channel) {
    // Made and sent only once the publisher has put the subscriber's cursor in it.
    const std::string link = " -> /memfd:dev/ashmem/" + channel + ".subscriber (deleted)\n";
    return zorvan_test::wait_until(
        [&] { return zorvan_test::describe_fds(pid).find(link) != std::string::npos; });
}

BackgroundCli::BackgroundCli(const std::vector<std::string>& args, bool piped_stdin)
    : BackgroundCli(args, BackgroundSetup{piped_stdin, {}, {}, {}}) {}

BackgroundCli::BackgroundCli(const std::vector<std::string>& args, const BackgroundSetup& setup) {
    const bool piped_stdin = setup.piped_stdin;
    Pipe in;
    Pipe out;
    Pipe err;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = spawn_cli(args, piped_stdin ? in.read_end : null, out.write_end, err.write_end,
                     setup.env, setup.launcher, "", setup.passed_fds);
    close(null);
    close_fd(in.read_end);
    in_fd_ = in.write_end;
    if (!piped_stdin) {
        close_fd(in_fd_);
    }
    close_fd(out.write_end);
    close_fd(err.write_end);
    out_fd_ = out.read_end;
    err_fd_ = err.read_end;
}

BackgroundCli::~BackgroundCli() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
}

bool BackgroundCli::feed(const std::string& data) {
    signal(SIGPIPE, SIG_IGN);
    return in_fd_ >= 0 && write_all_to(in_fd_, data);
}

void BackgroundCli::close_stdin() {
    close_fd(in_fd_);
}

bool BackgroundCli::wait_for_err(const std::string& fragment) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (err_.find(fragment) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline || !pump(100)) {
            return err_.find(fragment) != std::string::npos;
        }
    }
    return true;
}

int BackgroundCli::wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (pump(100) && std::chrono::steady_clock::now() < deadline) {
    }
    const int status = wait_status(pid_, deadline);
    pid_ = -1;
    return status;
}

bool BackgroundCli::pump(int timeout_ms) {
    if (out_fd_ < 0 && err_fd_ < 0) {
        return false;
    }
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0) {
        return errno == EINTR;
    }
    if (fds[0].revents != 0) {
        drain(out_fd_, out_);
    }
    if (fds[1].revents != 0) {
        drain(err_fd_, err_);
    }
    return true;
}

std::string BackgroundCli::wait_for_line(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    for (;;) {
        size_t end;
        while ((end = out_.find('\n', scanned_)) != std::string::npos) {
            const std::string line = out_.substr(scanned_, end - scanned_);
            scanned_ = end + 1;
            if (line.compare(0, prefix.size(), prefix) == 0) {
                return line;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline || !pump(100)) {
            return "";
        }
    }
}

int BackgroundCli::stop(int sig) {
    if (pid_ <= 0) {
        return -1;
    }
    kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (pump(100) && std::chrono::steady_clock::now() < deadline) {
    }
    const int status = wait_status(pid_, deadline);
    pid_ = -1;
    return status;
}

}  // namespace zorvan_cli_test
