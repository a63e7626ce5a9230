// A shared memory region on the ashmem driver (or, where the kernel has none, on the
// library's memfd-backed layer with the same interface), and the sharing of its
// descriptor over a Unix-domain socket.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan/export.h"
#include "zorvan/ipc/SharedMemory.h"

namespace Zorvan {
namespace IPC {

struct ServerState;    // the server's private state; see the sharing sources
struct ClientHandler;  // what a server gives each client it lets in, where not the region
struct ListenOn;       // where a server listens

// Who may attach to a served region, and the socket file's mode.
struct ServeOptions {
    // A client passes when its uid is in allow_uids or its gid (its primary gid, as the
    // kernel reports the peer) in allow_gids. Both empty: every client that can connect.
    std::vector<uid_t> allow_uids;
    std::vector<gid_t> allow_gids;
    // The socket file's exact mode from the moment it appears (0600, for example); 0: what
    // the process umask makes of 0777. Permission bits only: anything above 0777 is EINVAL.
    mode_t socket_mode = 0;
};

// How a client waits for, and which server it trusts.
struct AttachOptions {
    // Bounds everything the attach does: the connect, the wait for the descriptor and letting
    // go of whatever else the server sent. -1 waits as long as it takes; 0 tries once without
    // waiting: it connects (unless the server's backlog is full) and takes an answer only if
    // it is already there, ETIMEDOUT otherwise.
    int timeout_ms = -1;
    // Refuse a server whose process runs as any other uid.
    std::optional<uid_t> server_uid;
};

class ZORVAN_EXPORT AndroidAshmem : public SharedMemory {
  public:
    // Creates a region called `name` of `size` bytes and maps it read-write, shared. On
    // failure one line is logged and get_shm_info().is_valid stays false.
    AndroidAshmem(const std::string& name, size_t size);

    // Maps the region behind `fd`. On success the object owns `fd` and closes it when
    // deleted; on failure `fd` stays the caller's and is_valid stays false. Without
    // "/dev/ashmem" (platform level 25 or below) that is any memfd, made by any program under
    // any name: its size, if not sealed yet, is sealed against shrinking and growing before it
    // is mapped, and shared memory whose size cannot be sealed is refused (see attach_ashmem).
    explicit AndroidAshmem(int fd);

    // Stops a running server (waiting for its thread), removes the socket file this
    // object's server created, unmaps the region and closes its descriptor. Pointers
    // obtained from get_shm_ptr() or direct get_bytes() are invalid afterwards.
    ~AndroidAshmem() override;

    // Factories: a valid object owned by the caller, or nullptr with errno set by the step
    // that failed (its line logged): creation gives EINVAL for size 0, EMFILE/ENFILE when no
    // descriptor is left, ENOSYS when the platform library lacks its function, else the
    // errno of open, ftruncate or mmap; attaching by descriptor gives EBADF or ENOTTY for a
    // descriptor that is not a region (no shared memory at all, without "/dev/ashmem"), EPERM
    // for shared memory whose size cannot be sealed (a memfd made without MFD_ALLOW_SEALING or
    // closed to seals, a tmpfs or /dev/shm file, a descriptor open for reading only of a memfd
    // not sealed yet), EMEDIUMTYPE for a memfd on hugetlbfs (MFD_HUGETLB), whose pages a hole
    // punched under its sealed size takes away, EINVAL for size 0, EOVERFLOW for a size the
    // platform reports as an int and does not fit, else the errno of mmap (ENOMEM for a size
    // too large to map). A refused memfd is left unsealed, unless its owner resizes it during
    // the attach. ENOMEM when the object cannot be allocated.
    static AndroidAshmem* create_ashmem(const std::string& name, size_t size);
    static AndroidAshmem* attach_ashmem(int fd);
    // Attaches to the region served at `path` by start_server(). nullptr with errno as
    // connect_server() sets it, or as attach_ashmem(int).
    static AndroidAshmem* attach_ashmem(const std::string& path);
    static AndroidAshmem* attach_ashmem(const std::string& path, const AttachOptions& options);

    // Both refuse (-1, errno EINVAL, one Error line) a range outside the region, a null
    // `buf`/`src`, and in copy mode a null *buf.
    //
    // Defined here so that a call through an AndroidAshmem pointer compiles to the range check
    // and memcpy; every refusal goes to the out-of-line check, which logs it.
    int get_bytes(char** buf, size_t len, size_t offset, bool copy) const final {
        const size_t size = shm_info.shm_size;
        if (offset < size && len <= size - offset && buf != nullptr) {
            char* const start = static_cast<char*>(shm_info.shm_ptr) + offset;
            if (!copy) {
                *buf = start;
                return 0;
            }
            if (*buf != nullptr) {
                std::memcpy(*buf, start, len);
                return 0;
            }
        }
        return checked_get_bytes(buf, len, offset, copy);
    }
    int set_bytes(const char* src, size_t len, size_t offset) final {
        // shm_writable_size is 0 on a read-only object: one check covers range and right.
        if (offset < shm_writable_size && len <= shm_writable_size - offset && src != nullptr) {
            std::memcpy(static_cast<char*>(shm_info.shm_ptr) + offset, src, len);
            return 0;
        }
        return checked_set_bytes(src, len, offset);
    }

    // Read-only objects: attach_ashmem() (by descriptor or by path) maps a region read-only
    // when the region no longer lets new mappings write (see set_prot) or the descriptor was
    // opened for reading only (O_RDONLY). It tries a read-write mapping first and maps
    // PROT_READ only when that is refused with EPERM or EACCES. is_writable() is then false,
    // set_bytes() fails with EACCES and one Error line, and the address that get_bytes() hands
    // out in direct mode lies in a read-only mapping: writing through it faults (SIGSEGV).

    // Lowers the region's protection to `prot`, a combination of PROT_READ, PROT_WRITE and
    // PROT_EXEC, for every mapping made from now on, in every process that holds the region.
    // Mappings that exist keep their rights: this object's own mapping stays as it is, so a
    // creator that gives up PROT_WRITE keeps writing through it and others see its writes.
    // Returns 0, or -1 with errno and one Error line:
    //   EINVAL  a bit other than the three, or a right the region no longer has (rights can
    //           only be given up);
    //   EPERM   PROT_READ left out on a memfd region (below), or, on the memfd layer,
    //           PROT_WRITE or PROT_EXEC left out through a descriptor open for reading only
    //           (the kernel seals a memfd only through a descriptor open for writing), or
    //           PROT_EXEC left out by a process that does not own the memfd (only its owner,
    //           or a process with CAP_FOWNER, may change its mode);
    //   ENOSYS  at a platform API level above 25, libandroid.so has no ASharedMemory_setProt;
    //   EBADF   the object is not valid;
    //   EOPNOTSUPP  PROT_EXEC left out on the memfd layer where the kernel has no
    //           F_SEAL_EXEC (before Linux 6.3): it could not keep the loss;
    //   or what the driver, the kernel or the platform function reported.
    // Where it goes: the driver's ASHMEM_SET_PROT_MASK on /dev/ashmem, which enforces every
    // right; ASharedMemory_setProt above level 25, which decides for itself. On the memfd
    // layer the kernel enforces the loss of PROT_WRITE (F_SEAL_FUTURE_WRITE, Linux 5.1):
    // every holder's new writable shared mapping, mprotect() to writing and write(2) then
    // fail, also through a descriptor reopened from /proc, and the region's size is already
    // fixed by this object's mapping. The loss of PROT_EXEC clears the exec bits of the memfd's
    // mode and seals them (F_SEAL_EXEC, Linux 6.3), so that no holder, root included, can set
    // them again; the library's mappings refuse PROT_EXEC in every process once they are gone,
    // and a program that maps the descriptor itself can still map it executable (which gives
    // it no right over the region that reading does not). The loss of PROT_READ is refused
    // (EPERM): no kernel keeps a memfd's holder from reading.
    int set_prot(int prot);

    // Serves the region's descriptor at `path` from a background thread: every client that
    // connects (and passes `options`' allow lists) receives one descriptor. Returns once the
    // server listens (0) or has failed (-1, its line logged). While a server of this object
    // runs, serving again at the same path with the same options (allow lists compared as
    // sets) returns 0 at once, changing nothing; at another path or with other options it
    // fails with EBUSY: stop_server() first. errno on failure:
    //   EBUSY         this object already serves, at another path or with other options
    //   ENOENT        the directory does not exist
    //   EACCES        bind() refused, or the directory cannot be searched
    //   EACCES, EPERM a stale socket at the path may not be removed by us (another user's
    //                 in a sticky directory, say): it is left in place
    //   EEXIST        a file that is not a socket is at the path (it is left alone)
    //   EADDRINUSE    a live server answers at the path (its socket file is left alone)
    //   ENAMETOOLONG  the path is 108 bytes or longer
    //   EINVAL        the path holds a zero byte, or has no last component, or
    //                 options.socket_mode has bits beyond the permission bits (0777)
    //   EPERM         the system refuses the thread a working directory of its own and the
    //                 socket's mode cannot be set through the socket itself (SIOCUNIXFILE
    //                 needs CAP_NET_ADMIN): no socket is left
    //   EAGAIN        the thread cannot be made
    //   otherwise     the errno of the step that failed (socket, bind, listen, ...)
    // A socket file at the path that refuses connections (ECONNREFUSED) is stale: it is
    // replaced, with a Warning. An empty path serves at an abstract address and makes no file.
    //
    // Clients cannot pass the server descriptors where the kernel can refuse them
    // (SO_PASSRIGHTS, Linux 6.16 on); elsewhere the server takes what they queued and closes
    // it without waiting on it (as connect_server() does), so neither serving nor stop_server()
    // waits on it and the server holds none of it once the connection is done. The server thread's working
    // directory and umask are the process's (as at the start) once the socket is bound.
    //
    // The path is resolved once: the directory that holds it is opened, and the check of an
    // old file, the bind and the removals all act in that directory; a symlink at the last
    // component is never followed.
    //
    // A forked child may delete its copy of the object or call stop_server(), whenever it was
    // forked (during the first start_server() too): that closes the child's copies only and
    // leaves the parent serving.
    int start_server(const std::string& path);
    int start_server(const std::string& path, const ServeOptions& options);
    // Serves as start_server() does, on a listening AF_UNIX stream socket the process was
    // given (socket activation: descriptor 3 from systemd, say) instead of one it binds: the
    // same allow lists, checks and limits; no file is made or removed (whoever made the socket
    // owns its file, mode and owner; socket_mode is not used). The server works on a duplicate
    // of `listen_fd`, which stays the caller's, and never shuts the socket down: stop_server()
    // leaves it listening. Errors as start_server(), and EBADF, ENOTSOCK or EINVAL (another
    // family or type, or not listening) for `listen_fd`; serving again on the same socket with
    // the same options returns 0, anything else while it serves EBUSY.
    int start_server_on(int listen_fd, const ServeOptions& options);
    // The same server, handing each client it lets in to `handler` instead of sending the
    // region's descriptor (the library's own use). Not exported.
    ZORVAN_HIDDEN int start_server(const std::string& path, const ServeOptions& options,
                                   const ClientHandler& handler);

    // Stops the server and returns once its thread has ended and removed its socket file,
    // whatever clients sent. No client that connects afterwards receives the descriptor. Safe
    // to call when no server runs.
    void stop_server();

    // The server thread's body, which start_server() runs on the thread it makes; the
    // argument is not used (the thread's path and options are the object's). Not to be
    // called otherwise.
    void local_socket_th_func(void* unused);

    // Connects to `path`, receives one descriptor into `fd` (close-on-exec, owned by the
    // caller from then on) and closes the connection. 0 on success; -1 on failure, with
    // `fd` unchanged, one Error line and errno:
    //   ENOENT, ECONNREFUSED, EACCES, ...  connect() failed (no file, no server, no right)
    //   EINVAL / ENAMETOOLONG  the path holds a zero byte / is 108 bytes or longer
    //   ETIMEDOUT     options.timeout_ms ran out (at once for 0 when no answer is there yet)
    //   EPERM         the server runs as another uid than options.server_uid
    //   EACCES        the server refused this client (its allow lists)
    //   EIO           the server closed without sending
    //   EMFILE, ENFILE  no descriptor was left for the socket or for the one passed
    //   EBADMSG       the reply carried no descriptor
    // Signals are retried, with the time that is left. Only the first descriptor of the reply
    // is kept; the others, and whatever is queued behind the reply, are closed before the call
    // returns, without waiting on them (a lingering socket is closed abortively; only a file
    // whose release may wait on its driver or daemon is closed on a background thread, at most
    // 16 at a time in a process). The process holds no more descriptors once the call has
    // returned than before it, whatever the server sent. attach_ashmem(path) lets go of a
    // received descriptor that is no region the same way.
    static int8_t connect_server(const std::string& path, int& fd);
    static int8_t connect_server(const std::string& path, int& fd, const AttachOptions& options);

  private:
    ZORVAN_HIDDEN static AndroidAshmem* keep_if_valid(AndroidAshmem* shm);
    // Starts the server thread (start_server(), start_server_on()); lines filed under `func`.
    ZORVAN_HIDDEN int start_thread(ListenOn where, const ServeOptions& options,
                                   const ClientHandler& handler, const char* func);
    // Records a region mapped at `mapping` as this object's, with its name, or with the name
    // left to be learnt when asked for (`name` null). Copying the name can throw
    // std::bad_alloc: the mapping is then undone first.
    ZORVAN_HIDDEN void record_region(void* mapping, int fd, size_t size, bool read_only,
                                     const std::string* name);
    // The byte calls' every check, each refusal logged; also does the copy when all pass.
    int checked_get_bytes(char** buf, size_t len, size_t offset, bool copy) const;
    int checked_set_bytes(const char* src, size_t len, size_t offset);
    void read_name() const override;
    // True when [offset, offset + len) lies in the region; else false with errno EINVAL and
    // one Error line filed under `func`.
    ZORVAN_HIDDEN bool range_accepted(size_t len, size_t offset, const char* func) const;

    // The server's state, made by the first start_server() and kept until the object is
    // deleted; null for an object that never served.
    std::atomic<ServerState*> server{nullptr};
};

}  // namespace IPC
}  // namespace Zorvan
