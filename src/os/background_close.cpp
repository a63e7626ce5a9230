#include "background_close.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "os/errno_saver.h"
#include "os/retry.h"

namespace Zorvan {
namespace platform {
namespace {

// The closer of one process: the write end of a pipe whose read end a detached thread drains,
// closing each descriptor number it reads, and the count of numbers written and not yet
// closed. No lock is held across fork(): a child must never write to its parent's closer (the
// thread is not in the child, and the numbers it reads are the parent's descriptors).
struct CloserState {
    std::atomic<uint64_t> owner{0};  // the owning process's id and the pipe's write end
    std::atomic<size_t> pending{0};
};

uint64_t pack(pid_t pid, int write_end) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) |
           static_cast<uint32_t>(write_end);
}

// The state lives in a page of its own that the kernel clears in every child (MADV_WIPEONFORK,
// Linux 4.14 on), however the child was made: a child in a new PID namespace can have its
// parent's pid (both are 1 in theirs), so the pid alone cannot tell them apart. Where the page
// cannot be had, the state is static and the pid is what tells.
CloserState fallback_state;

CloserState* make_state() {
    void* page = mmap(nullptr, sizeof(CloserState) < 4096 ? 4096 : sizeof(CloserState),
                      PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return &fallback_state;
    }
#ifdef MADV_WIPEONFORK
    if (madvise(page, 4096, MADV_WIPEONFORK) == 0) {
        return new (page) CloserState;  // all zero bytes: the state of no closer
    }
#endif
    munmap(page, 4096);
    return &fallback_state;
}

CloserState& state() {
    static CloserState* const made = [] {
        ErrnoSaver keep;
        return make_state();
    }();
    return *made;
}

void* drain(void* arg) {
    const int read_end = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    CloserState& st = state();
    for (;;) {
        int fd;
        const ssize_t n = read(read_end, &fd, sizeof(fd));
        if (n == static_cast<ssize_t>(sizeof(fd))) {
            close(fd);
            st.pending.fetch_sub(1, std::memory_order_acq_rel);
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
    // A pipe holds at least a page, far more than kBackgroundCloseLimit numbers: a write of one
    // never waits.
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
int closer_pipe(CloserState& st) {
    const pid_t self = getpid();
    uint64_t seen = st.owner.load(std::memory_order_acquire);
    if (seen != 0 && static_cast<pid_t>(seen >> 32) == self) {
        return static_cast<int>(static_cast<uint32_t>(seen));
    }
    const int mine = start_closer();
    if (mine < 0) {
        return -1;  // tried again on the next call
    }
    while (seen == 0 || static_cast<pid_t>(seen >> 32) != self) {
        if (st.owner.compare_exchange_weak(seen, pack(self, mine), std::memory_order_acq_rel)) {
            // A parent's count means nothing here (the static fallback keeps it).
            st.pending.store(0, std::memory_order_relaxed);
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
    ErrnoSaver keep;
    CloserState& st = state();
    const int out = closer_pipe(st);
    if (out >= 0 && st.pending.fetch_add(1, std::memory_order_acq_rel) < kBackgroundCloseLimit) {
        const ssize_t n = retry_on_eintr([&] { return write(out, &fd, sizeof(fd)); });
        if (n == static_cast<ssize_t>(sizeof(fd))) {
            return;
        }
    }
    if (out >= 0) {
        st.pending.fetch_sub(1, std::memory_order_acq_rel);
    }
    close(fd);  // the closer is full or missing: waited for here rather than kept open
}

size_t background_close_pending() {
    return state().pending.load(std::memory_order_acquire);
}

}  // namespace platform
}  // namespace Zorvan
