/*
 * Turns off the kSoPassRights option on `sock`, keeping errno; true when setsockopt succeeded.
 */
#include "socket_rights.h"

#include <sys/socket.h>

#include <cerrno>

#include "os/errno_saver.h"

namespace Zorvan {
namespace platform {

bool refuse_passed_rights(int sock) {
    const ErrnoSaver keep;
    const int off = 0;
    return setsockopt(sock, SOL_SOCKET, kSoPassRights, &off, sizeof(off)) == 0;
}

}  // namespace platform
}  // namespace Zorvan
