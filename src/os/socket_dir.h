// A socket path resolved once: its directory held open, its last component kept apart, so that
// the checks, the bind and the removals of a server all act in the same directory however the
// directories on the path are renamed or replaced meanwhile.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <string>

#include "os/unique_fd.h"

namespace Zorvan {
namespace platform {

class SocketDir {
  public:
    // Opens the directory that holds the last component of `path` (O_PATH, close-on-exec;
    // symlinks among the directories are followed once, here) and keeps that component. -1
    // with errno on failure: that of open(), or EINVAL for a path with no last component
    // ("", "dir/", "..").
    int open(const std::string& path);

    bool is_open() const { return dir_.valid(); }
    const std::string& name() const { return name_; }

    // lstat() of the entry: a symlink there is reported, never followed.
    int stat_entry(struct stat& st) const;

    // Removes the entry if it is still the file `expected` names (same device and inode) and
    // a socket. 0 when removed or already gone or not ours; -1 with errno when unlink failed.
    int unlink_if_same(const struct stat& expected) const;

    // Fills `addr` with an address that names the entry in the held directory, for bind() and
    // connect() on the calling thread. The thread is given a working directory of its own,
    // set to the held directory, and the address is the bare name; where the system refuses
    // a private working directory, /proc/self/fd/N/NAME is used if it fits. -1 with errno.
    //
    // Only for threads of the library's own: the calling thread keeps a working directory
    // and umask of its own for the rest of its life; restore_thread_fs() sets them back to
    // the process's.
    int entry_address(sockaddr_un& addr);

    // Sets the calling thread's umask, which entry_address() made private to it; false when
    // the thread shares its umask with the process (then nothing is changed).
    bool set_private_umask(mode_t mask);

    // Gives the calling thread back the working directory and umask the process had when
    // entry_address() made them private, so that code the thread runs afterwards sees them
    // as on any other thread. Nothing when they were never made private. errno is kept.
    void restore_thread_fs();

    void close() {
        dir_.reset();
        process_cwd_.reset();
        private_fs_ = false;
        umask_changed_ = false;
    }

  private:
    UniqueFd dir_;
    std::string name_;
    bool private_fs_ = false;
    UniqueFd process_cwd_;  // the process's working directory, while the thread's is private
    bool umask_changed_ = false;
    mode_t process_umask_ = 0;
};

}  // namespace platform
}  // namespace Zorvan
