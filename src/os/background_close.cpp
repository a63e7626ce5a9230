#include "background_close.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace Zorvan {
namespace platform {
namespace {

// The closer of one process: the write end of a pipe whose read end a detached thread drains,
// closing each descriptor number it reads. The pipe's capacity bounds what waits: a full pipe
// refuses a number (EAGAIN) rather than block the caller. Kept as one word, the owning process's
// id beside the write end, so that no lock is held across fork(): a child sees another process's
// closer and starts its own (the parent's thread is not in the child, and the pipe it reads
// carries the parent's descriptor numbers).
std::atomic<uint64_t> closer_state{0};

uint64_t pack(pid_t pid, int write_end) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) |
           static_cast<uint32_t>(write_end);
}

std::atomic<size_t> abandoned{0};

void* drain(void* arg) {
    const int read_end = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (;;) {
        int fd;
        const ssize_t n = read(read_end, &fd, sizeof(fd));
        if (n == static_cast<ssize_t>(sizeof(fd))) {
            close(fd);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // end of file: the write end lost a race to start and was closed
        }
    }
    close(read_end);
    return nullptr;
}

// Starts a closer thread; the write end of its pipe, or -1 when none can be started.
int start_closer() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) {
        return -1;
    }
    // A pipe holds at least a page: kBackgroundCloseLimit numbers of 4 bytes fill one.
    fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kBackgroundCloseLimit * sizeof(int)));
    fcntl(ends[1], F_SETFL, O_NONBLOCK | O_WRONLY);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The thread takes none of the process's signals.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, drain,
                                  reinterpret_cast<void*>(static_cast<intptr_t>(ends[0])));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    return ends[1];
}

// The write end of this process's closer, started if need be; -1 when there is none.
int closer_pipe() {
    const pid_t self = getpid();
    uint64_t seen = closer_state.load(std::memory_order_acquire);
    if (static_cast<pid_t>(seen >> 32) == self) {
        return static_cast<int>(static_cast<uint32_t>(seen));
    }
    const int mine = start_closer();
    if (mine < 0) {
        return -1;  // tried again on the next call
    }
    while (static_cast<pid_t>(seen >> 32) != self) {
        if (closer_state.compare_exchange_weak(seen, pack(self, mine), std::memory_order_acq_rel)) {
            return mine;
        }
    }
    close(mine);  // another thread started this process's closer first; ours sees the end
    return static_cast<int>(static_cast<uint32_t>(seen));
}

}  // namespace

void close_in_background(int fd) {
    if (fd < 0) {
        return;
    }
    const int saved = errno;
    const int out = closer_pipe();
    ssize_t n = -1;
    if (out >= 0) {
        do {
            n = write(out, &fd, sizeof(fd));
        } while (n < 0 && errno == EINTR);
    }
    if (n != static_cast<ssize_t>(sizeof(fd))) {
        abandoned.fetch_add(1, std::memory_order_relaxed);  // kept open: never waited on
    }
    errno = saved;
}

size_t background_close_abandoned() {
    return abandoned.load(std::memory_order_relaxed);
}

void close_connection(UniqueFd sock) {
    if (!sock) {
        return;
    }
    const int saved = errno;
    int queued = 0;
    if (shutdown(sock.get(), SHUT_RD) == 0 && ioctl(sock.get(), FIONREAD, &queued) == 0 &&
        queued == 0) {
        sock.reset();
    } else {
        close_in_background(sock.release());
    }
    errno = saved;
}

}  // namespace platform
}  // namespace Zorvan
