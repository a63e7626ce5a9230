// Owner types of zorvan-shm's descriptors (the library's) and directory streams: each is closed when its
// owner goes, errno kept.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "os/errno_saver.h"
#include "os/retry.h"
#include "os/unique_fd.h"

namespace zorvan_shm {

// Descriptors are owned by the library's own owner type.
using OwnedFd = Zorvan::platform::UniqueFd;

struct DirCloser {
    void operator()(DIR* dir) const {
        const Zorvan::platform::ErrnoSaver saved;
        closedir(dir);
    }
};
using OwnedDir = std::unique_ptr<DIR, DirCloser>;

// Opens the directory `name` relative to `dir_fd` (AT_FDCWD: the working directory) for
// listing, close-on-exec. Null with errno on failure.
inline OwnedDir open_dir_at(int dir_fd, const char* name) {
    OwnedFd owned(Zorvan::platform::retry_on_eintr(
        [&] { return openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!owned) {
        return nullptr;
    }
    DIR* dir = fdopendir(owned.get());
    if (dir == nullptr) {
        return nullptr;
    }
    (void)owned.release();  // the stream owns it now
    return OwnedDir(dir);
}

}  // namespace zorvan_shm
