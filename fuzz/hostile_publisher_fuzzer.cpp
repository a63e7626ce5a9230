// A hostile publisher against a real Subscriber.
//
// The fuzzer is the publisher. It listens at a socket path and answers the subscriber's attach
// itself with the channel's answer (one byte and two descriptors: a ring memfd sealed against
// writable mappings, and a control block), keeping a writable mapping of its own ring. From
// the input it writes the header, then, between the subscriber's peek(), release() and
// receive() calls (timeout 0 or 1 ms), ring entries, write_seq, closed, slot bytes and the
// control block, and sends wake-ups, floods of bytes and descriptors on the connection.
//
// Whatever the ring says:
//   - the attach succeeds when the answer and the header are a channel's, and fails (EPROTO,
//     EUSERS for the full byte) when the answer is not one;
//   - every message peek() gives lies inside the subscriber's own mapping of the ring, at a
//     slot of the layout its options make, is no larger than the message size, and shows the
//     ring's bytes; it is a message that a ring entry names, numbered no lower than the one
//     before it; peeking again before release() gives the same message;
//     the control block holds its slot while it is held, and nothing once released;
//   - a peek that finds nothing says ETIMEDOUT (asleep is 1 when it waited), or EPIPE once the publisher
//     has closed or hung up, or EPROTO; EPROTO only after the ring was written as no
//     publisher writes it; with an honest ring, what was neither read nor lost is counted;
//   - a release while publisher_waiting is 1 clears it and sends a byte on the connection;
//   - nothing crashes, reads outside its mapping (SEGV, ASan) or waits beyond its timeout
//     (libFuzzer's -timeout), and no descriptor is left open once the subscriber is deleted.
//
// Input layout (missing bytes read as 0):
//   5 bytes    message size, capacity, max_subscribers, overflow, header (HeaderMode below)
//   ...        the header's own bytes when it is not written faithfully
//   4 bytes    ring size, answer flaw, where the control block's cursor starts, write_seq
//   then       up to kMaxOps operations (see Op), each followed by its own arguments
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "channel/channel_layout.h"
#include "fuzz_support.h"
#include "os/fd_passing.h"
#include "zorvan/ipc.h"

namespace {

namespace ch = Zorvan::IPC::channel;
using Zorvan::IPC::AttachOptions;
using Zorvan::IPC::Subscriber;
using zorvan_fuzz::fail;
using zorvan_fuzz::Input;

constexpr char kName[] = "hostile_publisher_fuzzer";
constexpr size_t kMaxOps = 64;
// A guard against a hang of the fake server's accept, never reached when the client connects.
constexpr int kConnectWaitMs = 10000;
constexpr int kAttachTimeoutMs = 10000;

const uint64_t kMessageSizes[] = {1, 8, 56, 64, 65, 200, 4096};
const uint64_t kCapacities[] = {1, 2, 4, 8, 16, 64};
const uint64_t kMaxSubscribers[] = {1, 2, 5, 16};
constexpr size_t kLargestMessage = 4096;

template <typename T, size_t N>
T choose(const T (&values)[N], uint8_t b) {
    return values[b % N];
}

// The header's twelve fields, in order.
constexpr size_t kHeaderFields = 12;

enum class HeaderMode { Faithful, OneField, Raw };

enum class RingSize { Exact, Larger, Short, HeaderOnly, LessThanHeader, kCount };

// What is wrong with the answer to the attach.
enum class Flaw {
    None,
    ExtraFd,          // one descriptor more than the answer has: let go of, the rest works
    BytesBehind,      // the answer, then at once bytes and descriptors: wake-ups, the rest works
    WrongByte,        // 'X' with the two descriptors
    FullByte,         // 'F' alone, as a channel full of subscribers answers
    OneFd,            // the answer without its last descriptor
    WritableRing,     // a ring that a mapping could write
    SmallControl,     // a control block smaller than kControlSize
    ReadOnlyControl,  // a control block the subscriber cannot write
    PipeAsRing,       // a pipe where the ring belongs
    PipeAsControl,    // a pipe where the control block belongs
    NoAnswer,         // the connection closed unanswered
    kCount
};

bool refused(Flaw f) {
    return f != Flaw::None && f != Flaw::ExtraFd && f != Flaw::BytesBehind;
}

enum class Op {
    Commit,            // what a publisher does: entry, then write_seq
    CommitMany,        // several at once, lapping the ring
    WriteSeq,          // write_seq set to anything
    WriteEntry,        // a ring entry set to anything
    WriteHeaderField,  // the header rewritten after the attach
    SetClosed,
    WriteSlot,  // bytes of a slot rewritten, held or not
    Peek,
    Release,
    Receive,
    WakeSubscriber,       // a byte sent on the connection
    SetPublisherWaiting,  // as a publisher that waits for it
    ScribbleControl,      // any field of the control block set to anything
    HangUp,               // the publisher's connection shut
    Flood,                // bytes sent on the connection until the subscriber's queue is full
    PassDescriptors,      // descriptors sent on the connection, never asked for
    kCount
};

// The fuzzer's own state of the channel it plays.
struct Fake {
    int ring_fd = -1;
    int control_fd = -1;
    int extra_fd = -1;
    int pipe_fds[2] = {-1, -1};
    int listener = -1;
    int conn = -1;
    char* ring = nullptr;  // writable
    size_t ring_size = 0;
    ch::SubscriberControl* control = nullptr;
    size_t control_size = 0;

    ~Fake() {
        if (ring != nullptr) {
            munmap(ring, ring_size);
        }
        if (control != nullptr) {
            munmap(control, control_size);
        }
        for (int fd : {ring_fd, control_fd, extra_fd, pipe_fds[0], pipe_fds[1], listener, conn}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    ch::ChannelHeader* header() const { return reinterpret_cast<ch::ChannelHeader*>(ring); }
};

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

int make_memfd(const char* name, size_t size) {
    const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) < 0) {
        fail(kName, std::string("memfd of ") + std::to_string(size) + " bytes: " + strerror(errno));
    }
    return fd;
}

void* map_writable(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        fail(kName, std::string("mmap: ") + strerror(errno));
    }
    return p;
}

void seal(int fd, int seals) {
    if (fcntl(fd, F_ADD_SEALS, seals) < 0) {
        fail(kName, std::string("F_ADD_SEALS: ") + strerror(errno));
    }
}

uint64_t changed(Input& in, uint64_t original) {
    switch (in.byte() % 4) {
        case 0:
            return original ^ (uint64_t{1} << (in.byte() % 64));
        case 1:
            return original +
                   static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(in.byte())));
        case 2:
            return in.u64();
        default:
            return 0;
    }
}

// Sets field `index` of the header (see kHeaderFields) to `value`, cut to the field's width.
void set_header_field(ch::ChannelHeader* h, size_t index, uint64_t value) {
    const auto u32 = static_cast<uint32_t>(value);
    switch (index % kHeaderFields) {
        case 0:
            h->magic = u32;
            break;
        case 1:
            h->version = u32;
            break;
        case 2:
            h->overflow = u32;
            break;
        case 3:
            h->max_subscribers = u32;
            break;
        case 4:
            h->message_size = value;
            break;
        case 5:
            h->capacity = value;
            break;
        case 6:
            h->slot_count = value;
            break;
        case 7:
            h->slot_stride = value;
            break;
        case 8:
            h->ring_offset = value;
            break;
        case 9:
            h->slots_offset = value;
            break;
        case 10:
            h->region_size = value;
            break;
        default:
            h->write_seq.store(value);
            break;
    }
}

uint64_t header_field(const ch::ChannelHeader* h, size_t index) {
    switch (index % kHeaderFields) {
        case 0:
            return h->magic;
        case 1:
            return h->version;
        case 2:
            return h->overflow;
        case 3:
            return h->max_subscribers;
        case 4:
            return h->message_size;
        case 5:
            return h->capacity;
        case 6:
            return h->slot_count;
        case 7:
            return h->slot_stride;
        case 8:
            return h->ring_offset;
        case 9:
            return h->slots_offset;
        case 10:
            return h->region_size;
        default:
            return h->write_seq.load();
    }
}

void write_faithful_header(ch::ChannelHeader* h, const ch::Layout& l, uint32_t overflow) {
    h->magic = ch::kMagic;
    h->version = ch::kVersion;
    h->overflow = overflow;
    h->max_subscribers = static_cast<uint32_t>(l.max_subscribers);
    h->message_size = l.message_size;
    h->capacity = l.capacity;
    h->slot_count = l.slot_count;
    h->slot_stride = l.slot_stride;
    h->ring_offset = l.ring_offset;
    h->slots_offset = l.slots_offset;
    h->region_size = l.region_size;
    h->write_seq.store(0);
    h->closed.store(0);
}

// The bytes a publisher would put in `slot` for message `seq`.
void fill_slot(char* slot, uint64_t stride, uint64_t seq) {
    for (uint64_t i = 0; i < stride; ++i) {
        slot[i] = static_cast<char>(seq * 131 + i * 7 + 1);
    }
}

// Listens at the run's path and, once the subscriber connects, answers as `flaw` says.
void answer(Fake& fake, Flaw flaw) {
    pollfd p{fake.listener, POLLIN, 0};
    if (poll(&p, 1, kConnectWaitMs) != 1) {
        return;
    }
    fake.conn = accept4(fake.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fake.conn < 0) {
        return;
    }
    int fds[ch::kAnswerFds + 1] = {fake.ring_fd, fake.control_fd, fake.extra_fd};
    size_t count = ch::kAnswerFds;
    char byte = ch::kAnswerByte;
    switch (flaw) {
        case Flaw::ExtraFd:
            count = ch::kAnswerFds + 1;
            break;
        case Flaw::WrongByte:
            byte = 'X';
            break;
        case Flaw::FullByte:
            byte = ch::kFullByte;
            count = 0;
            break;
        case Flaw::OneFd:
            count = ch::kAnswerFds - 1;
            break;
        case Flaw::PipeAsRing:
            fds[ch::kRingFd] = fake.pipe_fds[0];
            break;
        case Flaw::PipeAsControl:
            fds[ch::kControlFd] = fake.pipe_fds[1];
            break;
        case Flaw::NoAnswer:
            close(fake.conn);
            fake.conn = -1;
            return;
        default:
            break;
    }
    if (Zorvan::platform::SendFds(fake.conn, byte, count ? fds : nullptr, count) < 0) {
        fail(kName, std::string("the answer could not be sent: ") + strerror(errno));
    }
    if (flaw == Flaw::BytesBehind) {
        zorvan_fuzz::pass_descriptors(fake.conn);
        zorvan_fuzz::flood(fake.conn, 64 * 1024);
    }
}

// What the fuzzer knows of the subscriber after the attach.
class Checker {
  public:
    Checker(Fake& fake, Subscriber& sub, uint64_t start, uintptr_t sub_base)
        : fake_(fake), sub_(sub), start_(start), min_next_(start), sub_base_(sub_base) {
        const auto& o = sub.options();
        if (!ch::make_layout(o.message_size, o.capacity, o.max_subscribers, &layout_)) {
            fail(kName, "the subscriber's options make no layout");
        }
        if (layout_.region_size > fake.ring_size) {
            fail(kName, "the subscriber took a layout larger than the ring it mapped");
        }
    }

    void dishonest() { honest_ = false; }
    void hung_up() { hung_up_ = true; }

    // Takes the wake-ups the subscriber sent us.
    void take_wakes() const {
        char bytes[256];
        while (Zorvan::platform::retry_on_eintr([&] {
                   return recv(fake_.conn, bytes, sizeof(bytes), MSG_DONTWAIT);
               }) > 0) {
        }
    }

    void peek(int timeout_ms) {
        size_t size = SIZE_MAX;
        errno = 0;
        const unsigned lines = zorvan_fuzz::log_count().errors;
        const void* data = sub_.peek(&size, timeout_ms);
        zorvan_fuzz::trace("peek: %s, %zu bytes, lost %llu\n", data ? "message" : strerror(errno),
                           data ? size : 0, static_cast<unsigned long long>(sub_.lost()));
        if (data == nullptr) {
            failed_peek(lines, timeout_ms != 0);
            return;
        }
        taken(data, size);
    }

    void release() {
        const bool was_waiting = fake_.control->publisher_waiting.load() != 0;
        sub_.release();
        if (!holding_) {
            return;
        }
        holding_ = false;
        ++released_;
        min_next_ = held_number_ + 1;
        if (fake_.control->hold.load() != 0) {
            fail(kName, "the control block still holds a slot after release()");
        }
        if (was_waiting) {
            if (fake_.control->publisher_waiting.load() != 0) {
                fail(kName, "release() left publisher_waiting set");
            }
            // Once hung up, the byte has nowhere to go.
            if (!hung_up_ && !zorvan_fuzz::readable(fake_.conn)) {
                fail(kName, "release() with the publisher waiting did not wake it");
            }
            take_wakes();
        }
    }

    void receive(size_t capacity) {
        static char buffer[kLargestMessage + 64];
        const bool was_holding = holding_;
        errno = 0;
        const unsigned lines = zorvan_fuzz::log_count().errors;
        const ssize_t n = sub_.receive(buffer, capacity, 0);
        zorvan_fuzz::trace("receive into %zu: %zd %s\n", capacity, n, n < 0 ? strerror(errno) : "");
        if (n < 0) {
            if (errno != EMSGSIZE) {
                failed_peek(lines, false);
                return;
            }
            // Left unread and held: peek() gives it, larger than the buffer.
            size_t size = 0;
            const void* data = sub_.peek(&size, 0);
            if (data == nullptr || size <= capacity) {
                fail(kName, "receive() said EMSGSIZE but holds no message too large");
            }
            taken(data, size);
            return;
        }
        if (fake_.control->hold.load() != 0) {
            fail(kName, "the control block still holds a slot after receive()");
        }
        if (static_cast<size_t>(n) > capacity || static_cast<uint64_t>(n) > layout_.message_size) {
            fail(kName,
                 "receive() gave " + std::to_string(n) + " bytes into " + std::to_string(capacity));
        }
        if (was_holding) {
            if (static_cast<size_t>(n) != held_size_ ||
                std::memcmp(buffer, fake_.ring + (held_at_ - sub_base_), held_size_) != 0) {
                fail(kName, "receive() did not give the message held");
            }
            holding_ = false;
            ++released_;
            min_next_ = held_number_ + 1;
            return;
        }
        // Which message it was: one that an entry names, with these bytes.
        uint64_t number = 0;
        if (!find_entry(static_cast<size_t>(n), buffer, &number)) {
            fail(kName, "receive() gave a message no ring entry names");
        }
        check_count(number);
        ++released_;
        min_next_ = number + 1;
    }

    void deleted() const {
        if (fake_.control->hold.load() != 0 || fake_.control->asleep.load() != 0) {
            fail(kName, "the deleted subscriber left hold or asleep set");
        }
    }

  private:
    bool closed() const { return fake_.header()->closed.load() != 0 || hung_up_; }

    // `waited`: the peek had time to sleep, and so asked to be woken (one that did not wait,
    // from a subscriber that never asked for fd(), asks nothing).
    void failed_peek(unsigned lines_before, bool waited) {
        const int err = errno;
        if (holding_) {
            fail(kName, std::string("peek() lost the message it held: ") + strerror(err));
        }
        if (err == EPROTO) {
            if (honest_) {
                fail(kName, "EPROTO from a ring written as a publisher writes it");
            }
            if (zorvan_fuzz::log_count().errors == lines_before) {
                fail(kName, "EPROTO without its line");
            }
            return;
        }
        // A hang-up alone is looked for at most every 10 ms by a peek that does not wait.
        const bool may_not_know_yet =
            !waited && fake_.header()->closed.load() == 0 && err == ETIMEDOUT;
        if (closed() && !may_not_know_yet) {
            if (err != EPIPE) {
                fail(kName, std::string("the publisher is gone, yet peek() said ") + strerror(err));
            }
            return;
        }
        if (err != ETIMEDOUT) {
            fail(kName, std::string("peek() failed with ") + strerror(err));
        }
        if (waited && fake_.control->asleep.load() != 1) {
            fail(kName, "peek() waited for nothing but did not say it sleeps");
        }
    }

    // The first entry whose message fits what was taken: its number in *number.
    bool find_entry(size_t size, const void* bytes, uint64_t* number) const {
        const auto* entries =
            reinterpret_cast<const ch::RingEntry*>(fake_.ring + layout_.ring_offset);
        // write_seq is not asked: an entry that names the message at the subscriber's cursor
        // is enough (a publisher sets the entry first, then the count).
        bool found = false;
        for (uint64_t i = 0; i < layout_.capacity; ++i) {
            const uint64_t seq = entries[i].seq.load();
            const uint32_t slot = entries[i].slot.load();
            if (seq == 0 || (seq - 1) % layout_.capacity != i || seq - 1 < min_next_ ||
                entries[i].size.load() != size ||
                slot >= layout_.slot_count) {
                continue;
            }
            const char* at = fake_.ring + layout_.slots_offset + slot * layout_.slot_stride;
            if (std::memcmp(at, bytes, size) != 0) {
                continue;
            }
            if (!found || seq - 1 < *number) {
                *number = seq - 1;
            }
            found = true;
        }
        return found;
    }

    // With an honest ring, every message from the first to `number` was read or lost.
    void check_count(uint64_t number) const {
        if (honest_ && sub_.lost() + released_ != number - start_) {
            fail(kName, "message " + std::to_string(number) + " taken after " +
                            std::to_string(released_) + " read and " + std::to_string(sub_.lost()) +
                            " lost since " + std::to_string(start_));
        }
    }

    void taken(const void* data, size_t size) {
        const auto at = reinterpret_cast<uintptr_t>(data);
        const uintptr_t slots = sub_base_ + layout_.slots_offset;
        if (at < slots || at >= sub_base_ + fake_.ring_size ||
            size > fake_.ring_size - (at - sub_base_)) {
            fail(kName, "peek() gave a message outside the subscriber's mapping");
        }
        if (size > layout_.message_size || (at - slots) % layout_.slot_stride != 0 ||
            (at - slots) / layout_.slot_stride >= layout_.slot_count) {
            fail(kName, "peek() gave " + std::to_string(size) + " bytes at offset " +
                            std::to_string(at - sub_base_) + ", which is no slot's message");
        }
        // Read whole: outside the mapping this faults.
        static char copy[kLargestMessage];
        std::memcpy(copy, data, size);
        if (std::memcmp(copy, fake_.ring + (at - sub_base_), size) != 0) {
            fail(kName, "the message peek() gave is not the ring's bytes");
        }
        const uint32_t slot = static_cast<uint32_t>((at - slots) / layout_.slot_stride);
        if (holding_) {
            if (at != held_at_ || size != held_size_) {
                fail(kName, "a second peek() before release() gave another message");
            }
            return;
        }
        uint64_t number = 0;
        if (!find_entry(size, copy, &number)) {
            fail(kName, "peek() gave a message no ring entry names");
        }
        if (fake_.control->hold.load() != slot + 1) {
            fail(kName, "the control block does not hold the slot peek() gave");
        }
        check_count(number);
        holding_ = true;
        held_at_ = at;
        held_size_ = size;
        held_number_ = number;
    }

    Fake& fake_;
    Subscriber& sub_;
    ch::Layout layout_;
    uint64_t start_;
    uint64_t min_next_;
    uintptr_t sub_base_;
    bool honest_ = true;
    bool hung_up_ = false;
    bool holding_ = false;
    uintptr_t held_at_ = 0;
    size_t held_size_ = 0;
    uint64_t held_number_ = 0;
    uint64_t released_ = 0;
};

// Commits message write_seq as a publisher does, into `slot`.
void commit(Fake& fake, const ch::Layout& l, uint32_t slot, uint32_t size) {
    ch::ChannelHeader* h = fake.header();
    auto* entries = reinterpret_cast<ch::RingEntry*>(fake.ring + l.ring_offset);
    const uint64_t seq = h->write_seq.load();
    fill_slot(fake.ring + l.slots_offset + slot * l.slot_stride, l.slot_stride, seq);
    ch::RingEntry& e = entries[seq & (l.capacity - 1)];
    e.seq.store(0);
    e.slot.store(slot);
    e.size.store(size);
    e.seq.store(seq + 1);
    h->write_seq.store(seq + 1);
}

void play(Input& in, Fake& fake, Checker& check, const ch::Layout& l) {
    ch::ChannelHeader* h = fake.header();
    auto* entries = reinterpret_cast<ch::RingEntry*>(fake.ring + l.ring_offset);
    for (size_t op = 0; op < kMaxOps && !in.done(); ++op) {
        switch (in.pick<Op>()) {
            case Op::Commit: {
                const uint32_t slot = static_cast<uint32_t>(in.byte() % l.slot_count);
                commit(fake, l, slot, static_cast<uint32_t>(in.u32() % (l.message_size + 1)));
                break;
            }
            case Op::CommitMany: {
                const unsigned n = in.byte() % 80;
                const uint8_t step = in.byte();
                for (unsigned i = 0; i < n; ++i) {
                    commit(fake, l, static_cast<uint32_t>((i * step) % l.slot_count),
                           static_cast<uint32_t>((i + step) % (l.message_size + 1)));
                }
                break;
            }
            case Op::WriteSeq:
                check.dishonest();
                h->write_seq.store(changed(in, h->write_seq.load()));
                break;
            case Op::WriteEntry: {
                check.dishonest();
                ch::RingEntry& e = entries[in.byte() % l.capacity];
                switch (in.byte() % 3) {
                    case 0:
                        e.seq.store(changed(in, e.seq.load()));
                        break;
                    case 1:
                        e.slot.store(static_cast<uint32_t>(changed(in, e.slot.load())));
                        break;
                    default:
                        e.size.store(static_cast<uint32_t>(changed(in, e.size.load())));
                        break;
                }
                break;
            }
            case Op::WriteHeaderField: {
                check.dishonest();
                const size_t field = in.byte() % (kHeaderFields - 1);  // write_seq: WriteSeq
                set_header_field(h, field, changed(in, header_field(h, field)));
                break;
            }
            case Op::SetClosed:
                h->closed.store(in.byte() % 3 == 0 ? in.u32() : 1);
                break;
            case Op::WriteSlot: {
                const uint64_t slot = in.byte() % l.slot_count;
                fill_slot(fake.ring + l.slots_offset + slot * l.slot_stride, l.slot_stride,
                          in.u64());
                break;
            }
            case Op::Peek:
                check.peek(in.byte() % 8 == 7 ? 1 : 0);
                break;
            case Op::Release:
                check.release();
                break;
            case Op::Receive: {
                const uint8_t b = in.byte();
                size_t capacity = l.message_size;
                if (b % 4 == 1) {
                    capacity = b % (l.message_size + 1);
                } else if (b % 4 == 2) {
                    capacity = 0;
                }
                check.receive(capacity);
                break;
            }
            case Op::WakeSubscriber:
                (void)send(fake.conn, "w", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case Op::SetPublisherWaiting:
                fake.control->publisher_waiting.store(1);
                break;
            case Op::ScribbleControl:
                switch (in.byte() % 4) {
                    case 0:
                        fake.control->cursor.store(in.u64());
                        break;
                    case 1:
                        fake.control->hold.store(in.u32());
                        break;
                    case 2:
                        fake.control->asleep.store(in.u32());
                        break;
                    default:
                        fake.control->publisher_waiting.store(in.u32());
                        break;
                }
                break;
            case Op::HangUp:
                if (fake.conn >= 0) {
                    shutdown(fake.conn, SHUT_RDWR);
                    check.hung_up();
                }
                break;
            case Op::Flood:
                zorvan_fuzz::flood(fake.conn);
                break;
            case Op::PassDescriptors:
                zorvan_fuzz::pass_descriptors(fake.conn);
                break;
            default:
                break;
        }
    }
}

void run(Input& in) {
    const uint64_t message_size = choose(kMessageSizes, in.byte());
    const uint64_t capacity = choose(kCapacities, in.byte());
    const uint64_t max_subscribers = choose(kMaxSubscribers, in.byte());
    const uint32_t overflow = in.byte() % 3;
    ch::Layout l;
    if (!ch::make_layout(message_size, capacity, max_subscribers, &l)) {
        fail(kName, "the fuzzer's own options make no layout");
    }
    const uint8_t header_byte = in.byte();
    const HeaderMode header_mode = header_byte < 200   ? HeaderMode::Faithful
                                   : header_byte < 245 ? HeaderMode::OneField
                                                       : HeaderMode::Raw;
    // The header as written, before the ring exists.
    ch::ChannelHeader header_bytes;
    std::memset(static_cast<void*>(&header_bytes), 0, sizeof(header_bytes));
    write_faithful_header(&header_bytes, l, overflow);
    if (header_mode == HeaderMode::OneField) {
        const size_t field = in.byte() % (kHeaderFields - 1);
        set_header_field(&header_bytes, field, changed(in, header_field(&header_bytes, field)));
    } else if (header_mode == HeaderMode::Raw) {
        for (size_t f = 0; f < kHeaderFields - 1; ++f) {
            set_header_field(&header_bytes, f, f < 4 ? in.u32() : in.u64());
        }
    }
    size_t ring_size = l.region_size;
    const RingSize size_mode = in.byte() % 8 < 5 ? RingSize::Exact : in.pick<RingSize>();
    switch (size_mode) {
        case RingSize::Larger:
            ring_size += 1 + in.byte() * 64u;
            break;
        case RingSize::Short:
            ring_size -= 1 + in.byte() % (ring_size - sizeof(ch::ChannelHeader));
            break;
        case RingSize::HeaderOnly:
            ring_size = sizeof(ch::ChannelHeader);
            break;
        case RingSize::LessThanHeader:
            ring_size = sizeof(ch::ChannelHeader) - 8;
            break;
        default:
            break;
    }
    const uint8_t flaw_byte = in.byte();
    Flaw flaw = flaw_byte % 4 != 0
                    ? Flaw::None
                    : static_cast<Flaw>((flaw_byte / 4) % static_cast<unsigned>(Flaw::kCount));
    const uint8_t cursor_byte = in.byte();
    const uint8_t seq_byte = in.byte();
    uint64_t write_seq = 0;
    if (seq_byte % 4 == 1) {
        write_seq = in.byte();
    } else if (seq_byte % 4 == 2) {
        write_seq = in.u64();
    }
    uint64_t cursor = write_seq;  // where a publisher puts a new subscriber
    if (cursor_byte % 4 == 1) {
        cursor = in.u64();
    } else if (cursor_byte % 4 == 2) {
        cursor = write_seq - in.byte();
    }

    Fake fake;
    fake.ring_size = ring_size;
    fake.ring_fd = make_memfd("hostile-ring", ring_size);
    fake.ring = static_cast<char*>(map_writable(fake.ring_fd, ring_size));
    std::memcpy(fake.ring, &header_bytes,
                sizeof(header_bytes) <= ring_size ? sizeof(header_bytes) : ring_size);
    if (ring_size >= sizeof(ch::ChannelHeader)) {
        fake.header()->write_seq.store(write_seq);
        fake.header()->closed.store(0);
    }
    // Sealed as the library's publisher seals it: no new writable mapping, no resize; ours stays.
    seal(fake.ring_fd, flaw == Flaw::WritableRing
                           ? F_SEAL_SHRINK | F_SEAL_GROW
                           : F_SEAL_FUTURE_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
    fake.control_size = flaw == Flaw::SmallControl ? 64 : ch::kControlSize;
    fake.control_fd = make_memfd("hostile-control", fake.control_size);
    fake.control =
        static_cast<ch::SubscriberControl*>(map_writable(fake.control_fd, fake.control_size));
    new (fake.control) ch::SubscriberControl;
    if (fake.control_size >= sizeof(ch::SubscriberControl)) {
        fake.control->cursor.store(cursor);
        fake.control->hold.store(0);
        fake.control->asleep.store(0);
        fake.control->publisher_waiting.store(0);
    }
    if (flaw == Flaw::ReadOnlyControl) {
        seal(fake.control_fd, F_SEAL_FUTURE_WRITE);
    }
    if (flaw == Flaw::ExtraFd) {
        fake.extra_fd = make_memfd("hostile-extra", 4096);
    }
    if (flaw == Flaw::PipeAsRing || flaw == Flaw::PipeAsControl) {
        if (pipe2(fake.pipe_fds, O_CLOEXEC | O_NONBLOCK) < 0) {
            fail(kName, "pipe2 failed");
        }
    }

    fake.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, g_run->path.c_str(), g_run->path.size());
    if (fake.listener < 0 ||
        bind(fake.listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0 ||
        listen(fake.listener, 1) < 0) {
        fail(kName, std::string("cannot listen: ") + strerror(errno));
    }
    std::thread server([&fake, flaw] { answer(fake, flaw); });
    AttachOptions options;
    options.timeout_ms = kAttachTimeoutMs;
    const unsigned lines = zorvan_fuzz::log_count().errors;
    errno = 0;
    std::unique_ptr<Subscriber> sub = Subscriber::attach(g_run->path, options);
    const int attach_errno = errno;
    zorvan_fuzz::trace("attach (flaw %d, header %d, ring %zu of %llu): %s\n",
                       static_cast<int>(flaw), static_cast<int>(header_mode), ring_size,
                       static_cast<unsigned long long>(l.region_size),
                       sub ? "attached" : strerror(attach_errno));
    server.join();
    unlink(g_run->path.c_str());

    const bool faithful = header_mode == HeaderMode::Faithful && ring_size >= l.region_size;
    if (!sub) {
        if (zorvan_fuzz::log_count().errors == lines) {
            fail(kName, "attach failed without its line");
        }
        if (faithful && !refused(flaw)) {
            fail(kName, std::string("a channel's answer was refused: ") + strerror(attach_errno));
        }
        if (flaw == Flaw::FullByte && attach_errno != EUSERS) {
            fail(kName, std::string("the full byte gave ") + strerror(attach_errno));
        }
        // A pipe in place of a memory file fails as the attach of that descriptor does.
        if (refused(flaw) && flaw != Flaw::FullByte && flaw != Flaw::NoAnswer &&
            flaw != Flaw::PipeAsRing && flaw != Flaw::PipeAsControl && attach_errno != EPROTO) {
            fail(kName, std::string("a flawed answer gave ") + strerror(attach_errno));
        }
        return;
    }
    if (refused(flaw)) {
        fail(kName, "a flawed answer was taken for a channel");
    }
    if (header_mode == HeaderMode::Faithful && ring_size < l.region_size) {
        fail(kName, "a ring shorter than its header says was taken for a channel");
    }
    const auto& o = sub->options();
    if (faithful &&
        (o.message_size != message_size || o.capacity != capacity ||
         o.max_subscribers != max_subscribers || static_cast<uint32_t>(o.overflow) != overflow)) {
        fail(kName, "the subscriber's options are not the header's");
    }
    const uint64_t start = cursor > write_seq ? write_seq : cursor;
    if (fake.control->cursor.load() != start) {
        fail(kName, "the subscriber did not start where the publisher put it");
    }

    struct stat st;
    if (fstat(fake.ring_fd, &st) < 0) {
        fail(kName, "fstat failed");
    }
    uintptr_t sub_base = 0;
    for (const zorvan_fuzz::Range& r : zorvan_fuzz::mappings_of(st.st_dev, st.st_ino)) {
        if (r.begin == reinterpret_cast<uintptr_t>(fake.ring)) {
            continue;
        }
        if (r.writable || sub_base != 0) {
            fail(kName, "the subscriber mapped the ring writable, or twice");
        }
        sub_base = r.begin;
    }
    if (sub_base == 0) {
        fail(kName, "the subscriber's mapping of the ring is not in /proc/self/maps");
    }

    // The slots the fuzzer's commits name are those of the layout the subscriber took.
    ch::Layout taken;
    if (!ch::make_layout(o.message_size, o.capacity, o.max_subscribers, &taken)) {
        fail(kName, "the subscriber's options make no layout");
    }
    Checker check(fake, *sub, start, sub_base);
    // A count near 2^64 wraps, which no publisher lives to see.
    if (!faithful || write_seq > (uint64_t{1} << 62)) {
        check.dishonest();
    }
    play(in, fake, check, taken);
    sub.reset();
    check.deleted();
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
