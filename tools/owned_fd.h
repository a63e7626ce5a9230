// A descriptor owned by one object and closed when that object goes (errno kept).
#pragma once

#include <unistd.h>

#include <cerrno>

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

}  // namespace zorvan_shm
