// The identity of a memfd (device, inode and birth time, from statx), and the per-thread cache
// that spares a request reading a region's name from /proc again. A memfd's name is fixed when
// it is made, so a descriptor that still shows the same file has the same name. The requests of
// one creation (open, name, size) and of one attachment (size, name) come one after another on
// one thread, which is what the cache serves.
#include <fcntl.h>

#include <cstring>

#include "backend/memfd_internal.h"
#include "os/syscalls.h"

namespace Zorvan {
namespace platform {
namespace layer {
namespace {

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.ino == b.ino && a.dev_major == b.dev_major && a.dev_minor == b.dev_minor &&
           a.birth_sec == b.birth_sec && a.birth_nsec == b.birth_nsec;
}

// The region this thread last identified or made.
struct LastRegion {
    bool valid;
    int fd;
    FileIdentity id;
    size_t name_len;
    char name[kEmulatedNameMax + 1];
};
thread_local LastRegion last_region;

}  // namespace

void remember_region(int fd, const FileIdentity& id, const char* name, size_t name_len) {
    LastRegion& last = last_region;
    last.valid = true;
    last.fd = fd;
    last.id = id;
    last.name_len = name_len;
    std::memcpy(last.name, name, name_len);
    last.name[name_len] = '\0';
}

bool recall_region(int fd, const FileIdentity& id, char (&name)[kAshmemNameLen]) {
    const LastRegion& last = last_region;
    if (!last.valid || last.fd != fd || !same_file(last.id, id)) {
        return false;
    }
    std::memcpy(name, last.name, last.name_len + 1);
    return true;
}

int read_identity(int fd, FileIdentity& id, off_t* size, mode_t* mode) {
    constexpr unsigned int kWanted = STATX_INO | STATX_SIZE | STATX_BTIME | STATX_MODE;
    struct statx sx;
    if (sys_statx(fd, "", AT_EMPTY_PATH, kWanted, &sx) < 0) {
        return -1;
    }
    if (mode != nullptr) {
        *mode = sx.stx_mode;
    }
    id.dev_major = sx.stx_dev_major;
    id.dev_minor = sx.stx_dev_minor;
    id.ino = sx.stx_ino;
    const bool born = (sx.stx_mask & STATX_BTIME) != 0;
    id.birth_sec = born ? sx.stx_btime.tv_sec : 0;
    id.birth_nsec = born ? sx.stx_btime.tv_nsec : 0;
    if (size != nullptr) {
        *size = static_cast<off_t>(sx.stx_size);
    }
    return 0;
}

}  // namespace layer
}  // namespace platform
}  // namespace Zorvan
