/*
 * Implements the CPU pinning and forked peer declared in the header. Pinned saves the thread's
 * affinity mask before pinning, and restores it only when the pin took. Peer makes a close-on-exec
 * socket pair and forks; each side keeps one end, and the child pins itself to kPeerCpu and arms
 * an alarm. finish reaps the child, killing it first on failure, and the byte helpers retry any
 * call cut short by EINTR.
 */
#include "bench_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zorvan_bench {

Pinned::Pinned(int cpu) {
    saved_ok_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
    // Pinning is tried only after the old mask was saved, so the destructor never restores a mask
    // it did not read.
    pinned_ = saved_ok_ && pin_to_cpu(cpu);
}

Pinned::~Pinned() {
    if (pinned_) {
        sched_setaffinity(0, sizeof(saved_), &saved_);
    }
}

bool pin_to_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

Peer::~Peer() {
    if (pid_ > 0) {
        finish(true);
    }
    if (control_ >= 0) {
        close(control_);
    }
}

bool Peer::fork_peer() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) {
        close(ends[0]);
        control_ = ends[1];
        // A pid_ of 0 marks the child side, which start tests to decide whether to run the body.
        pid_ = 0;
        // A peer whose benchmark has gone does not linger.
        alarm(600);
        pin_to_cpu(kPeerCpu);
        return true;
    }
    close(ends[1]);
    control_ = ends[0];
    pid_ = pid;
    return true;
}

void Peer::run_and_exit(int status) {
    _exit(status);
}

bool Peer::finish(bool failed) {
    if (pid_ <= 0) {
        return false;
    }
    if (failed) {
        kill(pid_, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return !failed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool send_byte(int fd, char byte) {
    ssize_t n;
    while ((n = send(fd, &byte, 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

bool expect_byte(int fd, char byte, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (ready != 1) {
        return false;
    }
    char got = 0;
    ssize_t n;
    while ((n = recv(fd, &got, 1, 0)) < 0 && errno == EINTR) {
    }
    return n == 1 && got == byte;
}

}  // namespace zorvan_bench
