#include "fd_passing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "os/peer_release.h"
#include "os/retry.h"
#include "os/unique_fd.h"

namespace Zorvan {
namespace platform {
namespace {

// The most descriptors one message can carry (the kernel's SCM_MAX_FD).
constexpr size_t kMaxPassed = 253;

// Control buffer for `count` descriptors: CMSG_SPACE bytes, aligned for a header.
template <size_t count>
union ControlBuffer {
    char bytes[CMSG_SPACE(count * sizeof(int))];
    cmsghdr align;
};

// The one-byte message of both sides: no address, the payload byte, the control buffer. A
// receiver makes room for all the descriptors a message can carry: those that do not fit are
// released by the kernel on the receiving thread, which a lingering socket among them holds.
template <size_t count>
struct DescriptorMessage {
    char payload = 0;
    iovec iov{};
    msghdr msg;
    ControlBuffer<count> control;  // last: it holds a header with a flexible array member

    explicit DescriptorMessage(size_t control_len) {
        std::memset(&control, 0, sizeof(control));
        std::memset(&msg, 0, sizeof(msg));
        iov.iov_base = &payload;
        iov.iov_len = 1;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.bytes;
        msg.msg_controllen = control_len;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// Sends the one-byte `msg`, retried when a signal interrupts it. 0, or -1 with errno (EIO
// when nothing went out).
int send_one_byte(int sock, const msghdr& msg) {
    const ssize_t sent = retry_on_eintr([&] { return sendmsg(sock, &msg, MSG_NOSIGNAL); });
    if (sent < 0) {
        return -1;
    }
    if (sent != 1) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// Takes the descriptors `msg` carries: the first `count` (of the SCM_RIGHTS records, in order)
// go to kept[0..count), every other one is let go of through release_peer_fd(), since the peer
// chose them and a plain close of one could wait on whatever its release waits on. How many
// were kept.
size_t keep_first_descriptors(msghdr& msg, UniqueFd* kept, size_t count) {
    size_t taken = 0;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS ||
            cmsg->cmsg_len < CMSG_LEN(0)) {
            continue;
        }
        const size_t in_record = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(cmsg);
        for (size_t i = 0; i < in_record; ++i) {
            int passed;
            std::memcpy(&passed, data + i * sizeof(int), sizeof(int));
            if (taken < count) {
                kept[taken++].reset(passed);
            } else {
                release_peer_fd(passed);
            }
        }
    }
    return taken;
}

// Why the kernel cut a message's control data: EMFILE or ENFILE when this process has no
// descriptor left (the kernel drops what it cannot install and says only MSG_CTRUNC), else
// EBADMSG. Found by asking for one more descriptor.
int cut_reason(int sock) {
    const UniqueFd probe(fcntl(sock, F_DUPFD_CLOEXEC, 0));
    if (!probe) {
        return errno == EMFILE || errno == ENFILE ? errno : EBADMSG;
    }
    return EBADMSG;
}

}  // namespace

int SendFd(int sock, int fd) {
    // The control length declared is one header and one descriptor, unaligned.
    DescriptorMessage<1> message(CMSG_LEN(sizeof(int)));
    msghdr& msg = message.msg;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    return send_one_byte(sock, msg);
}

int SendRefusal(int sock) {
    DescriptorMessage<1> message(0);
    message.payload = kRefusalByte;
    message.msg.msg_control = nullptr;
    return send_one_byte(sock, message.msg);
}

int SendFds(int sock, char payload, const int* fds, size_t count) {
    if (count > kMaxPassed) {
        errno = EINVAL;
        return -1;
    }
    DescriptorMessage<kMaxPassed> message(CMSG_LEN(count * sizeof(int)));
    message.payload = payload;
    msghdr& msg = message.msg;
    if (count == 0) {
        msg.msg_control = nullptr;
        msg.msg_controllen = 0;
        return send_one_byte(sock, msg);
    }
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_len = CMSG_LEN(count * sizeof(int));
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(cmsg), fds, count * sizeof(int));
    return send_one_byte(sock, msg);
}

// Receives one message into `kept` (room for `count`); its payload byte into *payload. 0, or
// -1 with errno (EBADMSG when fewer than `count` came; what came is then let go of).
int receive_descriptors(int sock, char* payload, UniqueFd* kept, size_t count) {
    DescriptorMessage<kMaxPassed> message(sizeof(ControlBuffer<kMaxPassed>::bytes));
    msghdr& msg = message.msg;

    const ssize_t got = retry_on_eintr([&] { return recvmsg(sock, &msg, MSG_CMSG_CLOEXEC); });
    if (got < 0) {
        return -1;
    }
    if (got == 0) {
        errno = EIO;
        return -1;
    }
    // Cut control data: either no descriptor was left for what was passed, or a record that is
    // not ours took the room. Asked before anything received is let go of.
    const int cut_errno = (msg.msg_flags & MSG_CTRUNC) != 0 ? cut_reason(sock) : 0;
    const size_t taken = keep_first_descriptors(msg, kept, count);
    *payload = message.payload;
    if (cut_errno != 0 || taken < count) {
        for (size_t i = 0; i < taken; ++i) {
            release_peer_fd(kept[i].release());
        }
        if (cut_errno != 0) {
            errno = cut_errno;
        } else {
            const bool refused =
                taken == 0 && message.payload == kRefusalByte && msg.msg_controllen == 0;
            errno = refused ? EACCES : EBADMSG;
        }
        return -1;
    }
    return 0;
}

int ReceiveFds(int sock, char* payload, int* fds, size_t count) {
    if (count == 0 || count > kMaxPassed) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd kept[kMaxPassed];
    if (receive_descriptors(sock, payload, kept, count) < 0) {
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        fds[i] = kept[i].release();
    }
    return 0;
}

int ReceiveFd(int sock, int* fd) {
    char payload = 0;
    UniqueFd kept;
    if (receive_descriptors(sock, &payload, &kept, 1) < 0) {
        return -1;
    }
    *fd = kept.release();
    return 0;
}

}  // namespace platform
}  // namespace Zorvan
