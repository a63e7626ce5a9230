// zorvan-shm clean: removes the socket files in given directories that nobody listens on.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli_io.h"
#include "commands.h"
#include "output_text.h"
#include "owned_fd.h"

namespace zorvan_shm {
namespace {

using Zorvan::platform::retry_on_eintr;

// What connecting to the socket file `name` in the directory open as `dir_fd` shows.
enum class Listener { kNone, kSomeone, kUnknown };

// Connects through /proc/self/fd, so that the directory's path is not looked up again; the
// entry itself was seen to be a socket, not a symlink, a moment before.
Listener who_listens(int dir_fd, const char* name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return Listener::kUnknown;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const OwnedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return Listener::kUnknown;
    }
    if (retry_on_eintr([&] {
            return connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        }) == 0) {
        return Listener::kSomeone;
    }
    if (errno == ECONNREFUSED) {
        return Listener::kNone;
    }
    // A datagram socket bound there (EPROTOTYPE), a full backlog (EAGAIN): someone is there.
    return errno == EPROTOTYPE || errno == EAGAIN || errno == EINPROGRESS ? Listener::kSomeone
                                                                          : Listener::kUnknown;
}

bool same_socket(const struct stat& a, const struct stat& b) {
    return S_ISSOCK(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Cleans one directory; false when something in it (or the directory) could not be removed
// or looked at, with one line on stderr each.
bool clean_dir(const std::string& dir, bool dry_run, bool json) {
    const OwnedDir listing = open_dir_at(AT_FDCWD, dir.c_str());
    if (!listing) {
        print_error("cannot read " + printable(dir) + ": " + std::strerror(errno));
        return false;
    }
    const int dir_fd = dirfd(listing.get());
    std::string shown = dir;
    while (shown.size() > 1 && shown.back() == '/') {
        shown.pop_back();
    }
    bool ok = true;
    while (const dirent* entry = readdir(listing.get())) {
        struct stat before;
        if (fstatat(dir_fd, entry->d_name, &before, AT_SYMLINK_NOFOLLOW) < 0 ||
            !S_ISSOCK(before.st_mode)) {
            continue;
        }
        const std::string path = (shown == "/" ? shown : shown + "/") + entry->d_name;
        const Listener listener = who_listens(dir_fd, entry->d_name);
        if (listener == Listener::kSomeone) {
            continue;
        }
        if (listener == Listener::kUnknown) {
            print_error("cannot tell whether anything listens at " + printable(path) + ": " +
                        std::strerror(errno) + "; it is left alone");
            ok = false;
            continue;
        }
        // Still the same socket file, and still nobody behind it, just before it goes.
        struct stat now;
        if (fstatat(dir_fd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) < 0 ||
            !same_socket(before, now) || who_listens(dir_fd, entry->d_name) != Listener::kNone) {
            continue;
        }
        if (dry_run) {
            if (faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) < 0) {
                print_error("cannot remove " + printable(path) + ": " + std::strerror(errno));
                ok = false;
                continue;
            }
        } else if (unlinkat(dir_fd, entry->d_name, 0) < 0) {
            print_error("cannot remove " + printable(path) + ": " + std::strerror(errno));
            ok = false;
            continue;
        }
        const std::string line = json ? JsonObject()
                                            .add("path", path)
                                            .add("removed", !dry_run)
                                            .line()
                                      : printable(path) + "\n";
        if (!write_result(line)) {
            return false;
        }
    }
    return ok;
}

}  // namespace

int run_clean(const ParsedArgs& args) {
    const std::vector<std::string> dirs = args.all("dir");
    if (dirs.empty()) {
        throw UsageError("clean needs at least one DIR");
    }
    bool ok = true;
    for (const std::string& dir : dirs) {
        ok = clean_dir(dir, args.has("dry-run"), args.has("json")) && ok;
    }
    return ok ? kExitOk : kExitFailed;
}

}  // namespace zorvan_shm
