/* The C interface of channels: one publisher streams messages to any number of subscribers in
 * other processes, through a ring of slots in shared memory, without copies (see
 * zorvan/ipc/Channel.h for the C++ classes underneath).
 *
 * A publisher fills a slot it has loaned (zorvan_publisher_loan) and commits it, or copies a
 * message in with zorvan_publisher_send. Each subscriber receives every message committed after
 * it attached, in order: in place and read-only (zorvan_subscriber_peek, then
 * zorvan_subscriber_release) or copied out (zorvan_subscriber_receive). A channel is served at a
 * socket path as a region is, with the same zorvan_serve_options and zorvan_attach_options.
 *
 * Calls that fail return -1 or NULL with errno set by the step that failed and, unless said
 * otherwise, log one line (see zorvan_set_log_sink in zorvan/region.h); ETIMEDOUT, EAGAIN and
 * EPIPE from loan, send, peek and receive are expected outcomes and log nothing. errno is never
 * changed by logging or clean-up. No call lets a C++ exception out: memory exhaustion gives
 * ENOMEM. A NULL handle, name, path or output pointer is refused with EINVAL and one line.
 *
 * Timeouts are in milliseconds: 0 never waits, -1 (any negative value) waits without limit.
 *
 * One thread at a time uses a given handle, and zorvan_publisher_close() and
 * zorvan_subscriber_close() are the last call on it. Many subscribers may live in one process. */
#ifndef ZORVAN_CHANNEL_H
#define ZORVAN_CHANNEL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "zorvan/export.h"
#include "zorvan/region.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zorvan_publisher zorvan_publisher;
typedef struct zorvan_subscriber zorvan_subscriber;

/* What a full ring (the slowest live subscriber a whole ring behind) does to the publisher. */
/* loan and send wait for the slowest live subscriber, up to their timeout (then ETIMEDOUT). */
#define ZORVAN_OVERFLOW_BLOCK 0
/* loan and send fail at once with EAGAIN. */
#define ZORVAN_OVERFLOW_FAIL 1
/* loan and send never wait: a subscriber that was lapped skips to the oldest message still
 * there, and counts the ones it missed (zorvan_subscriber_lost). */
#define ZORVAN_OVERFLOW_OVERWRITE 2

/* Makes a channel called `name` (as a region is named) of `capacity` slots (a power of two, up
 * to 2^20) of at most `message_size` bytes (1 to 2^30), for up to 16 subscribers at once.
 * NULL with errno: EINVAL (a NULL name, another capacity or message size, an overflow that is
 * none of ZORVAN_OVERFLOW_*), ENOMEM, EMFILE/ENFILE, else what making the memory reported. */
ZORVAN_EXPORT zorvan_publisher* zorvan_publisher_create(const char* name, size_t message_size,
                                                        size_t capacity, int overflow);

/* Serves the channel at `socket_path` from a background thread, as zorvan_region_serve()
 * serves a region: the same errors and stale-file handling, and EBUSY when it serves already at
 * another path or with other options. A subscriber turned away because 16 are attached gets
 * EUSERS from its attach. 0, or -1 with errno. */
ZORVAN_EXPORT int zorvan_publisher_serve(zorvan_publisher* p, const char* socket_path);

/* zorvan_publisher_serve() with allow lists and a socket mode; NULL `options` takes
 * ZORVAN_SERVE_OPTIONS_INIT. EINVAL: an allow list count without its array. */
ZORVAN_EXPORT int zorvan_publisher_serve_with(zorvan_publisher* p, const char* socket_path,
                                              const zorvan_serve_options* options);

/* Stops serving and removes the socket file; subscribers attached go on receiving. NULL is
 * fine. errno is left as it was. */
ZORVAN_EXPORT void zorvan_publisher_stop(zorvan_publisher* p);

/* A slot of at least `size` bytes to fill in place, valid until zorvan_publisher_commit() or
 * zorvan_publisher_abort(). NULL with errno: EMSGSIZE (size above message_size), EAGAIN
 * (ZORVAN_OVERFLOW_FAIL and the ring is full), ETIMEDOUT (ZORVAN_OVERFLOW_BLOCK and the ring
 * is still full after timeout_ms), EBUSY (a loan is out already), EINVAL (NULL handle). A
 * subscriber that died holds the publisher back no longer. */
ZORVAN_EXPORT void* zorvan_publisher_loan(zorvan_publisher* p, size_t size, int timeout_ms);

/* Publishes the loaned slot's first `size` bytes. 0, or -1 with errno: EINVAL (no loan out,
 * NULL handle), EMSGSIZE (size above message_size). */
ZORVAN_EXPORT int zorvan_publisher_commit(zorvan_publisher* p, size_t size);

/* Gives the loaned slot back unpublished; nothing happens without a loan. NULL is fine. errno
 * is left as it was. */
ZORVAN_EXPORT void zorvan_publisher_abort(zorvan_publisher* p);

/* Copies `size` bytes from `data` into a slot and publishes them (loan, copy, commit). 0, or -1
 * with errno as zorvan_publisher_loan(). `data` may be NULL when `size` is 0. */
ZORVAN_EXPORT int zorvan_publisher_send(zorvan_publisher* p, const void* data, size_t size,
                                        int timeout_ms);

/* The subscribers live now (those gone are let go first); 0 (EINVAL) for a NULL handle. */
ZORVAN_EXPORT size_t zorvan_publisher_subscribers(const zorvan_publisher* p);

/* Closes the channel and frees the handle: serving stops (the socket file is removed), and each
 * subscriber reads what was committed, then gets EPIPE. A slot still loaned is never
 * published. NULL is fine. errno is left as it was. */
ZORVAN_EXPORT void zorvan_publisher_close(zorvan_publisher* p);

/* Attaches to the channel served at `socket_path`, waiting at most `timeout_ms` for the
 * server's answer. The subscriber receives what is committed from now on. NULL with errno: as
 * zorvan_region_attach() (ENOENT, ECONNREFUSED, EACCES, ETIMEDOUT, ENAMETOOLONG, ...), EUSERS
 * (the channel has all the subscribers it takes), EPROTO (what is served there is no channel
 * this library can read). */
ZORVAN_EXPORT zorvan_subscriber* zorvan_subscriber_attach(const char* socket_path,
                                                          int timeout_ms);

/* zorvan_subscriber_attach() with options; NULL `options` takes ZORVAN_ATTACH_OPTIONS_INIT.
 * EPERM: the server runs as another uid than options->server_uid. */
ZORVAN_EXPORT zorvan_subscriber* zorvan_subscriber_attach_with(
    const char* socket_path, const zorvan_attach_options* options);

/* The next message in place, read-only (writing to it faults), its size in *size. It stays
 * intact until zorvan_subscriber_release(), whatever the publisher does; peeking again before
 * that gives the same message. NULL with errno: ETIMEDOUT (nothing within timeout_ms), EPIPE
 * (the publisher is gone and everything it committed has been read), EPROTO (the publisher
 * wrote what no message can be), EINVAL (NULL handle or size). */
ZORVAN_EXPORT const void* zorvan_subscriber_peek(zorvan_subscriber* s, size_t* size,
                                                 int timeout_ms);

/* Done with the peeked message; nothing happens without one. NULL is fine. errno is left as it
 * was. */
ZORVAN_EXPORT void zorvan_subscriber_release(zorvan_subscriber* s);

/* Copies the next message into `buffer` of `capacity` bytes: its size, or -1 with errno as
 * zorvan_subscriber_peek(), or EMSGSIZE when it does not fit (it is then left unread), or
 * EINVAL (NULL handle, NULL buffer with a capacity above 0). */
ZORVAN_EXPORT ssize_t zorvan_subscriber_receive(zorvan_subscriber* s, void* buffer,
                                                size_t capacity, int timeout_ms);

/* Messages overwritten before this subscriber read them (ZORVAN_OVERFLOW_OVERWRITE); 0
 * (EINVAL) for a NULL handle. */
ZORVAN_EXPORT uint64_t zorvan_subscriber_lost(const zorvan_subscriber* s);

/* A descriptor, owned by the handle (close-on-exec), for poll, epoll and event loops: readable
 * while a message waits or the publisher is gone, from this call on. It may also be readable
 * when nothing waits; a peek with timeout 0 then says ETIMEDOUT. -1 (EINVAL) for a NULL
 * handle. */
ZORVAN_EXPORT int zorvan_subscriber_fd(const zorvan_subscriber* s);

/* Detaches and frees the handle; a peeked message is released. NULL is fine. errno is left as
 * it was. */
ZORVAN_EXPORT void zorvan_subscriber_close(zorvan_subscriber* s);

#ifdef __cplusplus
}
#endif

#endif /* ZORVAN_CHANNEL_H */
