/* The C interface of libzorvan_ipc: shared memory regions, their sharing over Unix-domain
 * sockets, wake-ups on their words and the library's log, for C99 programs and for bindings
 * of other languages.
 *
 * A zorvan_region is an opaque handle to one mapped region, created here or attached from
 * another process. Calls that fail return -1 or NULL with errno set by the step that failed
 * and, unless said otherwise, log one line (see zorvan_set_log_sink). errno is never changed
 * by logging or clean-up. No call lets a C++ exception out: memory exhaustion gives ENOMEM.
 * A NULL handle, path or output pointer is refused with EINVAL.
 *
 * A handle may be used from several threads at once, except that zorvan_region_close() must
 * be the last call on it: no other call on the same handle may run meanwhile or follow. */
#ifndef ZORVAN_REGION_H
#define ZORVAN_REGION_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "zorvan/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zorvan_region zorvan_region;

/* Who may attach to a served region, and the socket file's mode. */
typedef struct zorvan_serve_options {
    /* A client passes when its uid is one of the allow_uid_count entries of allow_uids, or its
     * primary gid one of allow_gids. Both counts 0: every client that can connect. */
    const uid_t* allow_uids;
    size_t allow_uid_count;
    const gid_t* allow_gids;
    size_t allow_gid_count;
    /* The socket file's exact mode from the moment it appears (0600, for example); 0: what the
     * process umask makes of 0777. */
    mode_t socket_mode;
} zorvan_serve_options;

/* Every client may connect; the mode follows the umask. */
#define ZORVAN_SERVE_OPTIONS_INIT {NULL, 0, NULL, 0, 0}

/* How a client waits for, and which server it trusts. */
typedef struct zorvan_attach_options {
    /* Bounds the connect and the wait for the descriptor together, in milliseconds; -1: no
     * limit. */
    int timeout_ms;
    /* Non-zero: refuse (EPERM) a server whose process runs as another uid than server_uid. */
    int check_server_uid;
    uid_t server_uid;
} zorvan_attach_options;

/* No time limit, any server. */
#define ZORVAN_ATTACH_OPTIONS_INIT {-1, 0, 0}

/* Creates a region called `name` of `size` bytes, mapped read-write and shared. NULL with
 * errno: EINVAL for size 0 or a NULL name, EMFILE/ENFILE when no descriptor is left, ENOMEM,
 * else the errno of the creation or the mapping. */
ZORVAN_EXPORT zorvan_region* zorvan_region_create(const char* name, size_t size);

/* Attaches to the region served at `socket_path`, waiting at most `timeout_ms` milliseconds
 * (-1: no limit). NULL with errno: ENOENT (no socket file), ECONNREFUSED (no server behind
 * it), EACCES (no right to connect, or the server refused this client), ETIMEDOUT, EIO (the
 * server closed without sending), EBADMSG (a reply without a descriptor), ENAMETOOLONG (a
 * path of 108 bytes or more), or as zorvan_region_attach_fd(). */
ZORVAN_EXPORT zorvan_region* zorvan_region_attach(const char* socket_path, int timeout_ms);

/* zorvan_region_attach() with options; NULL `options` takes ZORVAN_ATTACH_OPTIONS_INIT.
 * EPERM: the server runs as another uid than options->server_uid. */
ZORVAN_EXPORT zorvan_region* zorvan_region_attach_with(const char* socket_path,
                                                       const zorvan_attach_options* options);

/* Maps the region behind `fd`. On success the handle owns `fd` and closes it in
 * zorvan_region_close(); on failure `fd` stays the caller's. The region is mapped read-only
 * when it no longer lets new mappings write or `fd` is open for reading only. NULL with
 * errno: EBADF or ENOTTY for a descriptor that is not a region, EPERM for a memfd whose size
 * cannot be sealed, EMEDIUMTYPE for one on hugetlbfs (its pages could be taken away under the
 * mapping), EINVAL for an empty one, else the errno of mmap. A memfd refused is left unsealed. */
ZORVAN_EXPORT zorvan_region* zorvan_region_attach_fd(int fd);

/* Serves the region's descriptor at `socket_path` from a background thread: every client
 * that connects receives it. Returns 0 once the server listens (also at once when this
 * handle already serves at that path with the same options), -1 with errno: EBUSY (this
 * handle already serves at another path or with other options: stop it first), ENOENT (no
 * such directory), EACCES (bind refused),
 * EEXIST (a file that is not a socket is at the path), EADDRINUSE (a live server answers at
 * the path), ENAMETOOLONG, EINVAL, EAGAIN (no thread), ... A stale socket file is replaced.
 * An empty path serves at an abstract address. */
ZORVAN_EXPORT int zorvan_region_serve(zorvan_region* r, const char* socket_path);

/* zorvan_region_serve() with allow lists and a socket mode; NULL `options` takes
 * ZORVAN_SERVE_OPTIONS_INIT. */
ZORVAN_EXPORT int zorvan_region_serve_with(zorvan_region* r, const char* socket_path,
                                           const zorvan_serve_options* options);

/* Serves the region on `listen_fd`, a listening AF_UNIX stream socket the process was given
 * (socket activation: descriptor 3 from systemd), with the allow lists of `options` (NULL:
 * anyone; its socket_mode is not used: whoever made the socket owns its file). No file is made
 * or removed; the socket stays the caller's and is never shut down. 0, or -1 with errno as
 * zorvan_region_serve(), and EBADF, ENOTSOCK or EINVAL (not a listening AF_UNIX stream socket)
 * for `listen_fd`. */
ZORVAN_EXPORT int zorvan_region_serve_fd(zorvan_region* r, int listen_fd,
                                         const zorvan_serve_options* options);

/* Stops the handle's server, if one runs, and returns once its thread has ended and removed
 * its socket file. NULL is fine. errno is left as it was. */
ZORVAN_EXPORT void zorvan_region_stop(zorvan_region* r);

/* The mapping's first byte, valid until zorvan_region_close(). Writing through it faults when
 * zorvan_region_writable() is 0. NULL (EINVAL) for a NULL handle. */
ZORVAN_EXPORT void* zorvan_region_data(const zorvan_region* r);

/* The region's size in bytes; 0 (EINVAL) for a NULL handle. */
ZORVAN_EXPORT size_t zorvan_region_size(const zorvan_region* r);

/* The region's name as the platform records it (an attached region reports the name its
 * creator gave, where the platform keeps it, else ""). Valid until zorvan_region_close().
 * NULL (EINVAL) for a NULL handle. */
ZORVAN_EXPORT const char* zorvan_region_name(const zorvan_region* r);

/* The region's descriptor, owned by the handle (close-on-exec); -1 (EINVAL) for a NULL
 * handle. */
ZORVAN_EXPORT int zorvan_region_fd(const zorvan_region* r);

/* 1 when this handle's mapping may be written, 0 when it is read-only (or r is NULL). */
ZORVAN_EXPORT int zorvan_region_writable(const zorvan_region* r);

/* Takes the right to write away from every mapping of the region made from now on, in every
 * process: later attaches map it read-only. The other rights are kept. Mappings that exist
 * keep their rights, this handle's own included, so a creator keeps writing and its readers
 * see it. 0, or -1 with errno as zorvan_region_set_prot(). On mainline Linux it seals the
 * region (F_SEAL_FUTURE_WRITE, Linux 5.1 or later). */
ZORVAN_EXPORT int zorvan_region_set_read_only(zorvan_region* r);

/* Lowers the region's protection to `prot` (PROT_READ, PROT_WRITE, PROT_EXEC combined) for
 * every mapping made from now on, in every process. 0, or -1 with errno: EINVAL (another bit,
 * or a right the region no longer has), EPERM (PROT_READ left out on a memfd region),
 * EOPNOTSUPP (PROT_EXEC left out where the kernel cannot record it), ENOSYS, ... */
ZORVAN_EXPORT int zorvan_region_set_prot(zorvan_region* r, int prot);

/* Words: the 32-bit unsigned integer at `offset`, a multiple of 4 with all 4 bytes inside the
 * region. Another offset is refused with EINVAL and one Error line. The calls work between
 * processes: writer: write the data, zorvan_region_fetch_add_word(), zorvan_region_wake_word();
 * reader: zorvan_region_load_word(), read the data, zorvan_region_wait_word(), load again. */

/* Stores the word's value in *value (acquire load). 0, or -1 with EINVAL. */
ZORVAN_EXPORT int zorvan_region_load_word(const zorvan_region* r, size_t offset,
                                          uint32_t* value);

/* Adds `delta` to the word atomically (acquire-release, wrapping) and stores the value it
 * held before in *previous unless `previous` is NULL. 0, or -1 with EINVAL, or EACCES when
 * the handle's mapping is read-only. */
ZORVAN_EXPORT int zorvan_region_fetch_add_word(zorvan_region* r, size_t offset, uint32_t delta,
                                               uint32_t* previous);

/* Blocks while the word holds `expected`. 0 when woken, or at once when the word does not
 * hold `expected`; -1 with ETIMEDOUT (not logged) when `timeout_ms` milliseconds passed first
 * (-1: no limit, 0: do not block), or EINVAL. Signals do not end the wait. A return of 0 does
 * not prove a change: load the word and compare. */
ZORVAN_EXPORT int zorvan_region_wait_word(const zorvan_region* r, size_t offset,
                                          uint32_t expected, int timeout_ms);

/* Wakes up to `count` (at least 1; INT_MAX for all) waiters on the word, in any process.
 * Returns how many were woken, or -1 with EINVAL. */
ZORVAN_EXPORT int zorvan_region_wake_word(const zorvan_region* r, size_t offset, int count);

/* Stops the handle's server, unmaps the region, closes its descriptor and frees the handle.
 * Pointers from zorvan_region_data() and zorvan_region_name() are invalid afterwards. NULL is
 * fine. errno is left as it was. */
ZORVAN_EXPORT void zorvan_region_close(zorvan_region* r);

/* The log. Each line reads "[TAG L] <FILE:LINE::FUNC()> MESSAGE", L one of D, I, W, E, and
 * goes to standard output unless a sink is set. */
#define ZORVAN_LOG_DEBUG 0
#define ZORVAN_LOG_INFO 1
#define ZORVAN_LOG_WARNING 2
#define ZORVAN_LOG_ERROR 3

/* Drops lines below `level` (initially ZORVAN_LOG_INFO). Values 0 to 255 are taken; above
 * ZORVAN_LOG_ERROR silences the library. 0, or -1 with EINVAL (not logged) for another value. */
ZORVAN_EXPORT int zorvan_set_log_level(int level);

/* Receives each line that passes the threshold: its level (ZORVAN_LOG_*), its tag, the whole
 * line with its own newline, and the context given with the sink. The strings are valid
 * during the call only. */
typedef void (*zorvan_log_sink)(int level, const char* tag, const char* line, void* context);

/* Sends the lines to `sink` with `context`; NULL sends them to standard output again. 0, or -1
 * with ENOMEM (not logged; the former sink stays) when memory runs out. Calls
 * of the sink never overlap, and once this returns no thread is in the former sink. A line the
 * sink itself logs goes to standard output. The sink must not wait for a thread that is
 * logging, nor call zorvan_region_stop() or zorvan_region_close() on a served handle. */
ZORVAN_EXPORT int zorvan_set_log_sink(zorvan_log_sink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif /* ZORVAN_REGION_H */
