#include "socket_file_mode.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "os/unique_fd.h"

// From <linux/un.h>, which cannot be included beside <sys/un.h>.
#ifndef SIOCUNIXFILE
#define SIOCUNIXFILE (SIOCPROTOPRIVATE + 0)
#endif

namespace Zorvan {
namespace platform {

int chmod_bound_socket(int sock, mode_t mode) {
    // The kernel opens it close-on-exec.
    const UniqueFd file(ioctl(sock, SIOCUNIXFILE));
    if (!file) {
        return -1;
    }
    struct stat st;
    if (fstat(file.get(), &st) < 0) {
        return -1;
    }
    if (!S_ISSOCK(st.st_mode)) {
        errno = EPERM;
        return -1;
    }
    // fchmod() refuses an O_PATH descriptor; its /proc link leads to the file itself.
    char link[32];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", file.get());
    return chmod(link, mode);
}

}  // namespace platform
}  // namespace Zorvan
