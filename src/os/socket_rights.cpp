#include "socket_rights.h"

#include <sys/socket.h>

#include <cerrno>

namespace Zorvan {
namespace platform {

bool refuse_passed_rights(int sock) {
    const int saved = errno;
    const int off = 0;
    const bool set = setsockopt(sock, SOL_SOCKET, kSoPassRights, &off, sizeof(off)) == 0;
    errno = saved;
    return set;
}

}  // namespace platform
}  // namespace Zorvan
