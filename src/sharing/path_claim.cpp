// The path claim: what a server does with a file already at its socket path.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "log/internal_log.h"
#include "os/peer_release.h"
#include "os/retry.h"
#include "os/unique_fd.h"
#include "os/unix_address.h"
#include "sharing/server_state.h"

namespace Zorvan {
namespace IPC {
namespace {

// A live server answers a probe with its descriptor: wait for the reply briefly, so that the
// server's send does not fail on a closed connection, then let go of the connection unread.
// What is queued on it (whatever a fake server chose to send) is let go of without waiting.
void drop_probe(platform::UniqueFd probe) {
    constexpr int kProbeReplyMs = 100;
    pollfd pfd{probe.get(), POLLIN, 0};
    platform::retry_on_eintr([&] { return poll(&pfd, 1, kProbeReplyMs); });
    platform::close_connection(std::move(probe));
}

}  // namespace

int claim_path(platform::SocketDir& dir, const sockaddr_un& entry, const char* shown) {
    struct stat old;
    if (dir.stat_entry(old) < 0) {
        if (errno == ENOENT) {
            return 0;
        }
        ZORVAN_LIB_LOG(Error, kSharingTag, kServerFunc, "LSS bind(): error info: %s\n",
                       strerror(errno));
        return -1;
    }
    if (!S_ISSOCK(old.st_mode)) {
        errno = EEXIST;
        ZORVAN_LIB_LOG(Error, kSharingTag, kServerFunc,
                       "LSS: the file(%s) is not a socket, it is left in place and the server is "
                       "not started.\n",
                       shown);
        return -1;
    }
    // Only a socket that refuses connections is stale: one that answers, or whose backlog is
    // full, belongs to a running server.
    platform::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) {
        ZORVAN_LIB_LOG(Error, kSharingTag, kServerFunc, "LSC socket(): error info: %s\n",
                       strerror(errno));
        return -1;
    }
    const int rc = platform::retry_on_eintr([&] {
        return connect(probe.get(), reinterpret_cast<const sockaddr*>(&entry),
                       platform::kUnixAddressLength);
    });
    if (rc == 0 || errno == EAGAIN || errno == EINPROGRESS) {
        if (rc == 0) {
            drop_probe(std::move(probe));
        }
        errno = EADDRINUSE;
        ZORVAN_LIB_LOG(Error, kSharingTag, kServerFunc,
                       "LSS: the socket path(%s) is in use by a running server, it is left in "
                       "place and this server is not started.\n",
                       shown);
        return -1;
    }
    if (errno != ECONNREFUSED) {
        ZORVAN_LIB_LOG(Error, kSharingTag, kServerFunc,
                       "LSS: the socket file(%s) cannot be checked, it is left in place. error "
                       "info: %s\n",
                       shown, strerror(errno));
        return -1;
    }
    ZORVAN_LIB_LOG(Warning, kSharingTag, kServerFunc,
                   "LSS: the socket file(%s) is exist, we will delete it and re-create it.\n",
                   shown);
    // A stale socket we may not remove (another owner's, in a sticky directory) keeps the
    // path: the start fails with the removal's errno (EACCES or EPERM).
    if (dir.unlink_if_same(old) < 0) {
        ZORVAN_LIB_LOG(Error, kSharingTag, kServerFunc, "LLS shm_unlink failed. error info %s\n",
                       strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace IPC
}  // namespace Zorvan
