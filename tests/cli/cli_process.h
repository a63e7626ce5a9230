// Running zorvan-shm as a child process: to completion with given stdin, or in the
// background (serve) with its output collected until it ends.
#pragma once

#include <sys/types.h>

#include <string>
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

// True when this process may run the tool as another user: it runs as root and setpriv(1) is
// installed.
bool can_run_as_another_user();

// Why the tool cannot be put where another user can run it, or "" when it can. The tool
// run_cli_as() starts is a copy, with the library, in a directory under /tmp that every user
// may enter, so that it works wherever the build tree is.
std::string why_another_user_cannot_run_the_tool();

// Runs the tool like run_cli(), as user `uid` and group `gid` with no supplementary groups.
// Only when can_run_as_another_user() and why_another_user_cannot_run_the_tool() is "".
CliResult run_cli_as(uid_t uid, gid_t gid, const std::vector<std::string>& args,
                     const std::string& input = "");

// The tool running in the background, its stdout and stderr collected.
class BackgroundCli {
  public:
    explicit BackgroundCli(const std::vector<std::string>& args);
    ~BackgroundCli();  // kills the process if it is still running
    BackgroundCli(const BackgroundCli&) = delete;
    BackgroundCli& operator=(const BackgroundCli&) = delete;

    pid_t pid() const { return pid_; }
    // Collects output until a stdout line starts with `prefix` and returns it; "" when the
    // process ended (or the generous limit passed) first.
    std::string wait_for_line(const std::string& prefix);
    // Sends `sig` and waits for the process to end; returns its wait status, -1 on timeout.
    int stop(int sig);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    // Reads what is available; false once both pipes are closed.
    bool pump(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    size_t scanned_ = 0;
};

}  // namespace zorvan_cli_test
