// Hostile subscribers against a real Publisher.
//
// A real Publisher serves in this process; hostile subscribers attach by speaking the
// handshake themselves, map their control blocks writable and the ring read-only, and, from
// the input, write anything into their control blocks (cursor, hold, asleep,
// publisher_waiting), send wake-ups, floods of bytes and descriptors on their connections, stop
// reading them, try to write or resize the ring and the control block through the descriptors
// they were given, and hang up, between the publisher's loan,
// commit, abort and send calls (timeout 0 or a few ms) under the overflow policy the input
// picks. An honest Subscriber may be attached too.
//
// Whatever the hostile ones write:
//   - a loan lies in the publisher's ring, at a slot of the layout, that no ring entry names
//     and the honest subscriber does not hold (a hostile one's hold is believed only while
//     its cursor could be at that message); the publisher never crashes (ASan) and never
//     writes outside the ring (what it commits is read back from the ring);
//   - loan() and send() fail only as their policy says, and only when a subscriber still
//     connected lags a whole ring behind: EAGAIN under Fail, ETIMEDOUT under Block, never
//     under Overwrite (once a hostile subscriber has moved its cursor back, the publisher may
//     or may not believe that lag); EMSGSIZE, EBUSY and EINVAL where the calls are misused;
//     no call waits beyond its timeout (commit() and subscribers() not at all);
//   - subscribers() counts those still connected, and a new one is let in while there is room;
//   - the descriptors the subscribers hold cannot write, grow or shrink the ring, nor resize
//     the control block;
//   - the honest subscriber reads every message whole, in order, and under Overwrite loses
//     exactly those the ring no longer holds; a message it holds stays intact; after the
//     publisher is gone it reads what is left, then EPIPE;
//   - no descriptor is left open once the input is done.
//
// Input layout (missing bytes read as 0):
//   6 bytes    message size, capacity, max_subscribers, overflow, hostile subscribers at first
//              (1 or 2), whether an honest subscriber attaches
//   then       up to kMaxOps operations (see Op), each followed by its own arguments
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel/channel_layout.h"
#include "fuzz_support.h"
#include "os/fd_passing.h"
#include "zorvan/ipc.h"

namespace {

namespace ch = Zorvan::IPC::channel;
using Zorvan::IPC::AttachOptions;
using Zorvan::IPC::ChannelOptions;
using Zorvan::IPC::Overflow;
using Zorvan::IPC::Publisher;
using Zorvan::IPC::Subscriber;
using zorvan_fuzz::fail;
using zorvan_fuzz::Input;

constexpr char kName[] = "hostile_subscriber_fuzzer";
constexpr size_t kMaxOps = 64;
constexpr size_t kMaxHostile = 4;
constexpr int kAttachTimeoutMs = 10000;
// How far past its timeout a call may return before it counts as waiting beyond it: a guard
// for a machine whose scheduler stalls the process, far above what any call takes.
constexpr long long kLateMs = 2000;

const size_t kMessageSizes[] = {1, 16, 64, 100, 4096};
const size_t kCapacities[] = {1, 2, 4, 8};
const size_t kMaxSubscribers[] = {1, 2, 3, 4};
const int kTimeouts[] = {0, 0, 0, 1, 2};
constexpr size_t kLargestMessage = 4096;

template <typename T, size_t N>
T choose(const T (&values)[N], uint8_t b) {
    return values[b % N];
}

enum class Op {
    Loan,  // then commit, abort or keep the loan out
    Send,
    SendMany,  // sends with timeout 0 until one fails or n are sent
    Commit,
    Abort,
    WriteCursor,
    WriteHold,
    WriteAsleep,
    WritePublisherWaiting,
    WakePublisher,    // a byte sent on the connection
    Flood,            // bytes sent on the connection until the publisher's queue is full
    PassDescriptors,  // descriptors sent on the connection, never asked for
    TryWriteRing,   // write, map writable, punch or resize the ring; resize the control block
    HangUp,
    ShutWrite,
    Attach,  // one more hostile subscriber
    Count,   // subscribers()
    HonestPeek,
    HonestRelease,
    HonestReceive,
    kCount
};

uint8_t pattern(uint64_t seq, size_t i) {
    return static_cast<uint8_t>(seq * 131 + i * 7 + 1);
}

void fill(void* at, uint64_t seq, size_t size) {
    auto* p = static_cast<uint8_t*>(at);
    for (size_t i = 0; i < size; ++i) {
        p[i] = pattern(seq, i);
    }
}

bool filled(const void* at, uint64_t seq, size_t size) {
    const auto* p = static_cast<const uint8_t*>(at);
    for (size_t i = 0; i < size; ++i) {
        if (p[i] != pattern(seq, i)) {
            return false;
        }
    }
    return true;
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Run {
    std::string dir;
    std::string path;
};
Run* g_run = nullptr;

void remove_run_dir() {
    if (g_run != nullptr) {
        unlink(g_run->path.c_str());
        rmdir(g_run->dir.c_str());
    }
}

// A subscriber that speaks the handshake itself.
struct Hostile {
    int sock = -1;
    int fds[ch::kAnswerFds] = {-1, -1};
    ch::SubscriberControl* control = nullptr;
    bool connected = false;

    ~Hostile() {
        if (control != nullptr) {
            munmap(control, ch::kControlSize);
        }
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (sock >= 0) {
            close(sock);
        }
    }
};

class Game {
  public:
    Game(Publisher& pub, const ChannelOptions& o) : pub_(pub), o_(o) {
        if (!ch::make_layout(o.message_size, o.capacity, o.max_subscribers, &l_)) {
            fail(kName, "the fuzzer's options make no layout");
        }
    }
    ~Game() {
        if (ring_ != nullptr) {
            munmap(const_cast<char*>(ring_), ring_size_);
        }
    }

    // One more hostile subscriber: let in while there is room, turned away ('F') otherwise.
    void attach_hostile() {
        if (hostile_.size() >= kMaxHostile) {
            return;
        }
        const size_t live = count();
        const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, g_run->path.c_str(), g_run->path.size());
        if (sock < 0 || connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
            fail(kName, std::string("cannot connect: ") + strerror(errno));
        }
        auto h = std::make_unique<Hostile>();
        h->sock = sock;
        char byte = 0;
        const int rc = Zorvan::platform::ReceiveFds(sock, &byte, h->fds, ch::kAnswerFds);
        zorvan_fuzz::trace("hostile attach with %zu live: '%c'\n", live, byte);
        if (live >= o_.max_subscribers) {
            if (rc == 0 || byte != ch::kFullByte) {
                fail(kName, "a subscriber beyond the most was let in");
            }
            return;  // closed with h
        }
        if (rc < 0 || byte != ch::kAnswerByte) {
            fail(kName,
                 std::string("a subscriber was turned away with room left: ") + strerror(errno));
        }
        void* block = mmap(nullptr, ch::kControlSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                           h->fds[ch::kControlFd], 0);
        if (block == MAP_FAILED) {
            fail(kName,
                 std::string("the control block cannot be mapped writable: ") + strerror(errno));
        }
        h->control = static_cast<ch::SubscriberControl*>(block);
        h->connected = true;
        if (h->control->cursor.load() != commits()) {
            fail(kName, "a new subscriber does not start at what was committed");
        }
        if (ring_ == nullptr) {
            map_ring(h->fds[ch::kRingFd]);
        }
        hostile_.push_back(std::move(h));
    }

    void attach_honest() {
        if (count() >= o_.max_subscribers) {
            return;
        }
        AttachOptions options;
        options.timeout_ms = kAttachTimeoutMs;
        honest_ = Subscriber::attach(g_run->path, options);
        if (!honest_) {
            fail(kName, std::string("the honest subscriber could not attach: ") + strerror(errno));
        }
        honest_next_ = commits();
    }

    void play(Input& in) {
        for (size_t op = 0; op < kMaxOps && !in.done(); ++op) {
            step(in);
            check_held();
        }
    }

    // The publisher goes: the honest subscriber reads what is left, then EPIPE.
    void finish(std::unique_ptr<Publisher> pub) {
        const uint64_t total = commits();
        pub.reset();
        if (!honest_) {
            return;
        }
        if (honest_holding_) {
            honest_release();
        }
        for (;;) {
            size_t size = 0;
            const void* data = honest_->peek(&size, 0);
            if (data == nullptr) {
                if (errno != EPIPE) {
                    fail(kName, std::string("after the publisher went: ") + strerror(errno));
                }
                break;
            }
            honest_taken(data, size);
            honest_release();
        }
        if (honest_next_ != total) {
            fail(kName,
                 "the honest subscriber did not read all that was committed before "
                 "EPIPE");
        }
    }

  private:
    uint64_t commits() const { return sizes_.size(); }

    size_t count() {
        const long long begun = now_ms();
        const size_t live = pub_.subscribers();
        if (now_ms() - begun > kLateMs) {
            fail(kName, "subscribers() waited");
        }
        size_t connected = honest_ ? 1 : 0;
        for (const auto& h : hostile_) {
            connected += h->connected;
        }
        if (live != connected) {
            fail(kName, "subscribers() says " + std::to_string(live) + ", " +
                            std::to_string(connected) + " are connected");
        }
        return live;
    }

    void map_ring(int fd) {
        struct stat st;
        if (fstat(fd, &st) < 0 || static_cast<uint64_t>(st.st_size) < l_.region_size) {
            fail(kName, "the ring is smaller than its layout");
        }
        ring_size_ = static_cast<size_t>(st.st_size);
        void* p = mmap(nullptr, ring_size_, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            fail(kName, "the ring cannot be mapped");
        }
        ring_ = static_cast<const char*>(p);
        // The publisher's own mapping: the one writable mapping of the ring.
        for (const zorvan_fuzz::Range& r : zorvan_fuzz::mappings_of(st.st_dev, st.st_ino)) {
            if (r.writable) {
                if (pub_base_ != 0) {
                    fail(kName, "the ring is mapped writable twice");
                }
                pub_base_ = r.begin;
                pub_end_ = r.end;
            }
        }
        if (pub_base_ == 0) {
            fail(kName, "the publisher's mapping of the ring is not in /proc/self/maps");
        }
    }

    const ch::RingEntry& entry(uint64_t i) const {
        return reinterpret_cast<const ch::RingEntry*>(ring_ + l_.ring_offset)[i];
    }

    // Whether a subscriber still connected lags a whole ring behind message `seq`.
    bool lagging(uint64_t seq, bool only_connected) const {
        if (seq < o_.capacity) {
            return false;
        }
        if (honest_ && honest_next_ <= seq - o_.capacity) {
            return true;
        }
        for (const auto& h : hostile_) {
            if ((h->connected || !only_connected) && h->control != nullptr &&
                h->control->cursor.load() <= seq - o_.capacity) {
                return true;
            }
        }
        return false;
    }

    // What loan()/send() must do now, for `size` bytes: 0 (a slot), or the errno.
    int expected(size_t size) const {
        if (loaned_) {
            return EBUSY;
        }
        if (size > o_.message_size) {
            return EMSGSIZE;
        }
        if (o_.overflow == Overflow::Overwrite || !lagging(commits(), true)) {
            return 0;
        }
        return o_.overflow == Overflow::Fail ? EAGAIN : ETIMEDOUT;
    }

    // Whether loan()/send() ending with `err` (0: a slot) agrees with `want`. A cursor moved
    // back is not believed by the publisher: a lag seen only through one may or may not hold
    // it back.
    bool agrees(int want, int err) const {
        if (err == want) {
            return true;
        }
        const int policy = o_.overflow == Overflow::Fail ? EAGAIN : ETIMEDOUT;
        return cursor_moved_back_ && o_.overflow != Overflow::Overwrite &&
               ((want == 0 && err == policy) || (want == policy && err == 0));
    }

    void check_timely(long long begun, int timeout_ms, const char* what) const {
        if (now_ms() - begun > timeout_ms + kLateMs) {
            fail(kName, std::string(what) + " waited beyond its timeout of " +
                            std::to_string(timeout_ms) + " ms");
        }
    }

    // Fails unless `slot` is named by none of the first `messages` ring entries but entry
    // `except`, and held by no subscriber still connected.
    void check_free(uint32_t slot, uint64_t messages, uint64_t except, const char* what) const {
        const uint64_t named = messages < o_.capacity ? messages : o_.capacity;
        for (uint64_t i = 0; i < named; ++i) {
            if (i != except && entry(i).slot.load() == slot) {
                fail(kName, std::string(what) + " used a slot another ring entry names");
            }
        }
        if (honest_holding_ && honest_slot_ == slot) {
            fail(kName, std::string(what) + " used the slot the honest subscriber holds");
        }
    }

    // The slot a loan gave, checked: inside the publisher's ring, free and unheld.
    uint32_t loaned_slot(const void* p, size_t size) const {
        const auto at = reinterpret_cast<uintptr_t>(p);
        const uintptr_t slots = pub_base_ + l_.slots_offset;
        if (at < slots || at >= pub_end_ || (at - slots) % l_.slot_stride != 0 ||
            (at - slots) / l_.slot_stride >= l_.slot_count ||
            at + size > pub_base_ + l_.region_size) {
            fail(kName, "loan() gave memory outside the ring's slots");
        }
        const auto slot = static_cast<uint32_t>((at - slots) / l_.slot_stride);
        check_free(slot, commits(), UINT64_MAX, "loan()");
        return slot;
    }

    // Checks the ring after message commits() - 1 went in, of `size` bytes, into `slot`.
    void committed(uint32_t slot, size_t size) {
        sizes_.push_back(static_cast<uint32_t>(size));
        const uint64_t seq = commits();
        const auto* header = reinterpret_cast<const ch::ChannelHeader*>(ring_);
        const ch::RingEntry& e = entry((seq - 1) & (o_.capacity - 1));
        if (header->write_seq.load() != seq || e.seq.load() != seq || e.slot.load() != slot ||
            e.size.load() != size) {
            fail(kName, "the ring does not show the commit");
        }
        if (!filled(ring_ + l_.slots_offset + slot * l_.slot_stride, seq - 1, size)) {
            fail(kName, "the ring does not hold the bytes committed");
        }
    }

    size_t pick_size(Input& in) const {
        const uint8_t b = in.byte();
        switch (b % 8) {
            case 0:
                return o_.message_size + 1 + in.byte();
            case 1:
                return 0;
            case 2:
                return o_.message_size;
            default:
                return in.u32() % (o_.message_size + 1);
        }
    }

    void loan(Input& in) {
        const size_t size = pick_size(in);
        const int timeout = choose(kTimeouts, in.byte());
        const uint8_t then = in.byte();
        const int want = expected(size);
        const long long begun = now_ms();
        errno = 0;
        void* p = pub_.loan(size, timeout);
        const int err = errno;
        check_timely(begun, timeout, "loan()");
        zorvan_fuzz::trace("loan %zu, %d ms: %s\n", size, timeout, p ? "slot" : strerror(err));
        if (p == nullptr) {
            if (!agrees(want, err)) {
                fail(kName, std::string("loan() failed with ") + strerror(err) + ", expected " +
                                (want ? strerror(want) : "a slot"));
            }
            return;
        }
        if (!agrees(want, 0)) {
            fail(kName,
                 std::string("loan() gave a slot where ") + strerror(want) + " was expected");
        }
        loan_slot_ = loaned_slot(p, size);
        loaned_ = true;
        loan_at_ = p;
        fill(p, commits(), size);
        if (then % 4 == 1) {
            pub_.abort();
            loaned_ = false;
        } else if (then % 4 != 2) {
            commit(size);
        }
    }

    void commit(size_t size) {
        const long long begun = now_ms();
        errno = 0;
        const bool was_loaned = loaned_;
        if (was_loaned && size <= o_.message_size) {
            fill(loan_at_, commits(), size);
        }
        const int rc = pub_.commit(size);
        const int err = errno;
        check_timely(begun, 0, "commit()");
        const int want = !was_loaned ? EINVAL : size > o_.message_size ? EMSGSIZE : 0;
        if ((rc == 0) != (want == 0) || (rc != 0 && err != want)) {
            fail(kName, std::string("commit() gave ") + std::to_string(rc) + " " + strerror(err));
        }
        if (rc == 0) {
            loaned_ = false;
            committed(loan_slot_, size);
        }
    }

    bool send(size_t size, int timeout) {
        static uint8_t buffer[kLargestMessage + 256];
        const int want = expected(size);
        if (size <= o_.message_size) {
            fill(buffer, commits(), size);
        }
        const long long begun = now_ms();
        errno = 0;
        const int rc = pub_.send(buffer, size, timeout);
        const int err = errno;
        check_timely(begun, timeout, "send()");
        zorvan_fuzz::trace("send %zu, %d ms: %s\n", size, timeout,
                           rc == 0 ? "sent" : strerror(err));
        if (rc != 0) {
            if (!agrees(want, err)) {
                fail(kName, std::string("send() failed with ") + strerror(err) + ", expected " +
                                (want ? strerror(want) : "success"));
            }
            return false;
        }
        if (!agrees(want, 0)) {
            fail(kName, std::string("send() succeeded where ") + strerror(want) + " was expected");
        }
        // The slot is the one the new entry names; it must have been free and unheld.
        const uint64_t seq = commits() + 1;
        const uint32_t slot = entry((seq - 1) & (o_.capacity - 1)).slot.load();
        if (slot >= l_.slot_count) {
            fail(kName, "send() committed a slot outside the ring");
        }
        check_free(slot, seq, (seq - 1) & (o_.capacity - 1), "send()");
        committed(slot, size);
        return true;
    }

    Hostile* pick_hostile(Input& in) {
        if (hostile_.empty()) {
            (void)in.byte();
            return nullptr;
        }
        return hostile_[in.byte() % hostile_.size()].get();
    }

    uint64_t cursor_value(Input& in) {
        const uint64_t seq = commits();
        switch (in.byte() % 6) {
            case 0:
                return 0;
            case 1:
                return seq;
            case 2:
                return seq - o_.capacity - in.byte() % 4;
            case 3:
                return seq + 1 + in.byte();
            case 4:
                return UINT64_MAX;
            default:
                return in.u64();
        }
    }

    uint32_t hold_value(Input& in) {
        switch (in.byte() % 5) {
            case 0:
                return 0;
            case 1:
                return loan_slot_ + 1;  // the loan out, if any
            case 2: {
                const uint64_t named = commits() < o_.capacity ? commits() : o_.capacity;
                return named ? entry(in.byte() % named).slot.load() + 1 : 1;
            }
            case 3:
                return static_cast<uint32_t>(in.byte() % (l_.slot_count + 2));
            default:
                return in.u32();
        }
    }

    void try_write_ring(Hostile& h, Input& in) {
        const int ring = h.fds[ch::kRingFd];
        const uint8_t how = in.byte() % 6;
        const off_t at = static_cast<off_t>(in.u32() % ring_size_);
        const char junk[8] = {'h', 'o', 's', 't', 'i', 'l', 'e', '!'};
        bool done = false;
        switch (how) {
            case 0:
                done = pwrite(ring, junk, sizeof(junk), at) > 0;
                break;
            case 1: {
                void* p = mmap(nullptr, ring_size_, PROT_READ | PROT_WRITE, MAP_SHARED, ring, 0);
                done = p != MAP_FAILED;
                if (done) {
                    munmap(p, ring_size_);
                }
                break;
            }
            case 2:
                done = fallocate(ring, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                                 static_cast<off_t>(ring_size_)) == 0;
                break;
            case 3:
                done = ftruncate(ring, at) == 0 ||
                       ftruncate(ring, static_cast<off_t>(ring_size_) * 2) == 0;
                break;
            case 4:
                done = ftruncate(h.fds[ch::kControlFd], 0) == 0 ||
                       ftruncate(h.fds[ch::kControlFd], 2 * ch::kControlSize) == 0;
                break;
            default:
                done = fcntl(ring, F_ADD_SEALS, F_SEAL_WRITE) == 0;
                break;
        }
        if (done) {
            fail(kName,
                 "a subscriber's descriptor changed the ring or resized its control block "
                 "(way " +
                     std::to_string(how) + ")");
        }
    }

    void step(Input& in) {
        switch (in.pick<Op>()) {
            case Op::Loan:
                loan(in);
                break;
            case Op::Send: {
                const size_t size = pick_size(in);
                send(size, choose(kTimeouts, in.byte()));
                break;
            }
            case Op::SendMany: {
                const unsigned n = in.byte() % 40;
                const size_t size = in.byte() % (o_.message_size + 1);
                for (unsigned i = 0; i < n && send(size, 0); ++i) {
                }
                break;
            }
            case Op::Commit:
                commit(pick_size(in));
                break;
            case Op::Abort:
                pub_.abort();
                loaned_ = false;
                break;
            case Op::WriteCursor:
                if (Hostile* h = pick_hostile(in)) {
                    const uint64_t value = cursor_value(in);
                    cursor_moved_back_ |= value < h->control->cursor.load();
                    h->control->cursor.store(value);
                }
                break;
            case Op::WriteHold:
                if (Hostile* h = pick_hostile(in)) {
                    h->control->hold.store(hold_value(in));
                }
                break;
            case Op::WriteAsleep:
                if (Hostile* h = pick_hostile(in)) {
                    h->control->asleep.store(in.byte() % 4 == 0 ? in.u32() : 1);
                }
                break;
            case Op::WritePublisherWaiting:
                if (Hostile* h = pick_hostile(in)) {
                    h->control->publisher_waiting.store(in.byte() % 4 == 0 ? in.u32() : 0);
                }
                break;
            case Op::WakePublisher:
                if (Hostile* h = pick_hostile(in); h != nullptr && h->connected) {
                    (void)::send(h->sock, "w", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                }
                break;
            case Op::Flood:
                if (Hostile* h = pick_hostile(in); h != nullptr && h->connected) {
                    zorvan_fuzz::flood(h->sock);
                }
                break;
            case Op::PassDescriptors:
                if (Hostile* h = pick_hostile(in); h != nullptr && h->connected) {
                    zorvan_fuzz::pass_descriptors(h->sock);
                }
                break;
            case Op::TryWriteRing:
                if (Hostile* h = pick_hostile(in)) {
                    try_write_ring(*h, in);
                }
                break;
            case Op::HangUp:
                if (Hostile* h = pick_hostile(in); h != nullptr && h->connected) {
                    close(h->sock);
                    h->sock = -1;
                    h->connected = false;
                }
                break;
            case Op::ShutWrite:
                if (Hostile* h = pick_hostile(in); h != nullptr && h->connected) {
                    shutdown(h->sock, SHUT_WR);
                    h->connected = false;
                }
                break;
            case Op::Attach:
                attach_hostile();
                break;
            case Op::Count:
                count();
                break;
            case Op::HonestPeek:
                honest_peek();
                break;
            case Op::HonestRelease:
                honest_release();
                break;
            case Op::HonestReceive:
                honest_receive(in.byte() % 4 == 0 ? in.byte() % (o_.message_size + 1)
                                                  : o_.message_size);
                break;
            default:
                break;
        }
    }

    // The message the honest subscriber must get next: under Overwrite the oldest the ring
    // still holds.
    uint64_t honest_due() const {
        const uint64_t written = commits();
        if (o_.overflow == Overflow::Overwrite && written - honest_next_ > o_.capacity) {
            return written - o_.capacity;
        }
        return honest_next_;
    }

    void honest_taken(const void* data, size_t size) {
        const uint64_t due = honest_due();
        if (due >= commits()) {
            fail(kName, "the honest subscriber got a message nobody committed");
        }
        if (size != sizes_[due] || !filled(data, due, size)) {
            fail(kName,
                 "the honest subscriber got message " + std::to_string(due) + " wrong or torn");
        }
        if (honest_->lost() != honest_lost_ + (due - honest_next_)) {
            fail(kName, "the honest subscriber's lost() is " + std::to_string(honest_->lost()) +
                            ", not " + std::to_string(honest_lost_ + (due - honest_next_)));
        }
        honest_lost_ += due - honest_next_;
        honest_next_ = due;
        honest_holding_ = true;
        honest_data_ = data;
        honest_size_ = size;
        honest_slot_ = entry(due & (o_.capacity - 1)).slot.load();
    }

    void honest_peek() {
        if (!honest_) {
            return;
        }
        size_t size = 0;
        errno = 0;
        const void* data = honest_->peek(&size, 0);
        zorvan_fuzz::trace("honest peek: %s\n", data ? "message" : strerror(errno));
        if (honest_holding_) {
            if (data != honest_data_ || size != honest_size_) {
                fail(kName, "a second peek() before release() gave another message");
            }
            return;
        }
        if (data == nullptr) {
            if (errno != ETIMEDOUT || honest_due() < commits()) {
                fail(kName, std::string("the honest subscriber found nothing: ") + strerror(errno));
            }
            return;
        }
        honest_taken(data, size);
    }

    void honest_release() {
        if (!honest_) {
            return;
        }
        honest_->release();
        if (honest_holding_) {
            honest_holding_ = false;
            ++honest_next_;
        }
    }

    void honest_receive(size_t capacity) {
        if (!honest_) {
            return;
        }
        static uint8_t buffer[kLargestMessage];
        if (honest_holding_) {
            honest_release();
        }
        const uint64_t due = honest_due();
        errno = 0;
        const ssize_t n = honest_->receive(buffer, capacity, 0);
        zorvan_fuzz::trace("honest receive into %zu: %zd\n", capacity, n);
        if (due >= commits()) {
            if (n >= 0 || errno != ETIMEDOUT) {
                fail(kName, "receive() with nothing committed did not say ETIMEDOUT");
            }
            return;
        }
        if (n < 0) {
            if (errno != EMSGSIZE || sizes_[due] <= capacity) {
                fail(kName, std::string("receive() failed: ") + strerror(errno));
            }
            // Left held: peek() gives it.
            honest_peek();
            if (!honest_holding_) {
                fail(kName, "receive() said EMSGSIZE but left nothing held");
            }
            return;
        }
        honest_taken(buffer, static_cast<size_t>(n));
        honest_holding_ = false;
        ++honest_next_;
    }

    // The message the honest subscriber holds is as the publisher committed it.
    void check_held() const {
        if (honest_holding_ && !filled(honest_data_, honest_next_, honest_size_)) {
            fail(kName, "the message the honest subscriber holds changed under it");
        }
    }

    Publisher& pub_;
    ChannelOptions o_;
    ch::Layout l_;
    const char* ring_ = nullptr;  // read-only, through a subscriber's descriptor
    size_t ring_size_ = 0;
    uintptr_t pub_base_ = 0;
    uintptr_t pub_end_ = 0;
    std::vector<std::unique_ptr<Hostile>> hostile_;
    std::vector<uint32_t> sizes_;  // of every message committed
    bool loaned_ = false;
    bool cursor_moved_back_ = false;
    void* loan_at_ = nullptr;
    uint32_t loan_slot_ = UINT32_MAX;

    std::unique_ptr<Subscriber> honest_;
    uint64_t honest_next_ = 0;  // the number of the message it holds or reads next
    uint64_t honest_lost_ = 0;
    bool honest_holding_ = false;
    const void* honest_data_ = nullptr;
    size_t honest_size_ = 0;
    uint32_t honest_slot_ = UINT32_MAX;
};

void run(Input& in) {
    ChannelOptions o;
    o.message_size = choose(kMessageSizes, in.byte());
    o.capacity = choose(kCapacities, in.byte());
    o.max_subscribers = choose(kMaxSubscribers, in.byte());
    o.overflow = static_cast<Overflow>(in.byte() % 3);
    const size_t first_hostile = 1 + in.byte() % 2;
    const bool with_honest = in.byte() % 2 == 0;

    std::unique_ptr<Publisher> pub = Publisher::create("hostile-subscribers", o);
    if (!pub || pub->serve(g_run->path) != 0) {
        fail(kName, std::string("the publisher could not serve: ") + strerror(errno));
    }
    {
        Game game(*pub, o);
        game.attach_hostile();  // the first one maps the ring for the checks
        if (with_honest) {
            game.attach_honest();
        }
        for (size_t i = 1; i < first_hostile; ++i) {
            game.attach_hostile();
        }
        game.play(in);
        game.finish(std::move(pub));
    }
    unlink(g_run->path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static Run run;
    char templ[] = "/tmp/zorvan-fuzz-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        fail(kName, "mkdtemp failed");
    }
    run.dir = templ;
    run.path = run.dir + "/channel";
    g_run = &run;
    std::atexit(remove_run_dir);
    Zorvan::set_zorvan_log_sink(&zorvan_fuzz::count_line, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const zorvan_fuzz::FdCheck fds(kName);
    {
        Input in(data, size);
        run(in);
    }
    fds.verify();
    return 0;
}
