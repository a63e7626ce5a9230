// Keeping errno across clean-up and logging.
#pragma once

#include <cerrno>

namespace Zorvan {
namespace platform {

// Restores errno, as it was when the saver was made, when the scope ends: a failing step sets
// errno, and what runs after it on the way out (closing, unmapping, logging) must not change it.
class ErrnoSaver {
  public:
    ErrnoSaver() : saved_(errno) {}
    ~ErrnoSaver() { errno = saved_; }
    ErrnoSaver(const ErrnoSaver&) = delete;
    ErrnoSaver& operator=(const ErrnoSaver&) = delete;

    // The errno kept.
    int saved() const { return saved_; }

  private:
    int saved_;
};

}  // namespace platform
}  // namespace Zorvan
