/*
 * Lists every Unix-domain socket the kernel knows through a NETLINK_SOCK_DIAG socket.
 * list_unix_sockets opens that socket, send_request asks for a dump of all states with names and
 * file identities, and read_batch parses reply datagrams until NLMSG_DONE, handing each socket's
 * attributes to read_attributes. Entries are appended to the caller's vector, so those read before
 * a failure stay in it.
 */
#include "sock_diag.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/retry.h"
#include "owned_fd.h"

namespace zorvan_shm {
namespace {

// The kernel keeps a file system's device in its own encoding: 12 bits of major above 20
// bits of minor.
constexpr unsigned kKernelMinorBits = 20;
// The mask is 0xFFFFF, so a kernel device 0x00800003 splits into major 8 and minor 3.
constexpr std::uint32_t kKernelMinorMask = (1U << kKernelMinorBits) - 1;

int send_request(int sock) {
    struct {
        nlmsghdr header;
        unix_diag_req body;
    } request;
    std::memset(&request, 0, sizeof(request));
    // nlmsg_len covers the header and the request body together as one message.
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for the whole table rather than one socket.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = AF_UNIX;
    // Every bit set selects sockets in every state.
    request.body.udiag_states = ~0U;
    // The name gives the bound path; VFS gives the inode and device of the socket file.
    request.body.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_VFS;

    // A zeroed address (nl_pid 0) sends the request to the kernel.
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    const ssize_t sent = Zorvan::platform::retry_on_eintr([&] {
        return sendto(sock, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof(kernel));
    });
    return sent < 0 ? -1 : 0;
}

void read_attributes(const unix_diag_msg* msg, size_t len, UnixSocketInfo& info) {
    // The attributes follow the fixed unix_diag_msg, and attr_len is what remains of the message
    // after the header and that fixed part.
    size_t attr_len = len - NLMSG_LENGTH(sizeof(*msg));
    auto* attr = reinterpret_cast<const rtattr*>(msg + 1);
    for (; RTA_OK(attr, attr_len); attr = RTA_NEXT(attr, attr_len)) {
        const auto* data = static_cast<const char*>(RTA_DATA(attr));
        const size_t data_len = RTA_PAYLOAD(attr);
        if (attr->rta_type == UNIX_DIAG_NAME && data_len > 0) {
            // An abstract name starts with a zero byte; it is marked abstract and its name stays
            // empty.
            info.abstract = data[0] == '\0';
            if (!info.abstract) {
                // strnlen stops at the first zero or at the payload's end, so an unterminated name
                // is still bounded.
                info.name.assign(data, strnlen(data, data_len));
            }
        } else if (attr->rta_type == UNIX_DIAG_VFS && data_len >= sizeof(unix_diag_vfs)) {
            unix_diag_vfs vfs;
            // The attribute's data is copied out rather than read in place, so its alignment does
            // not matter.
            std::memcpy(&vfs, data, sizeof(vfs));
            info.has_file = true;
            info.file_ino = vfs.udiag_vfs_ino;
            info.file_dev_major = vfs.udiag_vfs_dev >> kKernelMinorBits;
            info.file_dev_minor = vfs.udiag_vfs_dev & kKernelMinorMask;
        }
    }
}

// Reads one batch of answers into `out`. 1 when more follow, 0 at the end, -1 with errno.
int read_batch(int sock, char* buf, size_t size, std::vector<UnixSocketInfo>& out) {
    const ssize_t got = Zorvan::platform::retry_on_eintr([&] { return recv(sock, buf, size, 0); });
    if (got < 0) {
        return -1;
    }
    size_t left = static_cast<size_t>(got);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
            return 0;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            // The kernel reports a negative errno; a short error message, or one with a
            // non-negative code, becomes EPROTO.
            errno = h->nlmsg_len >= NLMSG_LENGTH(sizeof(*error)) && error->error < 0 ? -error->error
                                                                                     : EPROTO;
            return -1;
        }
        // Other message types, and messages too short to hold a unix_diag_msg, are skipped.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
            continue;
        }
        const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
        UnixSocketInfo info;
        info.ino = msg->udiag_ino;
        info.type = msg->udiag_type;
        info.state = msg->udiag_state;
        read_attributes(msg, h->nlmsg_len, info);
        out.push_back(std::move(info));
    }
    // One datagram holds only part of the dump; more follow until NLMSG_DONE, and an empty read
    // also ends it.
    return got == 0 ? 0 : 1;
}

}  // namespace

bool UnixSocketInfo::alive() const {
    // Listeners and datagram sockets count as alive; a bound stream socket that does not listen
    // does not.
    return state == TCP_LISTEN || type == SOCK_DGRAM;
}

bool list_unix_sockets(std::vector<UnixSocketInfo>& out) {
    const OwnedFd sock(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!sock || send_request(sock.get()) < 0) {
        return false;
    }
    // Larger than the kernel's biggest batch, so that no answer is cut.
    std::vector<char> buf(64 * 1024);
    int more;
    // Batches are read until read_batch gives 0 at NLMSG_DONE or -1 on failure.
    while ((more = read_batch(sock.get(), buf.data(), buf.size(), out)) > 0) {
    }
    return more == 0;
}

}  // namespace zorvan_shm
