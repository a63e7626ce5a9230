// What the channel fuzzers share: reading the input, failing loudly, the process's descriptors
// before and after an input, where a memory file is mapped in this process, the library's log
// lines counted instead of printed, and what a hostile peer does to the connection between
// the two sides.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "os/background_close.h"
#include "os/retry.h"
#include "zorvan/log.h"

namespace zorvan_fuzz {

// The input read front to back; missing bytes read as 0.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(byte()) << (8 * i);
        }
        return v;
    }
    uint64_t u64() {
        const uint64_t low = u32();
        return low | static_cast<uint64_t>(u32()) << 32;
    }
    template <typename E>
    E pick() {
        return static_cast<E>(byte() % static_cast<unsigned>(E::kCount));
    }
    bool done() const { return pos_ >= size_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

[[noreturn]] inline void fail(const char* fuzzer, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", fuzzer, what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline std::set<int> open_fds() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        fail("fuzz_support", "cannot list /proc/self/fd");
    }
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            const int fd = std::atoi(entry->d_name);
            if (fd != own) {
                fds.insert(fd);
            }
        }
    }
    closedir(dir);
    return fds;
}

inline std::string describe_fd(int fd) {
    char link[64];
    char target[512] = {0};
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    if (readlink(link, target, sizeof(target) - 1) < 0) {
        return "?";
    }
    return target;
}

// Returns once the library's background closer has closed everything handed to it so far: it
// closes in order, so a pipe end handed over now reads end of file after the earlier ones.
inline void drain_background_closer() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) {
        fail("fuzz_support", "pipe2 failed");
    }
    Zorvan::platform::close_in_background(ends[1]);
    char c;
    const ssize_t n = Zorvan::platform::retry_on_eintr([&] { return read(ends[0], &c, 1); });
    if (n != 0) {
        fail("fuzz_support", "the background closer did not close its marker");
    }
    close(ends[0]);
}

// The descriptors open before an input, compared with those open after it.
class FdCheck {
  public:
    explicit FdCheck(const char* fuzzer) : fuzzer_(fuzzer) {
        drain_background_closer();
        before_ = open_fds();
    }
    void verify() const {
        drain_background_closer();
        const std::set<int> after = open_fds();
        for (int fd : after) {
            if (before_.count(fd) == 0) {
                fail(fuzzer_,
                     "descriptor " + std::to_string(fd) + " (" + describe_fd(fd) + ") left open");
            }
        }
        for (int fd : before_) {
            if (after.count(fd) == 0) {
                fail(fuzzer_, "descriptor " + std::to_string(fd) + " was closed by someone else");
            }
        }
    }

  private:
    const char* fuzzer_;
    std::set<int> before_;
};

// A range of this process's address space.
struct Range {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    bool writable = false;
};

// Every mapping of the file whose inode is `ino` (on device `dev`), from /proc/self/maps.
inline std::vector<Range> mappings_of(dev_t dev, ino_t ino) {
    std::vector<Range> found;
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        fail("fuzz_support", "cannot open /proc/self/maps");
    }
    char line[512];
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
        uintptr_t begin = 0;
        uintptr_t end = 0;
        char perms[8] = {0};
        unsigned long long offset = 0;
        unsigned dev_major = 0;
        unsigned dev_minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %llx %x:%x %llu", &begin, &end, perms,
                        &offset, &dev_major, &dev_minor, &inode) != 7) {
            continue;
        }
        if (inode == static_cast<unsigned long long>(ino) && dev_major == major(dev) &&
            dev_minor == minor(dev) && offset == 0) {
            found.push_back(Range{begin, end, perms[1] == 'w'});
        }
    }
    std::fclose(maps);
    return found;
}

// ZORVAN_FUZZ_VERBOSE=1 prints the library's lines and what the fuzzers trace on stderr.
inline bool verbose() {
    static const bool on = [] {
        const char* v = std::getenv("ZORVAN_FUZZ_VERBOSE");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return on;
}

template <typename... Args>
void trace(const char* fmt, Args... args) {
    if (verbose()) {
        std::fprintf(stderr, fmt, args...);
    }
}

// The library's lines, counted by level rather than printed.
struct LogCount {
    unsigned errors = 0;
    unsigned others = 0;
};

inline LogCount& log_count() {
    static LogCount count;
    return count;
}

inline void count_line(Zorvan::ZorvanLogLevel level, const char*, const char* line, void*) {
    if (level >= Zorvan::Error) {
        ++log_count().errors;
    } else {
        ++log_count().others;
    }
    if (verbose()) {
        std::fputs(line, stderr);
    }
}

// Whether `fd` has something to read now.
inline bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return Zorvan::platform::retry_on_eintr([&] { return poll(&p, 1, 0); }) == 1 &&
           (p.revents & POLLIN) != 0;
}

// Sends bytes on the connection `sock` until the peer's queue is full (or `most` bytes went),
// without waiting: the peer stays readable for as long as it does not take them all.
inline void flood(int sock, size_t most = size_t{1} << 20) {
    static const char chunk[4096] = {};
    for (size_t sent = 0; sent < most;) {
        const ssize_t n = Zorvan::platform::retry_on_eintr(
            [&] { return send(sock, chunk, sizeof(chunk), MSG_DONTWAIT | MSG_NOSIGNAL); });
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

// Sends one byte on `sock` with descriptors the peer never asked for: both ends of a pipe and
// one end of a socket pair with a byte queued on it. Ours are closed again: whatever the peer
// keeps shows as a descriptor left open.
inline void pass_descriptors(int sock) {
    int pipe_fds[2] = {-1, -1};
    int pair[2] = {-1, -1};
    if (pipe2(pipe_fds, O_CLOEXEC) < 0) {
        return;
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        (void)send(pair[0], "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    const int passed[3] = {pipe_fds[0], pipe_fds[1], pair[1]};
    const size_t count = pair[1] >= 0 ? 3 : 2;
    union {
        char bytes[CMSG_SPACE(3 * sizeof(int))];
        cmsghdr align;
    } control{};
    char byte = 'w';
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), passed, count * sizeof(int));
    (void)Zorvan::platform::retry_on_eintr(
        [&] { return sendmsg(sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
    for (const int fd : {pipe_fds[0], pipe_fds[1], pair[0], pair[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

}  // namespace zorvan_fuzz
