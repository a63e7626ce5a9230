// The subscribing side of a channel: the handshake, reading messages in place, sleeping until
// the publisher commits, and telling a publisher that waits for us that we moved on. Nothing
// read from the publisher's memory is trusted: the layout is checked once and kept, and every
// slot and size read later is checked against it.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "channel/channel_layout.h"
#include "channel/spin.h"
#include "os/connection_wake.h"
#include "os/event_fd.h"
#include "log/internal_log.h"
#include "os/deadline.h"
#include "os/fd_passing.h"
#include "os/peer_release.h"
#include "os/retry.h"
#include "os/unique_fd.h"
#include "sharing/client.h"
#include "zorvan/ipc/Channel.h"

namespace Zorvan {
namespace IPC {

using namespace channel;

namespace {

constexpr char kTag[] = "Subscriber";

}  // namespace

class Subscriber::Impl {
  public:
    ChannelOptions options;
    Layout layout;
    std::unique_ptr<AndroidAshmem> ring;
    std::unique_ptr<AndroidAshmem> control_region;
    const ChannelHeader* header = nullptr;
    const RingEntry* entries = nullptr;
    const char* slots = nullptr;
    SubscriberControl* control = nullptr;
    // To the publisher: hung up when it is gone; it sends a byte when we sleep and a message
    // comes, we send one when it waits for us and we move on.
    platform::UniqueFd conn;
    platform::UniqueFd ready;   // ours alone: written when fd() must be readable at once
    platform::UniqueFd poller;  // epoll over `ready` and `conn`: fd()

    uint64_t cursor = 0;
    uint64_t lost = 0;
    bool overwrites = false;  // the channel's policy is Overwrite
    // Set once fd() was asked for: from then on an empty peek() that does not wait asks the
    // publisher to make fd() readable on its next commit (a system call on each side, which a
    // subscriber that only polls never pays).
    mutable bool fd_used = false;
    // When the connection was last looked at for a hang-up by a peek() that does not wait.
    std::chrono::steady_clock::time_point last_hangup_check{};
    bool holding = false;
    const void* held_data = nullptr;
    size_t held_size = 0;

    ~Impl() {
        if (control != nullptr) {
            control->hold.store(0, std::memory_order_seq_cst);
            control->asleep.store(0, std::memory_order_relaxed);
        }
        platform::close_connection(std::move(conn));
    }

    // Whether the entry of the message at the cursor holds it. (An empty entry does not, even
    // for a cursor a publisher pushed to the last number, whose + 1 wraps to 0.)
    bool next_is_there() const {
        const uint64_t seq =
            entries[cursor & (layout.capacity - 1)].seq.load(std::memory_order_acquire);
        return seq != 0 && seq == cursor + 1;
    }
    bool publisher_gone() const;
    bool publisher_gone_lately();
    void advance_to(uint64_t next);
    // 1 with the message held, 0 when there is none now, -1 with errno.
    int try_take(uint64_t written);
};

bool Subscriber::Impl::publisher_gone() const {
    if (header->closed.load(std::memory_order_acquire) != 0) {
        return true;
    }
    pollfd pfd{conn.get(), POLLRDHUP, 0};
    return platform::retry_on_eintr([&] { return poll(&pfd, 1, 0); }) > 0 &&
           (pfd.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// publisher_gone() for a peek() that does not wait, which a subscriber may call in a loop: the
// connection is looked at once every 10 ms at most (a clock read costs no system call), the
// closed flag every time.
bool Subscriber::Impl::publisher_gone_lately() {
    if (header->closed.load(std::memory_order_acquire) != 0) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_hangup_check < std::chrono::milliseconds(10)) {
        return false;
    }
    last_hangup_check = now;
    return publisher_gone();
}

void Subscriber::Impl::advance_to(uint64_t next) {
    cursor = next;
    control->cursor.store(next, std::memory_order_seq_cst);
    if (control->publisher_waiting.load(std::memory_order_seq_cst) != 0 &&
        control->publisher_waiting.exchange(0, std::memory_order_seq_cst) != 0) {
        platform::send_wake(conn.get());
    }
}

int Subscriber::Impl::try_take(uint64_t written) {
    while (cursor < written) {
        if (written - cursor > layout.capacity) {
            // Lapped: what is older than the ring has been overwritten.
            lost += written - layout.capacity - cursor;
            advance_to(written - layout.capacity);
        }
        const RingEntry& entry = entries[cursor & (layout.capacity - 1)];
        const uint64_t seen = entry.seq.load(std::memory_order_acquire);
        if (seen != cursor + 1) {
            if (seen != 0 && seen < cursor + 1) {
                errno = EPROTO;  // the count says committed, the entry says otherwise
                return -1;
            }
            // Being rewritten (0) or rewritten already: this message was overwritten.
            ++lost;
            advance_to(cursor + 1);
            continue;
        }
        const uint32_t slot = entry.slot.load(std::memory_order_acquire);
        const uint32_t size = entry.size.load(std::memory_order_acquire);
        // Held before the entry is read again: once the entry still names it, the publisher
        // sees the hold before it could reuse the slot. Only under Overwrite does it replace
        // a message a subscriber has not passed, and so look at holds at all: otherwise the
        // hold needs no fence.
        control->hold.store(slot + 1, overwrites ? std::memory_order_seq_cst
                                                 : std::memory_order_relaxed);
        if (entry.seq.load(std::memory_order_seq_cst) != seen) {
            control->hold.store(0, std::memory_order_relaxed);
            continue;  // overwritten meanwhile: looked at again
        }
        if (slot >= layout.slot_count || size > layout.message_size) {
            control->hold.store(0, std::memory_order_relaxed);
            errno = EPROTO;
            return -1;
        }
        holding = true;
        held_data = slots + static_cast<uint64_t>(slot) * layout.slot_stride;
        held_size = size;
        return 1;
    }
    return 0;
}

Subscriber::Subscriber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Subscriber::~Subscriber() = default;

std::unique_ptr<Subscriber> Subscriber::attach(const std::string& socket_path,
                                               const AttachOptions& options) {
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (!impl) {
        errno = ENOMEM;
        ZORVAN_LIB_LOG(Error, kTag, __func__, "Channel: no memory. error info: %s\n",
                       strerror(errno));
        return nullptr;
    }
    impl->conn = open_answered_connection(socket_path, options, __func__);
    if (!impl->conn) {
        return nullptr;  // its line is logged
    }
    char answer = 0;
    int fds[kAnswerFds];
    if (platform::ReceiveFds(impl->conn.get(), &answer, fds, kAnswerFds) < 0) {
        if (errno == EBADMSG && answer == kFullByte) {
            errno = EUSERS;
            ZORVAN_LIB_LOG(Error, kTag, __func__,
                           "Channel: the channel has all the subscribers it takes. error info: "
                           "%s\n",
                           strerror(errno));
        } else if (errno == EACCES) {
            ZORVAN_LIB_LOG(Error, kTag, __func__,
                           "LSC: the server refused this client. error info: %s\n",
                           strerror(errno));
        } else {
            const int err = errno == EBADMSG ? EPROTO : errno;
            errno = err;
            ZORVAN_LIB_LOG(Error, kTag, __func__,
                           "Channel: the answer is no channel's. error info: %s\n",
                           strerror(errno));
        }
        return nullptr;
    }
    platform::UniqueFd ring_fd(fds[kRingFd]);
    platform::UniqueFd control_fd(fds[kControlFd]);
    if (answer != kAnswerByte) {
        errno = EPROTO;
        ZORVAN_LIB_LOG(Error, kTag, __func__,
                       "Channel: the answer is no channel's. error info: %s\n", strerror(errno));
        return nullptr;
    }
    impl->ring.reset(AndroidAshmem::attach_ashmem(ring_fd.get()));
    if (!impl->ring) {
        return nullptr;  // its line is logged
    }
    (void)ring_fd.release();
    impl->control_region.reset(AndroidAshmem::attach_ashmem(control_fd.get()));
    if (!impl->control_region) {
        return nullptr;  // its line is logged
    }
    (void)control_fd.release();
    const auto* base = static_cast<const char*>(impl->ring->get_shm_ptr());
    const size_t mapped = impl->ring->get_shm_size();
    if (impl->ring->is_writable() || mapped < sizeof(ChannelHeader) ||
        !read_layout(*reinterpret_cast<const ChannelHeader*>(base), mapped, &impl->layout) ||
        !impl->control_region->is_writable() ||
        impl->control_region->get_shm_size() < kControlSize) {
        errno = EPROTO;
        ZORVAN_LIB_LOG(Error, kTag, __func__,
                       "Channel: its memory is no channel this library can read (version %u "
                       "here). error info: %s\n",
                       kVersion, strerror(errno));
        return nullptr;
    }
    impl->header = reinterpret_cast<const ChannelHeader*>(base);
    impl->entries = reinterpret_cast<const RingEntry*>(base + impl->layout.ring_offset);
    impl->slots = base + impl->layout.slots_offset;
    impl->control = static_cast<SubscriberControl*>(impl->control_region->get_shm_ptr());
    impl->options.message_size = impl->layout.message_size;
    impl->options.capacity = impl->layout.capacity;
    impl->options.max_subscribers = impl->layout.max_subscribers;
    impl->options.overflow = static_cast<Overflow>(impl->header->overflow);
    impl->overwrites = impl->options.overflow == Overflow::Overwrite;
    // Where the publisher put us: what it commits from now on. A cursor ahead of what it has
    // committed would wait for nothing: it is brought back.
    const uint64_t written = impl->header->write_seq.load(std::memory_order_acquire);
    const uint64_t start = impl->control->cursor.load(std::memory_order_acquire);
    impl->cursor = start > written ? written : start;
    impl->control->cursor.store(impl->cursor, std::memory_order_seq_cst);

    impl->ready = platform::make_event();
    impl->poller.reset(epoll_create1(EPOLL_CLOEXEC));
    epoll_event on_ready{};
    on_ready.events = EPOLLIN;
    on_ready.data.fd = impl->ready.get();
    epoll_event on_conn{};
    on_conn.events = EPOLLIN | EPOLLRDHUP;
    on_conn.data.fd = impl->conn.get();
    if (!impl->ready || !impl->poller ||
        epoll_ctl(impl->poller.get(), EPOLL_CTL_ADD, impl->ready.get(), &on_ready) < 0 ||
        epoll_ctl(impl->poller.get(), EPOLL_CTL_ADD, impl->conn.get(), &on_conn) < 0) {
        ZORVAN_LIB_LOG(Error, kTag, __func__, "Channel: epoll failed. error info: %s\n",
                       strerror(errno));
        return nullptr;
    }
    std::unique_ptr<Subscriber> subscriber(new (std::nothrow) Subscriber(std::move(impl)));
    if (!subscriber) {
        errno = ENOMEM;
        ZORVAN_LIB_LOG(Error, kTag, __func__, "Channel: no memory. error info: %s\n",
                       strerror(errno));
    }
    return subscriber;
}

const void* Subscriber::peek(size_t* size, int timeout_ms) {
    Impl& im = *impl_;
    if (im.holding) {
        *size = im.held_size;
        return im.held_data;
    }
    // A message that is there already is taken before any clock is read.
    if (im.next_is_there() && im.try_take(im.cursor + 1) > 0) {
        *size = im.held_size;
        return im.held_data;
    }
    const platform::Deadline deadline(timeout_ms);
    for (;;) {
        // The next message's entry tells first whether it is there; the count of messages,
        // another cache line the publisher writes, is read only when it does not.
        const uint64_t written = im.next_is_there()
                                     ? im.cursor + 1
                                     : im.header->write_seq.load(std::memory_order_seq_cst);
        const int taken = im.try_take(written);
        if (taken > 0) {
            *size = im.held_size;
            return im.held_data;
        }
        if (taken < 0) {
            ZORVAN_LIB_LOG(Error, kTag, __func__,
                           "Channel: the publisher wrote what no message can be. error info: "
                           "%s\n",
                           strerror(errno));
            return nullptr;
        }
        const bool waits = !deadline.bounded() || deadline.remaining_ms() > 0;
        if (waits && spin_until([&] {
                return im.next_is_there() ||
                       im.header->write_seq.load(std::memory_order_acquire) != written;
            })) {
            continue;  // it came while we looked: no sleep, no system call
        }
        if (waits ? im.publisher_gone() : im.publisher_gone_lately()) {
            // Whatever it committed before it went is read first.
            if (im.header->write_seq.load(std::memory_order_seq_cst) != written) {
                continue;
            }
            errno = EPIPE;
            return nullptr;
        }
        if (!waits && !im.fd_used) {
            errno = ETIMEDOUT;  // polled: nothing to sleep on, nothing to ask of the publisher
            return nullptr;
        }
        // Asleep: emptied first, then said, then looked again, so that a commit after the look
        // finds the flag and wakes us.
        platform::drain_event(im.ready.get());
        (void)platform::take_wakes(im.conn.get());  // a hang-up is seen by the next look
        im.control->asleep.store(1, std::memory_order_seq_cst);
        if (im.header->write_seq.load(std::memory_order_seq_cst) != written) {
            // A message came after all: no wake-up is wanted for it.
            if (!im.fd_used) {
                im.control->asleep.store(0, std::memory_order_relaxed);
            }
            continue;
        }
        const int left = deadline.bounded() ? deadline.remaining_ms() : -1;
        if (left == 0) {
            errno = ETIMEDOUT;  // still asleep: fd() turns readable on the next commit
            return nullptr;
        }
        epoll_event event;
        platform::retry_on_eintr([&] { return epoll_wait(im.poller.get(), &event, 1, left); });
    }
}

void Subscriber::release() {
    Impl& im = *impl_;
    if (!im.holding) {
        return;
    }
    im.holding = false;
    // No fence: a publisher that still sees the hold only leaves the slot alone a while longer.
    im.control->hold.store(0, std::memory_order_release);
    im.advance_to(im.cursor + 1);
}

ssize_t Subscriber::receive(void* buffer, size_t capacity, int timeout_ms) {
    size_t size = 0;
    const void* data = peek(&size, timeout_ms);
    if (data == nullptr) {
        return -1;
    }
    if (size > capacity) {
        errno = EMSGSIZE;
        ZORVAN_LIB_LOG(Error, kTag, __func__,
                       "Channel: a message of %zu bytes does not fit %zu. error info: %s\n",
                       size, capacity, strerror(errno));
        return -1;
    }
    std::memcpy(buffer, data, size);
    release();
    return static_cast<ssize_t>(size);
}

uint64_t Subscriber::lost() const {
    return impl_->lost;
}

int Subscriber::fd() const {
    Impl& im = *impl_;
    if (!im.fd_used) {
        // Readable from now on whenever a message waits: asleep for the publisher's next
        // commit, and readable at once when one waits already.
        im.fd_used = true;
        im.control->asleep.store(1, std::memory_order_seq_cst);
        if (im.header->write_seq.load(std::memory_order_seq_cst) > im.cursor || im.holding) {
            platform::signal_event(im.ready.get());
        }
    }
    return im.poller.get();
}

const ChannelOptions& Subscriber::options() const {
    return impl_->options;
}

}  // namespace IPC
}  // namespace Zorvan
