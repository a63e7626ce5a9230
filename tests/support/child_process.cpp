/*
 * Starts test programs with posix_spawn and reaps them and forked children. spawn builds the
 * argument and environment arrays and the file actions for the new program. wait_child polls
 * waitpid up to a limit and kills a child that hangs. Program joins the two, sending stdout and
 * stderr to one memory file that wait reads once the child is reaped. ChildEnd holds the outcome
 * that describe turns into text.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_support.h"

extern char** environ;

namespace zorvan_test {

std::string ChildEnd::describe() const {
    // A hung child is also ended by SIGKILL, so this check comes before the signal check to name
    // the real cause.
    if (hung) {
        return "still running at the limit: killed";
    }
    if (!finished) {
        return "not waited for";
    }
    if (signal != 0) {
        return std::string("killed by signal ") + strsignal(signal);
    }
    return "exit status " + std::to_string(exit_code);
}

ChildEnd wait_child(pid_t pid, std::chrono::milliseconds limit) {
    ChildEnd end;
    if (pid <= 0) {
        return end;
    }
    int status = 0;
    bool failed = false;
    const bool ended = wait_until(
        [&] {
            const pid_t got = waitpid(pid, &status, WNOHANG);
            // EINTR only retries; any other waitpid error ends the wait early and returns the
            // empty ChildEnd.
            failed = got < 0 && errno != EINTR;
            return got == pid || failed;
        },
        Polling{limit});
    if (failed) {
        return end;
    }
    if (!ended) {
        end.hung = true;
        kill(pid, SIGKILL);
        // This reap blocks after SIGKILL, and its status names SIGKILL, so signal is set as well
        // as hung.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        end.finished = true;
    }
    end.status = status;
    if (WIFEXITED(status)) {
        end.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    return end;
}

pid_t spawn(const std::vector<std::string>& argv, const SpawnSetup& setup) {
    if (argv.empty()) {
        ADD_FAILURE() << "spawn: no program";
        return -1;
    }
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& word : words) {
        args.push_back(word.data());
    }
    args.push_back(nullptr);
    std::vector<std::string> env_words = setup.env;
    std::vector<char*> envp;
    for (std::string& entry : env_words) {
        envp.push_back(entry.data());
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        envp.push_back(*entry);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int targets[3] = {setup.stdin_fd, setup.stdout_fd, setup.stderr_fd};
    // The index is the target descriptor: 0 stdin, 1 stdout, 2 stderr.
    for (int target = 0; target < 3; ++target) {
        if (targets[target] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, targets[target], target);
        }
    }
    if (setup.only_standard_fds) {
        for (int fd : open_fds()) {
            if (fd > 2 && !is_cloexec(fd)) {
                posix_spawn_file_actions_addclose(&actions, fd);
            }
        }
    }
    // File actions run in the order added, so these dup2 calls come after the closes, and dup2
    // leaves `to` without close-on-exec.
    for (const auto& [from, to] : setup.passed_fds) {
        posix_spawn_file_actions_adddup2(&actions, from, to);
    }
    pid_t pid = -1;
    // args[0] is taken as a path, not searched for in PATH; posix_spawn returns its error number
    // rather than setting errno.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
        return -1;
    }
    return pid;
}

Program::Program(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
    : limit_(limit) {
    output_fd_ = memfd_create("zorvan-test-program-output", MFD_CLOEXEC);
    if (output_fd_ < 0) {
        ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
        return;
    }
    SpawnSetup setup;
    // Both streams share one file, so output keeps the order of the writes; if memfd_create
    // failed, pid_ stays -1 and started() is false.
    setup.stdout_fd = output_fd_;
    setup.stderr_fd = output_fd_;
    pid_ = spawn(argv, setup);
}

Program::~Program() {
    if (pid_ > 0) {
        wait();
    }
    if (output_fd_ >= 0) {
        close(output_fd_);
    }
}

ProgramRun Program::wait() {
    ProgramRun run;
    if (pid_ <= 0) {
        return run;
    }
    static_cast<ChildEnd&>(run) = wait_child(pid_, limit_);
    // With pid_ at -1, later calls and the destructor find no program to wait for.
    pid_ = -1;
    run.output = read_from_start(output_fd_);
    return run;
}

}  // namespace zorvan_test
