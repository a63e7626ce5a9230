#include "socket_file_mode.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/errno_saver.h"
#include "os/retry.h"
#include "os/unique_fd.h"

// From <linux/un.h>, which cannot be included beside <sys/un.h>.
#ifndef SIOCUNIXFILE
#define SIOCUNIXFILE (SIOCPROTOPRIVATE + 0)
#endif

namespace Zorvan {
namespace platform {

bool process_umask_keeps(mode_t mode) {
    const ErrnoSaver keep;
    const UniqueFd status(
        retry_on_eintr([] { return open("/proc/self/status", O_RDONLY | O_CLOEXEC); }));
    if (!status) {
        return false;
    }
    // The Umask line comes early, after the name (at most 64 bytes, escaped) and the state.
    char text[1024];
    const ssize_t n = retry_on_eintr([&] { return read(status.get(), text, sizeof(text) - 1); });
    if (n <= 0) {
        return false;
    }
    text[n] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    unsigned mask = 0;
    if (line == nullptr || std::sscanf(line, "\nUmask: %o", &mask) != 1) {
        return false;
    }
    return (mode & mask) == 0;
}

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
