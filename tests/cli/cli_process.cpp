#include "cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

extern char** environ;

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

// Starts the tool with its stdin, stdout and stderr on the given descriptors; through
// `launcher` (a program and its arguments, which then runs the tool) when it is not empty,
// and from `tool` instead of the build's when that is not empty.
pid_t spawn_cli(const std::vector<std::string>& args, int in, int out, int err,
                const std::vector<std::string>& env,
                const std::vector<std::string>& launcher = {}, const std::string& tool = "") {
    std::vector<std::string> words = launcher;
    words.push_back(tool.empty() ? cli_path() : tool);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_words = env;
    std::vector<char*> envp;
    for (std::string& e : env_words) {
        envp.push_back(e.data());
    }
    for (char** e = environ; *e != nullptr; ++e) {
        envp.push_back(*e);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // The tool starts with stdin, stdout and stderr only, whatever the test runner left open.
    for (int fd : zorvan_test::open_fds()) {
        if (fd > 2 && !zorvan_test::is_cloexec(fd)) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
        return -1;
    }
    return pid;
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

int wait_status(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            ADD_FAILURE() << "zorvan-shm (pid " << pid << ") did not end; killed";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

CliResult run_launched(const std::vector<std::string>& launcher,
                       const std::vector<std::string>& args, const std::string& input,
                       const std::vector<std::string>& env, const std::string& tool = "") {
    // A tool that refuses its input stops reading it: that must fail a write, not end the test.
    signal(SIGPIPE, SIG_IGN);
    CliResult result;
    Pipe in;
    Pipe out;
    Pipe err;
    const pid_t pid =
        spawn_cli(args, in.read_end, out.write_end, err.write_end, env, launcher, tool);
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
    if (input.empty()) {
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

// A copy of the tool and of the library in a directory of its own under /tmp, open to every
// user: the build tree may sit where another user cannot enter (a 0700 home, a `mktemp -d`
// folder), and the loader would not find the library there. Made on first use, removed when
// the test program ends.
class StagedTool {
  public:
    StagedTool() {
        char templ[] = "/tmp/zorvan-cli-other-user-XXXXXX";
        if (mkdtemp(templ) == nullptr) {
            problem_ = std::string("mkdtemp(/tmp/...): ") + std::strerror(errno);
            return;
        }
        dir_ = templ;
        namespace fs = std::filesystem;
        const auto everyone = fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec;
        std::error_code error;
        fs::permissions(dir_, everyone, error);
        const std::string library = dir_ + "/" + ZORVAN_IPC_SONAME;
        if (!error) {
            fs::copy_file(cli_path(), dir_ + "/zorvan-shm", error);
        }
        if (!error) {
            fs::copy_file(ZORVAN_IPC_LIBRARY, library, error);
        }
        if (!error) {
            fs::permissions(dir_ + "/zorvan-shm", everyone, error);
        }
        if (!error) {
            fs::permissions(library, everyone, error);
        }
        if (error) {
            problem_ = "copying the tool and " + std::string(ZORVAN_IPC_SONAME) + " to " + dir_ +
                       ": " + error.message();
        }
    }
    ~StagedTool() {
        std::error_code ignored;
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    StagedTool(const StagedTool&) = delete;
    StagedTool& operator=(const StagedTool&) = delete;

    const std::string& problem() const { return problem_; }
    std::string tool() const { return dir_ + "/zorvan-shm"; }
    // The staged library comes first; the tool's own run path points into the build tree.
    std::string loader_path() const { return "LD_LIBRARY_PATH=" + dir_; }

  private:
    std::string dir_;
    std::string problem_;
};

const StagedTool& staged_tool() {
    static const StagedTool staged;
    return staged;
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
    return run_launched({}, args, input, env);
}

bool can_run_as_another_user() {
    return geteuid() == 0 && access(kSetpriv, X_OK) == 0;
}

std::string why_another_user_cannot_run_the_tool() {
    return staged_tool().problem();
}

CliResult run_cli_as(uid_t uid, gid_t gid, const std::vector<std::string>& args,
                     const std::string& input) {
    const StagedTool& staged = staged_tool();
    if (!staged.problem().empty()) {
        ADD_FAILURE() << staged.problem();
        return CliResult{};
    }
    return run_launched({kSetpriv, "--reuid=" + std::to_string(uid),
                         "--regid=" + std::to_string(gid), "--clear-groups"},
                        args, input, {staged.loader_path()}, staged.tool());
}

BackgroundCli::BackgroundCli(const std::vector<std::string>& args) {
    Pipe out;
    Pipe err;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = spawn_cli(args, null, out.write_end, err.write_end, {});
    close(null);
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
    close_fd(out_fd_);
    close_fd(err_fd_);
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
