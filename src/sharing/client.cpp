// The client: connect to a server within a deadline and receive the region's descriptor.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "log/internal_log.h"
#include "log/log_escape.h"
#include "os/peer_release.h"
#include "os/deadline.h"
#include "os/fd_passing.h"
#include "os/unique_fd.h"
#include "os/unix_address.h"
#include "sharing/client.h"
#include "sharing/server_state.h"

namespace Zorvan {
namespace IPC {
namespace {

constexpr char kTag[] = "AndroidAshmem";

using platform::Deadline;

// Makes `sock` non-blocking: a connect() then fails at once (EAGAIN) where it would wait for
// room in the server's backlog.
int make_nonblocking(int sock) {
    const int flags = fcntl(sock, F_GETFL);
    return flags < 0 ? -1 : fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

// Bounds a blocking connect() on `sock` to `ms` milliseconds (more than 0).
int set_send_timeout(int sock, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// connect() within `deadline`, retried when a signal interrupts it. A local stream socket
// interrupted while it waits for room in the server's backlog is left unconnected, so it can
// simply try again; SO_SNDTIMEO bounds that wait. A deadline with no time left at the start
// (timeout 0) still tries once, without waiting. ETIMEDOUT when the deadline passes.
int connect_within(int sock, const sockaddr_un& addr, const Deadline& deadline) {
    for (bool first = true;; first = false) {
        int left = -1;
        if (deadline.bounded()) {
            left = deadline.remaining_ms();
            if (left == 0 && !first) {
                errno = ETIMEDOUT;
                return -1;
            }
            // SO_SNDTIMEO of 0 would mean no bound at all.
            if ((left == 0 ? make_nonblocking(sock) : set_send_timeout(sock, left)) < 0) {
                return -1;
            }
        }
        if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), platform::kUnixAddressLength) ==
            0) {
            return 0;
        }
        if (errno == EISCONN) {
            return 0;  // an interrupted attempt completed after all
        }
        if (errno == EAGAIN && left == 0) {
            errno = ETIMEDOUT;  // the backlog is full and there is no time to wait for room
            return -1;
        }
        // EAGAIN: the backlog stayed full for the whole SO_SNDTIMEO.
        if (errno != EINTR && !(errno == EAGAIN && deadline.bounded())) {
            return -1;
        }
    }
}

// Waits until `sock` has something to read, within `deadline` (at once when unbounded: the
// receive itself then waits). ETIMEDOUT when the deadline passes.
int wait_readable(int sock, const Deadline& deadline) {
    if (!deadline.bounded()) {
        return 0;
    }
    for (;;) {
        pollfd pfd{sock, POLLIN, 0};
        const int ready = poll(&pfd, 1, deadline.remaining_ms());
        if (ready > 0) {
            return 0;
        }
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// Our end of a connection to a server, once connected. Closed through close_connection() on
// every way out: whatever the server still queued on it (a second message, the descriptors it
// carries) is then let go of without waiting on it.
class ServerConnection {
  public:
    explicit ServerConnection(platform::UniqueFd sock) : sock_(std::move(sock)) {}
    ~ServerConnection() { platform::close_connection(std::move(sock_)); }
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;
    int get() const { return sock_.get(); }
    // Gives the connection up: the caller lets go of it.
    platform::UniqueFd release() { return std::move(sock_); }

  private:
    platform::UniqueFd sock_;
};

}  // namespace

int8_t AndroidAshmem::connect_server(const std::string& path, int& fd) {
    return connect_server(path, fd, AttachOptions{});
}

platform::UniqueFd open_answered_connection(const std::string& path, const AttachOptions& options,
                                           const char* func) {
    sockaddr_un addr;
    if (!platform::make_unix_address(path, addr)) {
        if (errno == EINVAL) {
            ZORVAN_LIB_LOG(Error, kTag, func,
                           "LSC: the socket path has a zero byte at %zu. error info: %s\n",
                           path.find('\0'), strerror(errno));
        } else {
            ZORVAN_LIB_LOG(Error, kTag, func, "LSC connect(): error info: %s\n", strerror(errno));
        }
        return platform::UniqueFd();
    }
    const Deadline deadline(options.timeout_ms);
    platform::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        ZORVAN_LIB_LOG(Error, kTag, func, "LSC socket(): error info: %s\n", strerror(errno));
        return platform::UniqueFd();
    }
    ZORVAN_LIB_LOG(Info, kTag, func, "LSC: sun_path is %s\n",
                   escape_for_log(addr.sun_path).c_str());
    if (connect_within(sock.get(), addr, deadline) < 0) {
        if (errno == ETIMEDOUT) {
            ZORVAN_LIB_LOG(Error, kTag, func,
                           "LSC: no answer from the server in %d ms. error info: %s\n",
                           options.timeout_ms, strerror(errno));
        } else {
            ZORVAN_LIB_LOG(Error, kTag, func, "LSC connect(): error info: %s\n",
                           strerror(errno));
        }
        return platform::UniqueFd();  // unconnected: holds nothing of the server's
    }
    ServerConnection conn(std::move(sock));
    if (options.server_uid.has_value() && check_server_uid(conn.get(), *options.server_uid) < 0) {
        return platform::UniqueFd();
    }
    if (wait_readable(conn.get(), deadline) < 0) {
        ZORVAN_LIB_LOG(Error, kTag, func,
                       "LSC: no answer from the server in %d ms. error info: %s\n",
                       options.timeout_ms, strerror(errno));
        return platform::UniqueFd();
    }
    return conn.release();
}

int8_t AndroidAshmem::connect_server(const std::string& path, int& fd,
                                     const AttachOptions& options) {
    platform::UniqueFd answered = open_answered_connection(path, options, __func__);
    if (!answered) {
        return -1;
    }
    const ServerConnection conn(std::move(answered));
    if (platform::ReceiveFd(conn.get(), &fd) < 0) {
        if (errno == EACCES) {
            ZORVAN_LIB_LOG(Error, kTag, __func__,
                           "LSC: the server refused this client. error info: %s\n",
                           strerror(errno));
        } else {
            ZORVAN_LIB_LOG(Error, kTag, __func__,
                           "LSC ReceiveFd failed. client_fd %d, recv-fd %d, error info %s\n",
                           conn.get(), fd, strerror(errno));
        }
        return -1;
    }
    ZORVAN_LIB_LOG(Info, kTag, __func__, "LSC: get fd is %d\n", fd);
    return 0;
}

AndroidAshmem* AndroidAshmem::attach_ashmem(const std::string& path) {
    return attach_ashmem(path, AttachOptions{});
}

AndroidAshmem* AndroidAshmem::attach_ashmem(const std::string& path, const AttachOptions& options) {
    int received = -1;
    if (connect_server(path, received, options) < 0) {
        return nullptr;
    }
    // The received descriptor is ours until an object owns it. One that is no region may be
    // anything the server chose, whose release could wait: it is let go of without waiting.
    platform::UniqueFd fd(received);
    AndroidAshmem* const shm = attach_ashmem(fd.get());
    if (shm != nullptr) {
        (void)fd.release();
    } else {
        platform::release_peer_fd(fd.release());
    }
    return shm;
}

}  // namespace IPC
}  // namespace Zorvan
