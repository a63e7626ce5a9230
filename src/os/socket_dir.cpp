/*
 * SocketDir's open() splits a path into a held directory descriptor and a final name, and later
 * calls act on that pair with *at() calls or an address from entry_address(). entry_address() may
 * unshare the thread's fs state; set_private_umask() works only after that, and
 * restore_thread_fs() undoes its cwd and umask changes.
 */
#include "socket_dir.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/errno_saver.h"
#include "os/retry.h"

namespace Zorvan {
namespace platform {

int SocketDir::open(const std::string& path) {
    // Closing first means a failed open leaves no earlier directory held.
    close();
    const size_t slash = path.rfind('/');
    std::string dir;
    if (slash == std::string::npos) {
        dir = ".";
        name_ = path;
    } else {
        // "/run/x.sock" gives "/run" and "x.sock"; "/x.sock" gives "/", since substr(0, 0) would
        // be empty.
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name_ = path.substr(slash + 1);
    }
    if (name_.empty() || name_ == "." || name_ == "..") {
        errno = EINVAL;
        return -1;
    }
    const int fd =
        retry_on_eintr([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return -1;
    }
    dir_.reset(fd);
    return 0;
}

int SocketDir::stat_entry(struct stat& st) const {
    return fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

int SocketDir::unlink_if_same(const struct stat& expected) const {
    struct stat st;
    if (stat_entry(st) < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
        return 0;  // another file now: not ours to remove
    }
    if (unlinkat(dir_.get(), name_.c_str(), 0) < 0 && errno != ENOENT) {
        return -1;
    }
    return 0;
}

int SocketDir::entry_address(sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // unshare is tried again on each call until it succeeds; a failure falls through to the /proc
    // path.
    if (!private_fs_ && unshare(CLONE_FS) == 0) {
        private_fs_ = true;
        // Still the process's directory: the copy was just made.
        process_cwd_.reset(
            retry_on_eintr([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    }
    if (private_fs_) {
        if (fchdir(dir_.get()) < 0) {
            return -1;
        }
        // sun_path must keep a terminating zero, so a name as long as it is refused.
        if (name_.size() >= sizeof(addr.sun_path)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(addr.sun_path, name_.data(), name_.size());
        return 0;
    }
    // On overflow, sun_path is cleared and errno is put back to its value before snprintf.
    const int err = errno;
    const int n = std::snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d/%s",
                                dir_.get(), name_.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof(addr.sun_path)) {
        std::memset(addr.sun_path, 0, sizeof(addr.sun_path));
        errno = err;
        return -1;
    }
    return 0;
}

bool SocketDir::set_private_umask(mode_t mask) {
    if (!private_fs_) {
        return false;
    }
    const mode_t before = umask(mask);
    // Only the first change records the umask, so restore returns to the process's value, not an
    // intermediate one.
    if (!umask_changed_) {
        process_umask_ = before;
        umask_changed_ = true;
    }
    return true;
}

void SocketDir::restore_thread_fs() {
    const ErrnoSaver keep;
    if (umask_changed_) {
        umask(process_umask_);
        umask_changed_ = false;
    }
    if (process_cwd_) {
        // The thread keeps its own copy of the fs state: only its contents come back.
        if (fchdir(process_cwd_.get()) < 0 && chdir("/") < 0) {
            // Nowhere to go: the thread stays where it is.
        }
        process_cwd_.reset();
    }
}

}  // namespace platform
}  // namespace Zorvan
