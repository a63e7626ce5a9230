#include "peer_release.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "os/background_close.h"
#include "os/errno_saver.h"
#include "os/retry.h"

namespace Zorvan {
namespace platform {
namespace {

// AF_UNIX sockets inside AF_UNIX sockets are drained this deep; deeper ones (the kernel allows
// few levels) go to the background closer.
constexpr int kMaxNesting = 4;
// Messages or waiting connections taken from one socket at most. Once shut for reading a
// socket's queue cannot grow, so this only bounds a queue that is long already.
constexpr int kMaxQueued = 4096;
// The most descriptors one message can carry (the kernel's SCM_MAX_FD). A receiver makes room
// for all of them: those that do not fit would be released by the kernel on this thread.
constexpr size_t kMaxPassed = 253;

// File systems whose files are released at once, whoever closes them last. Spelt out here:
// the C library's headers may lack some.
constexpr unsigned long kPromptFileSystems[] = {
    0x01021994,  // tmpfs (memfds)
    0x958458f6,  // hugetlbfs
    0x858458f6,  // ramfs
    0x09041934,  // anonymous inodes (eventfd, epoll, timerfd, signalfd, pidfd, io_uring)
    0x50495045,  // pipefs
    0x534f434b,  // sockfs
    0x9fa0,      // procfs
    0x62656572,  // sysfs
    0x6e736673,  // nsfs
    0x50494446,  // pidfs
    0x5345434d,  // secretmem
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
};

enum class Release { kNow, kAbortive, kDrain, kBackground };

bool prompt_file_system(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) < 0) {
        return false;
    }
    for (const unsigned long magic : kPromptFileSystems) {
        if (static_cast<unsigned long>(fs.f_type) == magic) {
            return true;
        }
    }
    return false;
}

Release how_to_release(int fd) {
    struct stat st;
    if (fstat(fd, &st) < 0) {
        return Release::kNow;  // nothing to wait on: not even a descriptor
    }
    if (S_ISSOCK(st.st_mode)) {
        int domain = AF_UNSPEC;
        socklen_t len = sizeof(domain);
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) < 0) {
            return Release::kBackground;
        }
        return domain == AF_UNIX ? Release::kDrain : Release::kAbortive;
    }
    if (S_ISFIFO(st.st_mode)) {
        return Release::kNow;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return Release::kBackground;  // a driver's release may wait on the device
    }
    return prompt_file_system(fd) ? Release::kNow : Release::kBackground;
}

void release_at(int fd, int depth);

enum class Queue { kEmpty, kEnded, kMore };

// Takes up to `most` messages queued on the AF_UNIX socket `sock`, without waiting, and lets
// go of every descriptor they carry: kEmpty once nothing is left, kEnded at the end of a
// stream (or on an error), kMore when `most` were taken and more may wait.
Queue take_messages(int sock, bool stream, int depth, int most) {
    union {
        char bytes[CMSG_SPACE(kMaxPassed * sizeof(int))];
        cmsghdr align;
    } control;
    char data[4096];
    for (int taken = 0; taken < most; ++taken) {
        iovec iov{data, sizeof(data)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.bytes;
        msg.msg_controllen = sizeof(control.bytes);
        const ssize_t got = retry_on_eintr(
            [&] { return recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
        if (got < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? Queue::kEmpty : Queue::kEnded;
        }
        if (got == 0 && stream) {
            return Queue::kEnded;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
                c->cmsg_len < CMSG_LEN(0)) {
                continue;
            }
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                release_at(passed, depth + 1);
            }
        }
    }
    return Queue::kMore;
}

// Takes the messages queued on the AF_UNIX socket `sock` and lets go of every descriptor they
// carry. False when the queue could not be emptied within kMaxQueued messages.
bool drain_messages(int sock, bool stream, int depth) {
    return take_messages(sock, stream, depth, kMaxQueued) != Queue::kMore;
}

// Takes the connections waiting on the listening AF_UNIX socket `sock` and lets go of each.
// False when they could not all be taken within kMaxQueued.
bool drain_connections(int sock, int depth) {
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        return false;
    }
    for (int taken = 0; taken < kMaxQueued; ++taken) {
        const int conn =
            retry_on_eintr([&] { return accept4(sock, nullptr, nullptr, SOCK_CLOEXEC); });
        if (conn < 0) {
            if (errno == ECONNABORTED) {
                continue;  // that one was gone already; others may wait behind it
            }
            return true;
        }
        release_at(conn, depth + 1);
    }
    return false;
}

// Empties the AF_UNIX socket `sock` of what its peers queued. False when some may be left.
bool drain_unix(int sock, int depth) {
    // Listening or not, a socket shut for reading takes nothing more: sends to it fail with
    // EPIPE, connections to it with ECONNREFUSED.
    shutdown(sock, SHUT_RD);
    int listening = 0;
    int type = 0;
    socklen_t len = sizeof(listening);
    socklen_t type_len = sizeof(type);
    if (getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) < 0 ||
        getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &type_len) < 0) {
        return false;
    }
    return listening != 0 ? drain_connections(sock, depth)
                          : drain_messages(sock, type == SOCK_STREAM, depth);
}

void release_at(int fd, int depth) {
    if (fd < 0) {
        return;
    }
    switch (how_to_release(fd)) {
        case Release::kNow:
            break;
        case Release::kAbortive: {
            const linger abort_on_close{1, 0};
            if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close)) <
                0) {
                close_in_background(fd);
                return;
            }
            break;
        }
        case Release::kDrain:
            if (depth >= kMaxNesting || !drain_unix(fd, depth)) {
                close_in_background(fd);
                return;
            }
            break;
        case Release::kBackground:
            close_in_background(fd);
            return;
    }
    close(fd);
}

}  // namespace

void release_peer_fd(int fd) {
    ErrnoSaver keep;
    release_at(fd, 0);
}

bool take_queued(int sock, int most) {
    ErrnoSaver keep;
    return take_messages(sock, true, 0, most) != Queue::kEnded;
}

void close_connection(UniqueFd sock) {
    if (!sock) {
        return;
    }
    ErrnoSaver keep;
    shutdown(sock.get(), SHUT_RD);
    if (!drain_messages(sock.get(), true, 0)) {
        close_in_background(sock.release());
    }
}

}  // namespace platform
}  // namespace Zorvan
