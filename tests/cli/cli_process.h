// Running zorvan-shm as a child process: to completion with given stdin, or in the
// background (serve) with its output collected until it ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace zorvan_cli_test {

// Where the build put the tool.
std::string cli_path();

struct CliResult {
    int status = -1;  // the raw wait status; -1 when the process could not be run
    std::string out;
    std::string err;

    bool exited_with(int code) const;
};

// Runs the tool with `args` and `input` on its stdin. `env` entries ("NAME=value") are added
// to the environment. A process still running after a generous limit is killed and reported.
CliResult run_cli(const std::vector<std::string>& args, const std::string& input = "",
                  const std::vector<std::string>& env = {});

// Runs the tool like run_cli(), its stdin on `stdin_fd` (shared with the caller: the file
// offset the tool leaves there shows how much it read) and, when `stdout_fd` >= 0, its stdout
// on that descriptor.
CliResult run_cli_reading(const std::vector<std::string>& args, int stdin_fd, int stdout_fd = -1);

// Runs the tool like run_cli(), with stderr on a pseudo-terminal (`err` is what it showed)
// and stdin on `stdin_fd`.
CliResult run_cli_on_terminal(const std::vector<std::string>& args, int stdin_fd);

// True when this process may run the tool as another user: it runs as root and setpriv(1) is
// installed.
bool can_run_as_another_user();

// Runs the tool like run_cli(), as user `uid` and group `gid` with no supplementary groups.
// Only when can_run_as_another_user(). The tool runs from a copy (with its library) in a
// directory every user may enter, wherever the build tree is.
CliResult run_cli_as(uid_t uid, gid_t gid, const std::vector<std::string>& args,
                     const std::string& input = "");

// Why user `uid` cannot run that copy (to skip with), or "" when it can.
std::string staging_problem(uid_t uid, gid_t gid);

// Puts a socket file at `path` that nobody listens on (a stale socket file); a failure is a
// fatal failure of the calling test.
void make_stale_socket(const std::string& path);

// Waits (bounded) until process `pid` holds the control block that the publisher of the
// channel named `channel` made for a subscriber: from then on it receives every message
// published. False when it does not within the generous limit.
bool wait_until_subscribed(pid_t pid, const std::string& channel);

// How a tool in the background is started besides its arguments.
struct BackgroundSetup {
    bool piped_stdin = false;
    std::vector<std::string> env;                 // "NAME=value" entries added
    std::vector<std::pair<int, int>> passed_fds;  // {ours, its}: descriptors handed on
    std::vector<std::string> launcher;            // a program (and arguments) that runs the tool
};

// The tool running in the background, its stdout and stderr collected.
class BackgroundCli {
  public:
    // With `piped_stdin`, stdin is a pipe that feed() writes and close_stdin() ends; else
    // /dev/null.
    explicit BackgroundCli(const std::vector<std::string>& args, bool piped_stdin = false);
    BackgroundCli(const std::vector<std::string>& args, const BackgroundSetup& setup);
    ~BackgroundCli();  // kills the process if it is still running
    BackgroundCli(const BackgroundCli&) = delete;
    BackgroundCli& operator=(const BackgroundCli&) = delete;

    pid_t pid() const { return pid_; }
    // Collects output until a stdout line starts with `prefix` and returns it; "" when the
    // process ended (or the generous limit passed) first.
    std::string wait_for_line(const std::string& prefix);
    // Waits until stderr holds `fragment`; false when the process ended (or the generous limit
    // passed) first.
    bool wait_for_err(const std::string& fragment);
    bool feed(const std::string& data);
    void close_stdin();
    // Waits for the process to end by itself; returns its wait status, -1 on timeout.
    int wait_exit();
    // Sends `sig` and waits for the process to end; returns its wait status, -1 on timeout.
    int stop(int sig);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    // Reads what is available; false once both pipes are closed.
    bool pump(int timeout_ms);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    size_t scanned_ = 0;
};

}  // namespace zorvan_cli_test
