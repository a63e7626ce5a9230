/*
 * Checks descriptors with fstat and getsockopt. socket_key names a socket by device and inode.
 * adopt_listening_socket accepts only a listening AF_UNIX stream socket and returns a
 * close-on-exec duplicate, so the caller keeps and still owns the original descriptor.
 */
#include "listen_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

namespace Zorvan {
namespace platform {

SocketKey socket_key(int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0 || !S_ISSOCK(st.st_mode)) {
        return SocketKey{};
    }
    return SocketKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

UniqueFd adopt_listening_socket(int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
        errno = EBADF;
        return UniqueFd();
    }
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENOTSOCK;
        return UniqueFd();
    }
    int domain = 0;
    int type = 0;
    int listening = 0;
    socklen_t len = sizeof(int);
    socklen_t type_len = sizeof(int);
    socklen_t listening_len = sizeof(int);
    // A failed getsockopt leaves its own errno. The other checks set errno themselves.
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) < 0 ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) < 0 ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_len) < 0) {
        return UniqueFd();
    }
    if (domain != AF_UNIX || type != SOCK_STREAM || listening == 0) {
        errno = EINVAL;
        return UniqueFd();
    }
    return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

}  // namespace platform
}  // namespace Zorvan
