// Ownership of one file descriptor inside the library.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "errno_saver.h"

namespace Zorvan {
namespace platform {

// Owns one descriptor and closes it when destroyed or reset. Closing never changes errno, so
// a function can release what it opened on its way out of a failure and still return the
// failing step's errno. Not copyable; movable.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Closes the descriptor held (if any) and holds `fd` instead. errno is kept.
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) {
            const ErrnoSaver keep;
            ::close(fd_);
        }
        fd_ = fd;
    }

    // Gives the descriptor up to the caller, who must close it.
    [[nodiscard]] int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace platform
}  // namespace Zorvan
