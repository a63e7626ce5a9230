// The credentials of the process at the other end of a local stream socket.
#pragma once

#include <sys/socket.h>

namespace Zorvan {
namespace platform {

// SO_PEERCRED of `sock`: for a client, the server as it was when it called listen(); for a
// server, the client as it was when it called connect(). -1 with errno; `cred` is zeroed first.
inline int read_peer_cred(int sock, ucred& cred) {
    cred = ucred{};
    socklen_t len = sizeof(cred);
    return getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len);
}

}  // namespace platform
}  // namespace Zorvan
