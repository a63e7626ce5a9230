#include "fd_passing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/retry.h"
#include "os/unique_fd.h"

namespace Zorvan {
namespace platform {
namespace {

// Control buffer for one descriptor: CMSG_SPACE(sizeof(int)) bytes, aligned for a header.
union ControlBuffer {
    char bytes[CMSG_SPACE(sizeof(int))];
    cmsghdr align;
};

// The one-byte message of both sides: no address, the payload byte, the control buffer.
struct DescriptorMessage {
    char payload = 0;
    iovec iov{};
    msghdr msg;
    ControlBuffer control;  // last: it holds a header with a flexible array member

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

}  // namespace

int SendFd(int sock, int fd) {
    // The control length declared is one header and one descriptor, unaligned.
    DescriptorMessage message(CMSG_LEN(sizeof(int)));
    msghdr& msg = message.msg;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    return send_one_byte(sock, msg);
}

int SendRefusal(int sock) {
    DescriptorMessage message(0);
    message.payload = kRefusalByte;
    message.msg.msg_control = nullptr;
    return send_one_byte(sock, message.msg);
}

int ReceiveFd(int sock, int* fd) {
    DescriptorMessage message(sizeof(ControlBuffer::bytes));
    msghdr& msg = message.msg;

    const ssize_t got = retry_on_eintr([&] { return recvmsg(sock, &msg, MSG_CMSG_CLOEXEC); });
    if (got < 0) {
        return -1;
    }
    if (got == 0) {
        errno = EIO;
        return -1;
    }

    // Keep the first descriptor of the first SCM_RIGHTS record; close every other one.
    UniqueFd received;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS ||
            cmsg->cmsg_len < CMSG_LEN(0)) {
            continue;
        }
        const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(cmsg);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, data + i * sizeof(int), sizeof(int));
            if (!received) {
                received.reset(passed);
            } else {
                UniqueFd extra(passed);  // closed at once
            }
        }
    }
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
        received.reset();
    }
    if (!received) {
        const bool refused = message.payload == kRefusalByte && msg.msg_controllen == 0 &&
                             (msg.msg_flags & MSG_CTRUNC) == 0;
        errno = refused ? EACCES : EBADMSG;
        return -1;
    }
    *fd = received.release();
    return 0;
}

}  // namespace platform
}  // namespace Zorvan
