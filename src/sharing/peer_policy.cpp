// Who may talk to whom: a server's allow lists, and a client's check of the server's uid.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "log/internal_log.h"
#include "os/fd_passing.h"
#include "os/peer_cred.h"
#include "sharing/server_state.h"

namespace Zorvan {
namespace IPC {
namespace {

// Linear search over an unsorted allow list, so duplicates are harmless; T comes from both
// arguments, so callers pass the list's exact element type.
template <typename T>
bool contains(const std::vector<T>& list, T value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool client_allowed(const ServeOptions& options, int client, LogLimit& log) {
    // With both lists empty, every client is let in and its credentials are never read.
    if (options.allow_uids.empty() && options.allow_gids.empty()) {
        return true;
    }
    ucred cred{};
    // A uid match or a gid match is enough. For example, with allow_uids {1000} and allow_gids
    // empty, uid 1000 gid 50 gets in and uid 1001 gid 1000 does not. A failed credential read
    // refuses the client just as a mismatch does.
    if (platform::read_peer_cred(client, cred) == 0 &&
        (contains(options.allow_uids, cred.uid) || contains(options.allow_gids, cred.gid))) {
        return true;
    }
    if (server_may_log(log, Warning, kRefusedLines)) {
        ZORVAN_LIB_LOG(Warning, kSharingTag, kServerFunc,
                       "LSS: client pid %d uid %u gid %u is not allowed, it gets no descriptor.\n",
                       static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                       static_cast<unsigned>(cred.gid));
    }
    // The refusal is sent even when the limit holds the warning back.
    platform::SendRefusal(client);
    return false;
}

int check_server_uid(int sock, uid_t uid) {
    // The credentials of the process that listens, fixed when it called listen().
    ucred cred{};
    if (platform::read_peer_cred(sock, cred) < 0) {
        ZORVAN_LIB_LOG(Error, kSharingTag, "connect_server",
                       "LSC getsockopt(SO_PEERCRED): error info: %s\n", strerror(errno));
        return -1;
    }
    // Only the uid is compared; the server's gid is not checked.
    if (cred.uid != uid) {
        errno = EPERM;
        ZORVAN_LIB_LOG(Error, kSharingTag, "connect_server",
                       "LSC: the server runs as uid %u, not uid %u. error info: %s\n",
                       static_cast<unsigned>(cred.uid), static_cast<unsigned>(uid),
                       strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace IPC
}  // namespace Zorvan
