// Streams between processes: one publisher, any number of subscribers, messages passed in
// place through a ring of slots in memory the library makes and shares.
//
// The publisher fills a slot it has loaned (or copies into one with send()) and commits it;
// each subscriber receives every message committed after it attached, reading it in place
// through a read-only mapping (peek) or copying it out (receive). Wake-ups cost no system call
// while a subscriber keeps up. A channel is served at a socket path exactly as a region is,
// with the same ServeOptions and AttachOptions.
//
// One thread at a time uses a given Publisher or Subscriber; many subscribers may live in one
// process. Failures return nullptr or -1 with errno and log one line, like the rest of the
// library.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zorvan/export.h"
#include "zorvan/ipc/AndroidAshmem.h"

namespace Zorvan {
namespace IPC {

// What a full ring does to the publisher.
enum class Overflow {
    Block,     // loan()/send() wait for the slowest live subscriber, up to their timeout
    Fail,      // loan()/send() fail at once with EAGAIN
    Overwrite  // never waits: a subscriber lapped skips to the oldest message still there
};

struct ChannelOptions {
    size_t message_size = 4096;  // largest message, bytes
    size_t capacity = 64;        // slots; a power of two
    Overflow overflow = Overflow::Block;
    size_t max_subscribers = 16;
};

class ZORVAN_EXPORT Publisher {
  public:
    // Makes the channel's memory, called `name` (as a region is named). nullptr with errno
    // and one line: EINVAL for a capacity that is not a power of two (or 0, or above 2^20), a
    // message_size of 0 (or above 1 GiB), max_subscribers of 0 (or above 1024), or an unknown
    // overflow; else what making the memory reported.
    static std::unique_ptr<Publisher> create(const std::string& name,
                                             const ChannelOptions& options = {});
    // Closes the channel: serving stops (the socket file is removed), and every subscriber
    // reads what was committed, then gets EPIPE.
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Serves the channel at `socket_path` as AndroidAshmem::start_server() serves a region:
    // the same allow lists, socket mode, errors and stale-file handling. A client refused
    // because max_subscribers are attached gets EUSERS. The place of a subscriber that has gone
    // is free once the publisher has noticed: at subscribers(), while a loan waits or fails,
    // and at the first loan after a subscriber was turned away.
    int serve(const std::string& socket_path, const ServeOptions& options = {});
    // Stops serving and removes the socket file; attached subscribers go on receiving.
    void stop();

    // A slot of at least `size` bytes to fill in place, valid until commit() or abort().
    // nullptr with errno: EMSGSIZE (size above message_size), EAGAIN (Fail, the ring is full),
    // ETIMEDOUT (Block, still full after timeout_ms; 0 never waits, -1 waits without limit),
    // EBUSY (a loan is already out). Under Block, a subscriber that died stops holding the
    // publisher back.
    void* loan(size_t size, int timeout_ms = -1);
    // Publishes the loaned slot's first `size` bytes. 0, or -1 with errno: EINVAL (no loan
    // out), EMSGSIZE (size above message_size).
    int commit(size_t size);
    // Gives the loan back unpublished.
    void abort();
    // loan() + memcpy + commit(). 0 or -1 with loan()'s errno.
    int send(const void* data, size_t size, int timeout_ms = -1);

    // Live subscribers now.
    size_t subscribers() const;
    const ChannelOptions& options() const;

    class ZORVAN_HIDDEN Impl;

  private:
    explicit Publisher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class ZORVAN_EXPORT Subscriber {
  public:
    // Attaches to the channel served at `socket_path` (connect, allow lists, server uid and
    // timeout as AndroidAshmem::attach_ashmem(path, options)). nullptr with errno and one
    // line: connect_server()'s errors, EUSERS (the channel has max_subscribers already),
    // EPROTO (what is served there is no channel this library can read, or its layout does
    // not hold together).
    static std::unique_ptr<Subscriber> attach(const std::string& socket_path,
                                              const AttachOptions& options = {});
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // The next message in place, read-only (writing to it faults), its size in *size; it
    // stays intact until release(), whatever the publisher does. Peeking again before
    // release() gives the same message. nullptr with errno: ETIMEDOUT (nothing within
    // timeout_ms; 0 never waits, -1 waits without limit), EPIPE (the publisher is gone and
    // everything it committed has been read), EPROTO (the publisher wrote what no message
    // can be).
    const void* peek(size_t* size, int timeout_ms = -1);
    // Done with the peeked message.
    void release();
    // peek() + copy into `buffer` + release(): the message's size, or -1 with peek()'s errno,
    // or EMSGSIZE when it does not fit in `capacity` (the message is then left unread).
    ssize_t receive(void* buffer, size_t capacity, int timeout_ms = -1);

    // Messages overwritten before this subscriber read them (Overwrite).
    uint64_t lost() const;
    // Readable while a message waits or the publisher is gone: for poll/epoll. May also be
    // readable when nothing waits; peek(…, 0) then says ETIMEDOUT. Once fd() has been asked
    // for, each peek(…, 0) that finds nothing asks the publisher to make it readable on its
    // next commit (a system call on each side); a subscriber that only polls, without fd(),
    // costs none. A publisher that died without closing is noticed by such polls within 10 ms.
    int fd() const;
    const ChannelOptions& options() const;

    class ZORVAN_HIDDEN Impl;

  private:
    explicit Subscriber(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace IPC
}  // namespace Zorvan
