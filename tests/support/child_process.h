// Starting the programs the tests run beside them, and collecting those and forked children:
// spawned with posix_spawn (never fork: the test process may have threads, a server's among
// them), waited for with a generous limit, killed when they hang, and reported with how they
// ended and, when captured, what they printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zorvan_test {

// Children end long before this; it only keeps one that hangs from stalling the run.
constexpr std::chrono::seconds kChildLimit{120};

// How a child process ended.
struct ChildEnd {
    bool finished = false;  // it ended by itself and was reaped
    bool hung = false;      // it was still running at the limit: killed
    int status = -1;        // the raw wait status; -1 when there is none
    int exit_code = -1;     // its exit status, or -1 when it did not exit
    int signal = 0;         // the signal that ended it, if any

    bool exited_with(int code) const { return finished && exit_code == code; }
    // "exit status 3", "killed by signal Segmentation fault", "still running after 60 s:
    // killed", ...
    std::string describe() const;
};

// Waits for child `pid` to end; one still running after `limit` is killed (SIGKILL) and reaped.
ChildEnd wait_child(pid_t pid, std::chrono::milliseconds limit = kChildLimit);

// What a spawned program is given besides its arguments.
struct SpawnSetup {
    // Descriptors that become its stdin, stdout and stderr; -1 leaves it this process's.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // "NAME=value" entries put ahead of this process's environment.
    std::vector<std::string> env;
    // Closes every other descriptor it would inherit (those not close-on-exec), so that it
    // starts with stdin, stdout and stderr only, whatever the test runner left open.
    bool only_standard_fds = false;
    // Descriptors handed on: `from` of this process becomes `to` in the program (then not
    // close-on-exec), after the closes above.
    std::vector<std::pair<int, int>> passed_fds;
};

// Starts the program `argv[0]` with the arguments after it. Its pid, or -1 (and a test
// failure) when it could not be started.
pid_t spawn(const std::vector<std::string>& argv, const SpawnSetup& setup = {});

// How a program ended and what it printed on stdout and stderr, in the order written.
struct ProgramRun : ChildEnd {
    std::string output;
};

// A program started with spawn(), its stdout and stderr going to a private memory file.
// Destruction collects it as wait() does when the test has not.
class Program {
  public:
    explicit Program(const std::vector<std::string>& argv,
                     std::chrono::milliseconds limit = kChildLimit);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits for the program to end (killing it once the limit has passed) and returns how it
    // ended, with its output. Once only: later calls find no program.
    ProgramRun wait();

  private:
    pid_t pid_ = -1;
    int output_fd_ = -1;
    std::chrono::milliseconds limit_;
};

}  // namespace zorvan_test
