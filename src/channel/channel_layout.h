// The channel's memory, as both sides see it: what the publisher writes, what each subscriber
// writes, and the checks a subscriber makes before it believes any of it.
//
// The ring region (the publisher writes; subscribers map it read-only, the kernel refusing
// them any writable mapping):
//   ChannelHeader at 0; RingEntry[capacity] at ring_offset; slot_count slots of slot_stride
//   bytes at slots_offset. Message n sits in ring entry n % capacity, which names the slot
//   holding its bytes. There are more slots than ring entries (capacity + max_subscribers +
//   1), so that a slot a subscriber holds (peek) is never reused while held, and the publisher
//   always finds a free one to loan.
// Each subscriber's control block (a region of its own, shared by that subscriber and the
// publisher only): SubscriberControl.
// The connection a subscriber attached by stays open: its hang-up tells either side that the
// other is gone, and a byte sent on it either way is a wake-up (look at the memory again).
//
// Native byte order and alignment; every field is naturally aligned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Zorvan {
namespace IPC {
namespace channel {

constexpr uint32_t kMagic = 0x5a434831;  // "ZCH1"
// 2: the wake-ups are bytes on the connection (1 passed two eventfds with the answer), and
// each field of the control block has a cache line of its own.
constexpr uint32_t kVersion = 2;

// The byte a channel server sends with its two descriptors, and the one it sends alone to a
// client turned away because max_subscribers are attached.
constexpr char kAnswerByte = 'C';
constexpr char kFullByte = 'F';
// The descriptors of the answer, in order.
enum AnswerFd { kRingFd = 0, kControlFd = 1 };
constexpr size_t kAnswerFds = 2;

constexpr size_t kMaxCapacity = size_t{1} << 20;
constexpr size_t kMaxMessageSize = size_t{1} << 30;
constexpr size_t kMaxSubscribers = 1024;
constexpr size_t kCacheLine = 64;

struct ChannelHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t overflow;  // 0 Block, 1 Fail, 2 Overwrite
    uint32_t max_subscribers;
    uint64_t message_size;
    uint64_t capacity;      // ring entries, a power of two
    uint64_t slot_count;    // capacity + max_subscribers + 1
    uint64_t slot_stride;   // bytes from one slot to the next: message_size rounded up to 64
    uint64_t ring_offset;   // of RingEntry[capacity]
    uint64_t slots_offset;  // of the first slot
    uint64_t region_size;   // the whole region
    alignas(kCacheLine) std::atomic<uint64_t> write_seq;  // messages committed so far
    std::atomic<uint32_t> closed;                          // 1 once the publisher has closed
};

// One ring entry. `seq` is the message's number + 1 once the entry holds it, 0 while it is
// being rewritten; `slot` and `size` are valid while `seq` reads the same before and after.
struct RingEntry {
    std::atomic<uint64_t> seq;
    std::atomic<uint32_t> slot;
    std::atomic<uint32_t> size;
};

// Each field has a cache line of its own: the subscriber writes `cursor` and `hold` with every
// message, and the publisher, which reads them, should not slow those writes down by reading
// `asleep` on every commit.
struct SubscriberControl {
    // The subscriber's: the number of the next message it reads.
    alignas(kCacheLine) std::atomic<uint64_t> cursor;
    // The subscriber's: the slot of the message it holds (peek) + 1; 0 for none.
    alignas(kCacheLine) std::atomic<uint32_t> hold;
    // The subscriber's, cleared by the publisher: 1 while it waits to be woken (a byte is sent
    // on its connection at the next commit).
    alignas(kCacheLine) std::atomic<uint32_t> asleep;
    // The publisher's, cleared by the subscriber: 1 while the publisher waits for this
    // subscriber to move on (the subscriber sends a byte on its connection at its next
    // release).
    alignas(kCacheLine) std::atomic<uint32_t> publisher_waiting;
};

// The offsets other programs read (the table of the layout in docs/wire-protocol.md).
static_assert(offsetof(ChannelHeader, message_size) == 16, "layout version 2");
static_assert(offsetof(ChannelHeader, region_size) == 64, "layout version 2");
static_assert(offsetof(ChannelHeader, write_seq) == 128, "layout version 2");
static_assert(offsetof(ChannelHeader, closed) == 136, "layout version 2");
static_assert(sizeof(ChannelHeader) == 192, "layout version 2");
static_assert(sizeof(RingEntry) == 16, "layout version 2");
static_assert(offsetof(SubscriberControl, hold) == 64, "layout version 2");
static_assert(offsetof(SubscriberControl, asleep) == 128, "layout version 2");
static_assert(offsetof(SubscriberControl, publisher_waiting) == 192, "layout version 2");

constexpr size_t kControlSize = 4096;
static_assert(sizeof(SubscriberControl) <= kControlSize, "the control block fits its region");

// The layout of a channel of these options, or false when they make none.
struct Layout {
    uint64_t message_size = 0;
    uint64_t capacity = 0;
    uint64_t max_subscribers = 0;
    uint64_t slot_count = 0;
    uint64_t slot_stride = 0;
    uint64_t ring_offset = 0;
    uint64_t slots_offset = 0;
    uint64_t region_size = 0;
};

inline bool make_layout(uint64_t message_size, uint64_t capacity, uint64_t max_subscribers,
                        Layout* out) {
    if (message_size == 0 || message_size > kMaxMessageSize || capacity == 0 ||
        capacity > kMaxCapacity || (capacity & (capacity - 1)) != 0 || max_subscribers == 0 ||
        max_subscribers > kMaxSubscribers) {
        return false;
    }
    Layout l;
    l.message_size = message_size;
    l.capacity = capacity;
    l.max_subscribers = max_subscribers;
    l.slot_count = capacity + max_subscribers + 1;
    l.slot_stride = (message_size + kCacheLine - 1) / kCacheLine * kCacheLine;
    const uint64_t header = (sizeof(ChannelHeader) + kCacheLine - 1) / kCacheLine * kCacheLine;
    l.ring_offset = header;
    const uint64_t ring_end = l.ring_offset + capacity * sizeof(RingEntry);
    l.slots_offset = (ring_end + kCacheLine - 1) / kCacheLine * kCacheLine;
    // At most 2^30 * (2^20 + 1025) bytes of slots: no overflow in 64 bits.
    l.region_size = l.slots_offset + l.slot_count * l.slot_stride;
    *out = l;
    return true;
}

// Whether a header read from a region of `mapped` bytes describes a channel this code can
// read, its layout in *out: every field checked against the layout its options make, so that
// no offset or count taken from it can reach outside the mapping.
inline bool read_layout(const ChannelHeader& h, uint64_t mapped, Layout* out) {
    Layout l;
    if (h.magic != kMagic || h.version != kVersion || h.overflow > 2 ||
        !make_layout(h.message_size, h.capacity, h.max_subscribers, &l)) {
        return false;
    }
    if (h.slot_count != l.slot_count || h.slot_stride != l.slot_stride ||
        h.ring_offset != l.ring_offset || h.slots_offset != l.slots_offset ||
        h.region_size != l.region_size || l.region_size > mapped) {
        return false;
    }
    *out = l;
    return true;
}

}  // namespace channel
}  // namespace IPC
}  // namespace Zorvan
