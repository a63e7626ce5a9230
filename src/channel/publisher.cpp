// The publishing side of a channel: the ring's memory, loans and commits, the subscribers the
// server lets in, and waiting for the slowest of them.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "channel/channel_layout.h"
#include "channel/spin.h"
#include "os/connection_wake.h"
#include "log/internal_log.h"
#include "os/deadline.h"
#include "os/errno_saver.h"
#include "os/fd_passing.h"
#include "os/peer_release.h"
#include "os/retry.h"
#include "os/unique_fd.h"
#include "sharing/server_state.h"
#include "zorvan/ipc/Channel.h"

namespace Zorvan {
namespace IPC {

using namespace channel;

namespace {

constexpr char kTag[] = "Publisher";
constexpr uint32_t kNoSlot = UINT32_MAX;

}  // namespace

// One subscriber, as the publisher holds it. The server thread fills a free entry and makes it
// live, then answers the subscriber; the publisher's thread reads live entries, sends wake-ups
// to those answered, and frees those whose subscriber has gone.
struct SubscriberEntry {
    enum State { kFree, kJoining, kLive };
    std::atomic<int> state{kFree};
    // Set by the server thread once the answer went out: the answer is the first thing on the
    // connection, so no wake-up is sent before.
    std::atomic<bool> answered{false};
    // The subscriber's connection: hung up when it dies; a byte either way is a wake-up.
    platform::UniqueFd conn;
    // Its control block; the server thread holds it too while it makes the entry live.
    std::shared_ptr<AndroidAshmem> control;
    SubscriberControl* block = nullptr;

    bool live() const { return state.load(std::memory_order_acquire) == kLive; }
};

class Publisher::Impl {
  public:
    ChannelOptions options;
    Layout layout;
    std::string name;
    std::unique_ptr<AndroidAshmem> ring;
    ChannelHeader* header = nullptr;
    RingEntry* entries = nullptr;
    char* slots = nullptr;
    std::unique_ptr<SubscriberEntry[]> subscribers;
    // Set by the server thread when it turned a subscriber away: the publisher's thread looks
    // for places that subscribers who have gone still take, at its next loan.
    std::atomic<bool> sweep_wanted{false};

    // The publisher's alone.
    uint64_t write_seq = 0;
    std::vector<uint32_t> ring_slot;   // the slot each ring entry names, kNoSlot before use
    std::vector<uint32_t> free_slots;  // slots no ring entry names
    // The number of the last message each slot carried + 1; 0 for none yet.
    std::vector<uint64_t> slot_message;
    // No live subscriber's cursor is below this (nor beyond what was committed): the least of
    // the cursors when last read, never lowered. A subscriber's cursor only moves on, so this
    // spares reading the subscribers' memory for every loan; one that moves its cursor back
    // is not believed, and so can only lose messages itself.
    uint64_t cursor_floor = 0;
    bool loaned = false;
    uint32_t loan_slot = kNoSlot;

    ~Impl();
    bool held(uint32_t slot) const;
    void read_cursors();
    bool lagging(uint64_t seq);
    void look_at(const pollfd* fds, size_t count, const size_t* index);
    size_t sweep();
    int wait_for_room(uint64_t seq, const platform::Deadline& deadline);
    void wake_sleepers();
    void let_go(SubscriberEntry& entry);
    void close_all();
};

namespace {

// The server thread's part: takes a subscriber in, or turns it away.
void serve_subscriber(void* context, platform::UniqueFd client) {
    auto& impl = *static_cast<Publisher::Impl*>(context);
    SubscriberEntry* entry = nullptr;
    for (size_t i = 0; i < impl.layout.max_subscribers && entry == nullptr; ++i) {
        int expected = SubscriberEntry::kFree;
        if (impl.subscribers[i].state.compare_exchange_strong(expected,
                                                              SubscriberEntry::kJoining)) {
            entry = &impl.subscribers[i];
        }
    }
    if (entry == nullptr) {
        ZORVAN_LIB_LOG(Warning, kTag, kServerFunc,
                       "Channel: %zu subscribers are attached already; one more is turned "
                       "away.\n",
                       impl.options.max_subscribers);
        impl.sweep_wanted.store(true, std::memory_order_release);
        platform::SendFds(client.get(), kFullByte, nullptr, 0);
        platform::close_connection(std::move(client));
        return;
    }
    std::shared_ptr<AndroidAshmem> control;
    try {
        control.reset(AndroidAshmem::create_ashmem(impl.name + ".subscriber", kControlSize));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;  // the region, if made, is deleted
    }
    if (!control) {
        ZORVAN_LIB_LOG(Error, kTag, kServerFunc,
                       "Channel: no control block for a subscriber. error info: %s\n",
                       strerror(errno));
        entry->state.store(SubscriberEntry::kFree, std::memory_order_release);
        platform::close_connection(std::move(client));
        return;
    }
    platform::UniqueFd kept(fcntl(client.get(), F_DUPFD_CLOEXEC, 0));
    if (!kept) {
        ZORVAN_LIB_LOG(Error, kTag, kServerFunc,
                       "Channel: no descriptor left for a subscriber. error info: %s\n",
                       strerror(errno));
        entry->state.store(SubscriberEntry::kFree, std::memory_order_release);
        platform::close_connection(std::move(client));
        return;
    }
    auto* block = new (control->get_shm_ptr()) SubscriberControl;
    // It receives what is committed from now on, and is live before it is told: once its
    // attach returns, no loan overtakes it.
    block->cursor.store(impl.header->write_seq.load(std::memory_order_seq_cst));
    const int fds[kAnswerFds] = {impl.ring->get_shm_info().shm_fd, control->get_shm_info().shm_fd};
    entry->block = block;
    entry->conn = std::move(kept);
    entry->control = control;
    entry->answered.store(false, std::memory_order_relaxed);
    entry->state.store(SubscriberEntry::kLive, std::memory_order_seq_cst);
    // The publisher's thread may let go of the entry from now on; `client`, `control` and so
    // `block` stay ours until we return.
    if (platform::SendFds(client.get(), kAnswerByte, fds, kAnswerFds) < 0) {
        ZORVAN_LIB_LOG(Error, kTag, kServerFunc,
                       "Channel: the subscriber could not be answered. error info: %s\n",
                       strerror(errno));
        // Hung up both ways: the publisher sees it gone and frees the place.
        shutdown(client.get(), SHUT_RDWR);
    }
    // A commit made before this woke nobody: a subscriber that fell asleep meanwhile is woken
    // here. (Set on an entry freed meanwhile, `answered` is set again before its next use.)
    entry->answered.store(true, std::memory_order_seq_cst);
    if (block->asleep.load(std::memory_order_seq_cst) != 0 &&
        block->asleep.exchange(0, std::memory_order_seq_cst) != 0) {
        platform::send_wake(client.get());
    }
    // Not the connection's last descriptor (the entry holds one): nothing queued is released.
    client.reset();
}

}  // namespace

Publisher::Impl::~Impl() {
    close_all();
}

// Whether a live subscriber holds `slot` (peek). A slot that carried no message, or only one
// that every subscriber has moved past, is held by none: a subscriber holds only the message at
// its cursor.
bool Publisher::Impl::held(uint32_t slot) const {
    if (slot_message[slot] == 0 || slot_message[slot] - 1 < cursor_floor) {
        return false;
    }
    // Only under Overwrite does a slot get here (see commit()): a subscriber that stored its
    // hold after the entry naming the slot was changed sees the change, and lets go.
    for (size_t i = 0; i < layout.max_subscribers; ++i) {
        const SubscriberEntry& e = subscribers[i];
        if (e.live() && e.block->hold.load(std::memory_order_seq_cst) == slot + 1) {
            return true;
        }
    }
    return false;
}

// Raises cursor_floor to the least cursor of the live subscribers, a cursor beyond what was
// committed counting as caught up.
void Publisher::Impl::read_cursors() {
    uint64_t least = write_seq;
    for (size_t i = 0; i < layout.max_subscribers; ++i) {
        const SubscriberEntry& e = subscribers[i];
        if (!e.live()) {
            continue;
        }
        const uint64_t cursor = e.block->cursor.load(std::memory_order_seq_cst);
        if (cursor < least) {
            least = cursor;
        }
    }
    if (least > cursor_floor) {
        cursor_floor = least;
    }
}

// Whether a live subscriber has not read message `seq` - capacity yet, which the next commit
// replaces. The cursors are read only when the floor does not answer already.
bool Publisher::Impl::lagging(uint64_t seq) {
    if (seq < layout.capacity || cursor_floor > seq - layout.capacity) {
        return false;
    }
    read_cursors();
    return cursor_floor <= seq - layout.capacity;
}

void Publisher::Impl::let_go(SubscriberEntry& entry) {
    platform::close_connection(std::move(entry.conn));
    entry.block = nullptr;
    entry.control.reset();
    entry.state.store(SubscriberEntry::kFree, std::memory_order_release);
}

// Frees the entries whose connection `fds` reports hung up, and takes the wake-ups queued on
// the others; index[i] is fds[i]'s entry.
void Publisher::Impl::look_at(const pollfd* fds, size_t count, const size_t* index) {
    for (size_t i = 0; i < count; ++i) {
        SubscriberEntry& e = subscribers[index[i]];
        if ((fds[i].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0 ||
            ((fds[i].revents & POLLIN) != 0 && !platform::take_wakes(e.conn.get()))) {
            let_go(e);
        }
    }
}

// Frees the entries of subscribers that have gone; how many are live.
size_t Publisher::Impl::sweep() {
    std::vector<pollfd> fds;
    std::vector<size_t> index;
    for (size_t i = 0; i < layout.max_subscribers; ++i) {
        if (subscribers[i].live()) {
            fds.push_back(pollfd{subscribers[i].conn.get(), POLLRDHUP, 0});
            index.push_back(i);
        }
    }
    if (!fds.empty() &&
        platform::retry_on_eintr([&] { return poll(fds.data(), fds.size(), 0); }) > 0) {
        look_at(fds.data(), fds.size(), index.data());
    }
    size_t live = 0;
    for (size_t i = 0; i < layout.max_subscribers; ++i) {
        live += subscribers[i].live();
    }
    return live;
}

// Waits until no live subscriber holds message `seq` - capacity back, a subscriber that dies
// counting as gone. 0, or -1 with ETIMEDOUT.
int Publisher::Impl::wait_for_room(uint64_t seq, const platform::Deadline& deadline) {
    // The last look, once the time is up, still sees subscribers that hung up meanwhile (with
    // a timeout of 0 it is the only one).
    bool looked_last = false;
    for (;;) {
        // One that turns live while we wait starts where we are: it holds nothing back.
        std::vector<pollfd> fds;
        std::vector<size_t> index;
        for (size_t i = 0; i < layout.max_subscribers; ++i) {
            SubscriberEntry& e = subscribers[i];
            if (!e.live()) {
                continue;
            }
            // Asked before the cursor is read again: a release after this wakes us.
            e.block->publisher_waiting.store(1, std::memory_order_seq_cst);
            fds.push_back(pollfd{e.conn.get(), POLLIN | POLLRDHUP, 0});
            index.push_back(i);
        }
        if (!lagging(seq)) {
            for (size_t i = 0; i < index.size(); ++i) {
                SubscriberEntry& e = subscribers[index[i]];
                if (e.live()) {
                    e.block->publisher_waiting.store(0, std::memory_order_relaxed);
                }
            }
            return 0;
        }
        const int left = deadline.bounded() ? deadline.remaining_ms() : -1;
        if (left == 0) {
            if (looked_last) {
                errno = ETIMEDOUT;
                return -1;
            }
            looked_last = true;
        }
        const int ready = platform::retry_on_eintr([&] { return poll(fds.data(), fds.size(), left); });
        if (ready > 0) {
            look_at(fds.data(), fds.size(), index.data());
        }
    }
}

void Publisher::Impl::wake_sleepers() {
    for (size_t i = 0; i < layout.max_subscribers; ++i) {
        SubscriberEntry& e = subscribers[i];
        if (e.live() && e.answered.load(std::memory_order_seq_cst) &&
            e.block->asleep.load(std::memory_order_seq_cst) != 0 &&
            e.block->asleep.exchange(0, std::memory_order_seq_cst) != 0) {
            platform::send_wake(e.conn.get());
        }
    }
}

void Publisher::Impl::close_all() {
    if (ring) {
        ring->stop_server();
    }
    if (header != nullptr) {
        header->closed.store(1, std::memory_order_seq_cst);
    }
    if (subscribers) {
        for (size_t i = 0; i < layout.max_subscribers; ++i) {
            SubscriberEntry& e = subscribers[i];
            if (e.live()) {
                // Hung up for good, even where a child forked since holds a copy of the
                // connection; a subscriber asleep on it wakes to find the channel closed.
                shutdown(e.conn.get(), SHUT_RDWR);
                let_go(e);
            }
        }
    }
}

Publisher::Publisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Publisher::~Publisher() = default;

std::unique_ptr<Publisher> Publisher::create(const std::string& name,
                                             const ChannelOptions& options) {
    Layout layout;
    if (!make_layout(options.message_size, options.capacity, options.max_subscribers, &layout) ||
        static_cast<unsigned>(options.overflow) > 2) {
        errno = EINVAL;
        ZORVAN_LIB_LOG(Error, kTag, __func__,
                       "Channel: message size %zu, capacity %zu, %zu subscribers at most: no "
                       "channel has these (capacity a power of two up to %zu, message size "
                       "1 to %zu, subscribers 1 to %zu). error info: %s\n",
                       options.message_size, options.capacity, options.max_subscribers,
                       kMaxCapacity, kMaxMessageSize, kMaxSubscribers, strerror(errno));
        return nullptr;
    }
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    std::unique_ptr<SubscriberEntry[]> table(new (std::nothrow)
                                                 SubscriberEntry[layout.max_subscribers]);
    if (!impl || !table) {
        errno = ENOMEM;
        ZORVAN_LIB_LOG(Error, kTag, __func__, "Channel: no memory. error info: %s\n",
                       strerror(errno));
        return nullptr;
    }
    impl->options = options;
    impl->layout = layout;
    impl->name = name;
    impl->subscribers = std::move(table);
    impl->ring.reset(AndroidAshmem::create_ashmem(name, layout.region_size));
    if (!impl->ring) {
        return nullptr;  // its line is logged
    }
    char* base = static_cast<char*>(impl->ring->get_shm_ptr());
    auto* header = new (base) ChannelHeader;
    header->magic = kMagic;
    header->version = kVersion;
    header->overflow = static_cast<uint32_t>(options.overflow);
    header->max_subscribers = static_cast<uint32_t>(layout.max_subscribers);
    header->message_size = layout.message_size;
    header->capacity = layout.capacity;
    header->slot_count = layout.slot_count;
    header->slot_stride = layout.slot_stride;
    header->ring_offset = layout.ring_offset;
    header->slots_offset = layout.slots_offset;
    header->region_size = layout.region_size;
    header->write_seq.store(0);
    header->closed.store(0);
    impl->header = header;
    impl->entries = reinterpret_cast<RingEntry*>(base + layout.ring_offset);
    for (uint64_t i = 0; i < layout.capacity; ++i) {
        new (&impl->entries[i]) RingEntry;
        impl->entries[i].seq.store(0);
    }
    impl->slots = base + layout.slots_offset;
    // Every mapping made from now on is read-only: subscribers read, only this one writes.
    if (impl->ring->set_prot(PROT_READ) < 0) {
        return nullptr;  // its line is logged
    }
    try {
        impl->ring_slot.assign(layout.capacity, kNoSlot);
        impl->slot_message.assign(layout.slot_count, 0);
        impl->free_slots.reserve(layout.slot_count);
        for (uint64_t s = layout.slot_count; s > 0; --s) {
            impl->free_slots.push_back(static_cast<uint32_t>(s - 1));
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        ZORVAN_LIB_LOG(Error, kTag, __func__, "Channel: no memory. error info: %s\n",
                       strerror(errno));
        return nullptr;
    }
    std::unique_ptr<Publisher> publisher(new (std::nothrow) Publisher(std::move(impl)));
    if (!publisher) {
        errno = ENOMEM;
        ZORVAN_LIB_LOG(Error, kTag, __func__, "Channel: no memory. error info: %s\n",
                       strerror(errno));
    }
    return publisher;
}

int Publisher::serve(const std::string& socket_path, const ServeOptions& options) {
    return impl_->ring->start_server(socket_path, options,
                                     ClientHandler{&serve_subscriber, impl_.get()});
}

void Publisher::stop() {
    impl_->ring->stop_server();
}

void* Publisher::loan(size_t size, int timeout_ms) {
    Impl& im = *impl_;
    if (im.loaned) {
        errno = EBUSY;
        ZORVAN_LIB_LOG(Error, kTag, __func__,
                       "Channel: a loan is out already; commit or abort it first. error info: "
                       "%s\n",
                       strerror(errno));
        return nullptr;
    }
    if (size > im.layout.message_size) {
        errno = EMSGSIZE;
        ZORVAN_LIB_LOG(Error, kTag, __func__,
                       "Channel: %zu bytes do not fit a message of %zu. error info: %s\n", size,
                       static_cast<size_t>(im.layout.message_size), strerror(errno));
        return nullptr;
    }
    if (im.sweep_wanted.load(std::memory_order_relaxed) &&
        im.sweep_wanted.exchange(false, std::memory_order_acquire)) {
        im.sweep();
    }
    const uint64_t seq = im.write_seq;
    if (im.options.overflow != Overflow::Overwrite && im.lagging(seq)) {
        if (im.options.overflow == Overflow::Fail) {
            im.sweep();  // a subscriber that died holds nothing back
            if (im.lagging(seq)) {
                errno = EAGAIN;
                return nullptr;  // expected under Fail: no line
            }
        } else if (!(timeout_ms != 0 && spin_until([&] { return !im.lagging(seq); })) &&
                   im.wait_for_room(seq, platform::Deadline(timeout_ms)) < 0) {
            return nullptr;  // ETIMEDOUT, the caller's bound: no line
        }
    }
    // A slot no ring entry names and no subscriber holds: there are more slots than ring
    // entries and holders together, so one is always found.
    for (size_t i = im.free_slots.size(); i > 0; --i) {
        const uint32_t slot = im.free_slots[i - 1];
        if (!im.held(slot)) {
            im.free_slots[i - 1] = im.free_slots.back();
            im.free_slots.pop_back();
            im.loaned = true;
            im.loan_slot = slot;
            return im.slots + static_cast<uint64_t>(slot) * im.layout.slot_stride;
        }
    }
    errno = EAGAIN;
    ZORVAN_LIB_LOG(Error, kTag, __func__, "Channel: no free slot. error info: %s\n",
                   strerror(errno));
    return nullptr;
}

int Publisher::commit(size_t size) {
    Impl& im = *impl_;
    if (!im.loaned) {
        errno = EINVAL;
        ZORVAN_LIB_LOG(Error, kTag, __func__, "Channel: no loan to commit. error info: %s\n",
                       strerror(errno));
        return -1;
    }
    if (size > im.layout.message_size) {
        errno = EMSGSIZE;
        ZORVAN_LIB_LOG(Error, kTag, __func__,
                       "Channel: %zu bytes do not fit a message of %zu. error info: %s\n", size,
                       static_cast<size_t>(im.layout.message_size), strerror(errno));
        return -1;
    }
    const uint64_t seq = im.write_seq;
    const size_t position = seq & (im.layout.capacity - 1);
    RingEntry& entry = im.entries[position];
    // Readers that see 0, or another number, before or after reading the slot and size know
    // the entry changed under them: the slot and size are stored with release, after the 0.
    // Under Overwrite the 0 is also the store a subscriber's hold races with (held()), which
    // needs it sequentially consistent; otherwise no slot a subscriber may hold is reused.
    entry.seq.store(0, im.options.overflow == Overflow::Overwrite ? std::memory_order_seq_cst
                                                                  : std::memory_order_relaxed);
    entry.slot.store(im.loan_slot, std::memory_order_release);
    entry.size.store(static_cast<uint32_t>(size), std::memory_order_release);
    entry.seq.store(seq + 1, std::memory_order_release);
    im.write_seq = seq + 1;
    im.header->write_seq.store(seq + 1, std::memory_order_seq_cst);
    const uint32_t replaced = im.ring_slot[position];
    im.ring_slot[position] = im.loan_slot;
    im.slot_message[im.loan_slot] = seq + 1;
    if (replaced != kNoSlot) {
        im.free_slots.push_back(replaced);
    }
    im.loaned = false;
    im.loan_slot = kNoSlot;
    im.wake_sleepers();
    return 0;
}

void Publisher::abort() {
    Impl& im = *impl_;
    if (im.loaned) {
        im.free_slots.push_back(im.loan_slot);
        im.loaned = false;
        im.loan_slot = kNoSlot;
    }
}

int Publisher::send(const void* data, size_t size, int timeout_ms) {
    void* slot = loan(size, timeout_ms);
    if (slot == nullptr) {
        return -1;
    }
    std::memcpy(slot, data, size);
    return commit(size);
}

size_t Publisher::subscribers() const {
    return impl_->sweep();
}

const ChannelOptions& Publisher::options() const {
    return impl_->options;
}

}  // namespace IPC
}  // namespace Zorvan
