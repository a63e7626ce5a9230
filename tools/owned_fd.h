// Owner types of zorvan-shm's descriptors and directory streams: each is closed when its
// owner goes, errno kept.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zorvan_shm {

class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

    void reset() {
        if (fd_ >= 0) {
            const int saved = errno;
            close(fd_);
            errno = saved;
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

struct DirCloser {
    void operator()(DIR* dir) const {
        const int saved = errno;
        closedir(dir);
        errno = saved;
    }
};
using OwnedDir = std::unique_ptr<DIR, DirCloser>;

// Opens the directory `name` relative to `dir_fd` (AT_FDCWD: the working directory) for
// listing, close-on-exec. Null with errno on failure.
inline OwnedDir open_dir_at(int dir_fd, const char* name) {
    int fd;
    do {
        fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    OwnedFd owned(fd);
    if (!owned) {
        return nullptr;
    }
    DIR* dir = fdopendir(owned.get());
    if (dir == nullptr) {
        return nullptr;
    }
    owned.release();
    return OwnedDir(dir);
}

}  // namespace zorvan_shm
