// Channels between two processes on two pinned CPUs (bench_process.h: this process on CPU 0,
// a peer forked for each run on CPU 1), each figure beside the same traffic written by hand,
// in the same binary:
//
//   BM_Latency_ChannelPolling vs BM_Latency_HandCacheLine: a 64 B ping-pong over two
//     channels, each side polling its subscriber with peek(..., 0); against two atomics in a
//     shared page, each side spinning on the other's. One iteration is one round trip; the
//     one-way latency is half of it.
//   BM_Throughput_Channel vs BM_Throughput_HandSpscRing and BM_Throughput_UnixSocket: 64 B
//     messages one way, send(..., timeout) into a ring of 64 and receive(..., timeout) out of
//     it; against a single-producer single-consumer ring of 64 slots of 64 B in shared memory,
//     both sides spinning; and against a Unix stream socket, one write() per message, the
//     reader reading up to 64 KiB at a time. One iteration is one message; the time runs
//     until the peer has read the last one.
//   BM_LatencyPercentiles_ChannelPolling vs BM_LatencyPercentiles_HandCacheLine: the same two
//     ping-pongs with each round trip timed on its own (one clock read more per round trip);
//     the counters p50_ns, p99_ns and p999_ns are the one-way latency (half the round trip) at
//     the 50th, 99th and 99.9th percentiles of the run.
//   BM_BlockingRoundTrip_Channel vs BM_BlockingRoundTrip_HandFutex: the ping-pong with each
//     side waiting in peek(..., timeout), asleep every time: each side keeps the CPU for
//     kPause (60 us, longer than a channel spins before it sleeps) before it sends, and the
//     time (manual) runs from the ping's send to the answer, less the peer's pause; against
//     two futex words, with the same pauses.
//   BM_Large_Channel vs BM_Large_TwoMemcpy (and BM_Large_HandSpscRing): 1 MiB messages,
//     filled by memcpy into a loan and read by memcpy out of a peek, through a ring of 4;
//     against the two memcpy of the same bytes one after the other in one process (source to
//     shared memory, shared memory to destination); and against a hand-written ring of four
//     1 MiB slots between the two processes, each side making its memcpy.
//   BM_SizeSweep_Channel vs BM_SizeSweep_HandSpscRing: the one-way stream of the 64 B and
//     1 MiB figures at each size from 64 B to 4 MiB by fours, through a ring of 64 slots (fewer
//     above 256 KiB: at most 16 MiB in all); against the hand-written ring of the same slots.
//
// Every message carries its number and the receiving side checks it: a message lost, out of
// order or torn stops the run with an error, as does a peer that fails or does not answer.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_process.h"
#include "bench_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AttachOptions;
using Zorvan::IPC::ChannelOptions;
using Zorvan::IPC::Overflow;
using Zorvan::IPC::Publisher;
using Zorvan::IPC::Subscriber;
using zorvan_bench::expect_byte;
using zorvan_bench::Peer;
using zorvan_bench::send_byte;

constexpr size_t kSmall = 64;
constexpr size_t kSmallCapacity = 64;
constexpr size_t kLarge = size_t{1} << 20;
constexpr size_t kLargeCapacity = 4;
// The message sizes of the throughput sweep: 64 B to 4 MiB, by fours.
constexpr size_t kSweepSmallest = 64;
constexpr size_t kSweepLargest = size_t{4} << 20;
// A wait in the blocking ping-pong: each side keeps the CPU this long before it sends, longer
// than a channel spins (20 us) before it sleeps, so that the other side is asleep every time.
constexpr std::chrono::microseconds kPause{60};
// A wait that lasts this long means the other process is gone: the run fails, it does not hang.
constexpr int kGuardMs = 10000;

// What a peer's exit status says.
constexpr int kPeerFailed = 2;
constexpr int kPeerSawWrongMessage = 3;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until `ready()`; false once kGuardMs have passed without it.
template <typename Ready>
bool spin_until(Ready ready) {
    if (ready()) {
        return true;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    for (uint32_t n = 1;; ++n) {
        if (ready()) {
            return true;
        }
        cpu_relax();
        if ((n & 0xffff) == 0 && std::chrono::steady_clock::now() > give_up) {
            return false;
        }
    }
}

// Keeps the CPU for kPause (the clock read in a loop, no system call) and returns how long
// it was kept, from `from`.
std::chrono::nanoseconds pause_on_cpu(std::chrono::steady_clock::time_point from) {
    const auto until = from + kPause;
    auto now = std::chrono::steady_clock::now();
    while (now < until) {
        cpu_relax();
        now = std::chrono::steady_clock::now();
    }
    return now - from;
}

// Message `seq` of `size` bytes: its number at both ends, the rest as it was.
void stamp(void* message, size_t size, uint64_t seq) {
    auto* bytes = static_cast<char*>(message);
    std::memcpy(bytes, &seq, sizeof(seq));
    std::memcpy(bytes + size - sizeof(seq), &seq, sizeof(seq));
}

bool stamped(const void* message, size_t size, uint64_t seq) {
    const auto* bytes = static_cast<const char*>(message);
    uint64_t head;
    uint64_t tail;
    std::memcpy(&head, bytes, sizeof(head));
    std::memcpy(&tail, bytes + size - sizeof(tail), sizeof(tail));
    return head == seq && tail == seq;
}

// Memory that this process and a peer forked after it share.
class SharedPages {
  public:
    explicit SharedPages(size_t size) : size_(size) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
        if (base_ != nullptr) {
            std::memset(base_, 0, size);  // no page faults in the timed loop
        }
    }
    ~SharedPages() {
        if (base_ != nullptr) {
            munmap(base_, size_);
        }
    }
    SharedPages(const SharedPages&) = delete;
    SharedPages& operator=(const SharedPages&) = delete;
    char* get() const { return base_; }

  private:
    size_t size_;
    char* base_;
};

// Private buffers of the largest message (4 MiB), touched once: the source of the streamed
// messages and where they are read to. A forked peer touches its copies again before each run.
struct LargeBuffers {
    char* source;
    char* target;
};

LargeBuffers& large_buffers() {
    static LargeBuffers b = [] {
        LargeBuffers made{static_cast<char*>(std::aligned_alloc(64, kSweepLargest)),
                          static_cast<char*>(std::aligned_alloc(64, kSweepLargest))};
        if (made.source == nullptr || made.target == nullptr) {
            std::fprintf(stderr, "allocation of the 4 MiB buffers failed\n");
            std::exit(1);
        }
        std::memset(made.source, 1, kSweepLargest);
        std::memset(made.target, 2, kSweepLargest);
        return made;
    }();
    return b;
}

// Creates a channel of 1 subscriber and serves it at `path`.
std::unique_ptr<Publisher> serve_channel(const std::string& path, size_t message_size,
                                         size_t capacity) {
    ChannelOptions options;
    options.message_size = message_size;
    options.capacity = capacity;
    options.overflow = Overflow::Block;
    options.max_subscribers = 1;
    std::unique_ptr<Publisher> pub = Publisher::create("bench-channel", options);
    if (pub && pub->serve(path) != 0) {
        pub.reset();
    }
    return pub;
}

std::unique_ptr<Subscriber> attach_channel(const std::string& path) {
    AttachOptions options;
    options.timeout_ms = kGuardMs;
    return Subscriber::attach(path, options);
}

// The next message, polled with peek(..., 0) until it comes; nullptr when something else
// than "nothing yet" is said, or after kGuardMs.
const void* poll_message(Subscriber& sub, size_t* size) {
    const void* data = nullptr;
    const bool got = spin_until([&] {
        data = sub.peek(size, 0);
        return data != nullptr || errno != ETIMEDOUT;
    });
    return got ? data : nullptr;
}

// The three ping-pongs over two channels. Polling: each side polls with peek(..., 0).
// Timed: the same, each round trip timed on its own for the percentiles (RoundTrips).
// Asleep: each side waits in peek(..., timeout) and keeps the CPU for kPause before it sends,
// so that the other side has gone to sleep; the pauses are left out of the time.
enum class PingPong { Polling, Timed, Asleep };

const void* next_message(Subscriber& sub, size_t* size, PingPong mode) {
    return mode == PingPong::Asleep ? sub.peek(size, kGuardMs) : poll_message(sub, size);
}

// Where an answer in the Asleep ping-pong carries how long the peer kept it back, in ns
// (after the message's number, which fills its first 8 bytes).
constexpr size_t kHeldAt = sizeof(uint64_t);

// How often this process and its peer went to sleep during a run: their voluntary context
// switches (getrusage; the peer's are counted once it has been waited for). report() sets
// the counters main_sleeps and peer_sleeps, per iteration: close to 1 when a side slept once
// per message it waited for.
class SleepCount {
  public:
    SleepCount() : main_(switches(RUSAGE_SELF)), children_(switches(RUSAGE_CHILDREN)) {}
    void report(benchmark::State& state) const {
        const auto n =
            static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["main_sleeps"] = static_cast<double>(switches(RUSAGE_SELF) - main_) / n;
        state.counters["peer_sleeps"] =
            static_cast<double>(switches(RUSAGE_CHILDREN) - children_) / n;
    }

  private:
    static long switches(int who) {
        rusage usage{};
        getrusage(who, &usage);
        return usage.ru_nvcsw;
    }
    long main_;
    long children_;
};

// The round trips of one run of a ping-pong, each timed on its own (one clock read per round
// trip). report() sets the run's counters p50_ns, p99_ns and p999_ns: the one-way latency,
// half the round trip, at the 50th, 99th and 99.9th percentiles.
class RoundTrips {
  public:
    explicit RoundTrips(const benchmark::State& state) {
        times_.reserve(static_cast<size_t>(std::min<benchmark::IterationCount>(
            state.max_iterations, benchmark::IterationCount{1} << 24)));
    }
    void start() { last_ = std::chrono::steady_clock::now(); }
    // Ends the round trip under way; the next starts now.
    void lap() {
        const auto now = std::chrono::steady_clock::now();
        times_.push_back(std::chrono::duration<double, std::nano>(now - last_).count());
        last_ = now;
    }
    void report(benchmark::State& state) {
        if (times_.empty()) {
            return;
        }
        std::sort(times_.begin(), times_.end());
        // The nearest rank: the smallest time that at least `share` of the round trips took.
        const auto at = [&](double share) {
            const auto rank =
                static_cast<size_t>(std::ceil(share * static_cast<double>(times_.size())));
            return times_[std::max<size_t>(rank, 1) - 1] / 2;
        };
        state.counters["p50_ns"] = at(0.50);
        state.counters["p99_ns"] = at(0.99);
        state.counters["p999_ns"] = at(0.999);
    }

  private:
    std::vector<double> times_;
    std::chrono::steady_clock::time_point last_;
};

// The peer of a channel ping-pong: serves `pong_path`, attaches to `ping_path` once told,
// then answers `rounds` pings, each with a message carrying the ping's number (and, Asleep,
// how long it kept the answer back).
int channel_ponger(int control, const std::string& ping_path, const std::string& pong_path,
                   long long rounds, PingPong mode) {
    std::unique_ptr<Publisher> pong = serve_channel(pong_path, kSmall, kSmallCapacity);
    if (!pong || !expect_byte(control, 'A', kGuardMs)) {
        return kPeerFailed;
    }
    std::unique_ptr<Subscriber> ping = attach_channel(ping_path);
    if (!ping || !send_byte(control, 'B')) {
        return kPeerFailed;
    }
    for (long long i = 0; i < rounds; ++i) {
        size_t size = 0;
        const void* data = next_message(*ping, &size, mode);
        if (data == nullptr) {
            return kPeerFailed;
        }
        if (size != kSmall || !stamped(data, kSmall, static_cast<uint64_t>(i))) {
            return kPeerSawWrongMessage;
        }
        ping->release();
        uint64_t held_ns = 0;
        if (mode == PingPong::Asleep) {
            held_ns = static_cast<uint64_t>(pause_on_cpu(std::chrono::steady_clock::now()).count());
        }
        void* slot = pong->loan(kSmall, kGuardMs);
        if (slot == nullptr) {
            return kPeerFailed;
        }
        stamp(slot, kSmall, static_cast<uint64_t>(i));
        std::memcpy(static_cast<char*>(slot) + kHeldAt, &held_ns, sizeof(held_ns));
        if (pong->commit(kSmall) != 0) {
            return kPeerFailed;
        }
    }
    return 0;
}

void channel_ping_pong(benchmark::State& state, PingPong mode) {
    const long long rounds = static_cast<long long>(state.max_iterations);
    zorvan_bench::BenchDir dir;
    const std::string ping_path = dir.file("ping.sock");
    const std::string pong_path = dir.file("pong.sock");
    const SleepCount sleeps;
    Peer peer;
    if (!peer.start([&](int control) {
            return channel_ponger(control, ping_path, pong_path, rounds, mode);
        })) {
        state.SkipWithError("fork failed");
        return;
    }
    const zorvan_bench::Pinned pinned(zorvan_bench::kMainCpu);
    std::unique_ptr<Publisher> ping = serve_channel(ping_path, kSmall, kSmallCapacity);
    bool failed =
        !ping || !send_byte(peer.control(), 'A') || !expect_byte(peer.control(), 'B', kGuardMs);
    std::unique_ptr<Subscriber> pong = failed ? nullptr : attach_channel(pong_path);
    failed = failed || !pong;
    RoundTrips round_trips(state);
    round_trips.start();
    uint64_t seq = 0;
    for (auto _ : state) {
        if (failed) {
            break;
        }
        std::chrono::steady_clock::time_point sent;
        if (mode == PingPong::Asleep) {
            sent = std::chrono::steady_clock::now();
            sent += pause_on_cpu(sent);
        }
        void* slot = ping->loan(kSmall, kGuardMs);
        if (slot == nullptr) {
            failed = true;
            break;
        }
        stamp(slot, kSmall, seq);
        size_t size = 0;
        const void* data = nullptr;
        if (ping->commit(kSmall) != 0 || (data = next_message(*pong, &size, mode)) == nullptr ||
            size != kSmall || !stamped(data, kSmall, seq)) {
            failed = true;
            break;
        }
        if (mode == PingPong::Asleep) {
            const auto answered = std::chrono::steady_clock::now();
            uint64_t held_ns;
            std::memcpy(&held_ns, static_cast<const char*>(data) + kHeldAt, sizeof(held_ns));
            state.SetIterationTime(
                std::chrono::duration<double>(answered - sent - std::chrono::nanoseconds(held_ns))
                    .count());
        }
        pong->release();
        if (mode == PingPong::Timed) {
            round_trips.lap();
        }
        ++seq;
    }
    if (!peer.finish(failed)) {
        state.SkipWithError("a ping went unanswered, a message was wrong or the peer failed");
    }
    if (mode == PingPong::Timed) {
        round_trips.report(state);
    }
    if (mode == PingPong::Asleep) {
        sleeps.report(state);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Latency_ChannelPolling(benchmark::State& state) {
    channel_ping_pong(state, PingPong::Polling);
}

void BM_LatencyPercentiles_ChannelPolling(benchmark::State& state) {
    channel_ping_pong(state, PingPong::Timed);
}

void BM_BlockingRoundTrip_Channel(benchmark::State& state) {
    channel_ping_pong(state, PingPong::Asleep);
}

// Two words on cache lines of their own: ping, written by this process, and pong.
struct CacheLines {
    alignas(64) std::atomic<uint64_t> ping;
    alignas(64) std::atomic<uint64_t> pong;
};

void cache_line_ping_pong(benchmark::State& state, PingPong mode) {
    const long long rounds = static_cast<long long>(state.max_iterations);
    SharedPages page(4096);
    if (page.get() == nullptr) {
        state.SkipWithError("mmap failed");
        return;
    }
    auto* lines = new (page.get()) CacheLines;
    lines->ping.store(0);
    lines->pong.store(0);
    Peer peer;
    if (!peer.start([&](int) {
            for (long long i = 1; i <= rounds; ++i) {
                const auto want = static_cast<uint64_t>(i);
                if (!spin_until(
                        [&] { return lines->ping.load(std::memory_order_acquire) == want; })) {
                    return kPeerFailed;
                }
                lines->pong.store(want, std::memory_order_release);
            }
            return 0;
        })) {
        state.SkipWithError("fork failed");
        return;
    }
    const zorvan_bench::Pinned pinned(zorvan_bench::kMainCpu);
    bool failed = false;
    RoundTrips round_trips(state);
    round_trips.start();
    uint64_t seq = 0;
    for (auto _ : state) {
        ++seq;
        lines->ping.store(seq, std::memory_order_release);
        if (!spin_until([&] { return lines->pong.load(std::memory_order_acquire) == seq; })) {
            failed = true;
            break;
        }
        if (mode == PingPong::Timed) {
            round_trips.lap();
        }
    }
    if (!peer.finish(failed)) {
        state.SkipWithError("a ping went unanswered or the peer failed");
    }
    if (mode == PingPong::Timed) {
        round_trips.report(state);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Latency_HandCacheLine(benchmark::State& state) {
    cache_line_ping_pong(state, PingPong::Polling);
}

void BM_LatencyPercentiles_HandCacheLine(benchmark::State& state) {
    cache_line_ping_pong(state, PingPong::Timed);
}

// The futex words of the hand-written blocking ping-pong (FUTEX_WAIT sleeps until woken),
// and beside pong, how long the peer kept its answer back (ns), as the channel's answer
// carries it.
struct FutexWords {
    alignas(64) uint32_t ping;
    alignas(64) uint32_t pong;
    uint64_t held_ns;
};

bool futex_wake(uint32_t* word) {
    return syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0) >= 0;
}

// Waits until *word no longer holds `seen`, and stores what it holds.
bool futex_await_change(uint32_t* word, uint32_t& seen) {
    const timespec guard{kGuardMs / 1000, 0};
    uint32_t now = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    while (now == seen) {
        if (syscall(SYS_futex, word, FUTEX_WAIT, seen, &guard, nullptr, 0) < 0 && errno != EAGAIN &&
            errno != EINTR) {
            return false;
        }
        now = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    }
    seen = now;
    return true;
}

void BM_BlockingRoundTrip_HandFutex(benchmark::State& state) {
    const long long rounds = static_cast<long long>(state.max_iterations);
    SharedPages page(4096);
    if (page.get() == nullptr) {
        state.SkipWithError("mmap failed");
        return;
    }
    auto* words = reinterpret_cast<FutexWords*>(page.get());
    const SleepCount sleeps;
    Peer peer;
    if (!peer.start([&](int) {
            uint32_t ping_seen = 0;
            for (long long i = 0; i < rounds; ++i) {
                if (!futex_await_change(&words->ping, ping_seen)) {
                    return kPeerFailed;
                }
                const auto held = pause_on_cpu(std::chrono::steady_clock::now());
                __atomic_store_n(&words->held_ns, static_cast<uint64_t>(held.count()),
                                 __ATOMIC_RELAXED);
                __atomic_fetch_add(&words->pong, 1, __ATOMIC_ACQ_REL);
                if (!futex_wake(&words->pong)) {
                    return kPeerFailed;
                }
            }
            return 0;
        })) {
        state.SkipWithError("fork failed");
        return;
    }
    const zorvan_bench::Pinned pinned(zorvan_bench::kMainCpu);
    bool failed = false;
    uint32_t pong_seen = 0;
    for (auto _ : state) {
        auto sent = std::chrono::steady_clock::now();
        sent += pause_on_cpu(sent);
        __atomic_fetch_add(&words->ping, 1, __ATOMIC_ACQ_REL);
        if (!futex_wake(&words->ping) || !futex_await_change(&words->pong, pong_seen)) {
            failed = true;
            break;
        }
        const auto answered = std::chrono::steady_clock::now();
        const std::chrono::nanoseconds held(__atomic_load_n(&words->held_ns, __ATOMIC_RELAXED));
        state.SetIterationTime(std::chrono::duration<double>(answered - sent - held).count());
    }
    if (!peer.finish(failed)) {
        state.SkipWithError("a ping went unanswered or the peer failed");
    }
    sleeps.report(state);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Times a one-way stream: from the first message until the peer says ('D') it has read the
// last, so that what is still in flight when the loop ends is counted.
class StreamClock {
  public:
    StreamClock() : begun_(std::chrono::steady_clock::now()) {}
    // Waits for the peer's 'D' and reports the whole stream's time; false when it did not come.
    bool done(benchmark::State& state, int control) const {
        if (!expect_byte(control, 'D', kGuardMs)) {
            return false;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begun_;
        state.SetIterationTime(took.count());
        return true;
    }

  private:
    std::chrono::steady_clock::time_point begun_;
};

// One way through a channel of `capacity` messages of `size` bytes: this process publishes,
// copying each message in (loan + memcpy + commit); the peer peeks, copies it out, releases.
// A first round of `capacity` messages, before the clock starts, touches the whole ring on
// both sides, so that no run is timed through the page faults of a fresh ring.
void channel_stream(benchmark::State& state, size_t size, size_t capacity) {
    const long long rounds = static_cast<long long>(state.max_iterations);
    const auto warm_up = static_cast<long long>(capacity);
    LargeBuffers& buffers = large_buffers();
    zorvan_bench::BenchDir dir;
    const std::string path = dir.file("stream.sock");
    Peer peer;
    if (!peer.start([&](int control) {
            std::memset(buffers.target, 3, size);
            if (!expect_byte(control, 'A', kGuardMs)) {
                return kPeerFailed;
            }
            std::unique_ptr<Subscriber> sub = attach_channel(path);
            if (!sub || !send_byte(control, 'R')) {
                return kPeerFailed;
            }
            for (long long i = 0; i < warm_up + rounds; ++i) {
                size_t got = 0;
                const void* data = sub->peek(&got, kGuardMs);
                if (data == nullptr) {
                    return kPeerFailed;
                }
                std::memcpy(buffers.target, data, got);
                sub->release();
                if (got != size || !stamped(buffers.target, size, static_cast<uint64_t>(i))) {
                    return kPeerSawWrongMessage;
                }
                if (i + 1 == warm_up && !send_byte(control, 'W')) {
                    return kPeerFailed;
                }
            }
            return sub->lost() == 0 && send_byte(control, 'D') ? 0 : kPeerFailed;
        })) {
        state.SkipWithError("fork failed");
        return;
    }
    const zorvan_bench::Pinned pinned(zorvan_bench::kMainCpu);
    std::unique_ptr<Publisher> pub = serve_channel(path, size, capacity);
    uint64_t seq = 0;
    const auto publish = [&] {
        void* slot = pub->loan(size, kGuardMs);
        if (slot == nullptr) {
            return false;
        }
        stamp(buffers.source, size, seq++);
        std::memcpy(slot, buffers.source, size);
        return pub->commit(size) == 0;
    };
    bool failed =
        !pub || !send_byte(peer.control(), 'A') || !expect_byte(peer.control(), 'R', kGuardMs);
    for (long long i = 0; i < warm_up && !failed; ++i) {
        failed = !publish();
    }
    failed = failed || !expect_byte(peer.control(), 'W', kGuardMs);
    const StreamClock clock;
    for (auto _ : state) {
        if (failed || !publish()) {
            failed = true;
            break;
        }
    }
    failed = failed || !clock.done(state, peer.control());
    if (!peer.finish(failed)) {
        state.SkipWithError("a message was lost or wrong, or the peer failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Throughput_Channel(benchmark::State& state) {
    channel_stream(state, kSmall, kSmallCapacity);
}

void BM_Large_Channel(benchmark::State& state) {
    channel_stream(state, kLarge, kLargeCapacity);
}

// A single-producer single-consumer ring of `capacity` slots of `size` bytes in shared
// memory, as one writes it by hand: each side keeps its own index and its last look at the
// other's, and spins while the ring is full or empty.
struct SpscIndices {
    alignas(64) std::atomic<uint64_t> head;  // the producer's: messages written
    alignas(64) std::atomic<uint64_t> tail;  // the consumer's: messages read
};

// The stream through the hand-written ring, with the same first round of `capacity` messages
// before the clock starts.
void hand_stream(benchmark::State& state, size_t size, size_t capacity) {
    const long long rounds = static_cast<long long>(state.max_iterations);
    const auto warm_up = static_cast<long long>(capacity);
    LargeBuffers& buffers = large_buffers();
    SharedPages shared(sizeof(SpscIndices) + capacity * size);
    if (shared.get() == nullptr) {
        state.SkipWithError("mmap failed");
        return;
    }
    auto* indices = new (shared.get()) SpscIndices;
    indices->head.store(0);
    indices->tail.store(0);
    char* slots = shared.get() + sizeof(SpscIndices);
    Peer peer;
    if (!peer.start([&](int control) {
            std::memset(buffers.target, 3, size);
            if (!send_byte(control, 'R')) {
                return kPeerFailed;
            }
            uint64_t tail = 0;
            uint64_t head_seen = 0;
            for (long long i = 0; i < warm_up + rounds; ++i) {
                if (tail == head_seen && !spin_until([&] {
                        head_seen = indices->head.load(std::memory_order_acquire);
                        return tail != head_seen;
                    })) {
                    return kPeerFailed;
                }
                std::memcpy(buffers.target, slots + (tail % capacity) * size, size);
                indices->tail.store(++tail, std::memory_order_release);
                if (!stamped(buffers.target, size, static_cast<uint64_t>(i))) {
                    return kPeerSawWrongMessage;
                }
                if (i + 1 == warm_up && !send_byte(control, 'W')) {
                    return kPeerFailed;
                }
            }
            return send_byte(control, 'D') ? 0 : kPeerFailed;
        })) {
        state.SkipWithError("fork failed");
        return;
    }
    const zorvan_bench::Pinned pinned(zorvan_bench::kMainCpu);
    uint64_t head = 0;
    uint64_t tail_seen = 0;
    const auto push = [&] {
        if (head - tail_seen == capacity && !spin_until([&] {
                tail_seen = indices->tail.load(std::memory_order_acquire);
                return head - tail_seen < capacity;
            })) {
            return false;
        }
        stamp(buffers.source, size, head);
        std::memcpy(slots + (head % capacity) * size, buffers.source, size);
        indices->head.store(++head, std::memory_order_release);
        return true;
    };
    bool failed = !expect_byte(peer.control(), 'R', kGuardMs);
    for (long long i = 0; i < warm_up && !failed; ++i) {
        failed = !push();
    }
    failed = failed || !expect_byte(peer.control(), 'W', kGuardMs);
    const StreamClock clock;
    for (auto _ : state) {
        if (failed || !push()) {
            failed = true;
            break;
        }
    }
    failed = failed || !clock.done(state, peer.control());
    if (!peer.finish(failed)) {
        state.SkipWithError("a message was lost or wrong, or the peer failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Throughput_HandSpscRing(benchmark::State& state) {
    hand_stream(state, kSmall, kSmallCapacity);
}

void BM_Large_HandSpscRing(benchmark::State& state) {
    hand_stream(state, kLarge, kLargeCapacity);
}

// The ring of the size sweep at `size`: 64 slots, fewer above 256 KiB, so that it holds at
// most 16 MiB (4 slots of 4 MiB).
size_t sweep_capacity(size_t size) {
    return std::clamp<size_t>((size_t{16} << 20) / size, 4, 64);
}

void BM_SizeSweep_Channel(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    channel_stream(state, size, sweep_capacity(size));
}

void BM_SizeSweep_HandSpscRing(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    hand_stream(state, size, sweep_capacity(size));
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void BM_Throughput_UnixSocket(benchmark::State& state) {
    const long long rounds = static_cast<long long>(state.max_iterations);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    Peer peer;
    if (!peer.start([&](int control) {
            close(ends[0]);
            static char buffer[65536];
            const uint64_t total = static_cast<uint64_t>(rounds) * kSmall;
            uint64_t got = 0;
            if (!send_byte(control, 'R')) {
                return kPeerFailed;
            }
            while (got < total) {
                const ssize_t n = read(ends[1], buffer, sizeof(buffer));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    return kPeerFailed;
                }
                // Each whole message that starts in this read carries its number.
                for (uint64_t at = (got + kSmall - 1) / kSmall * kSmall;
                     at + kSmall <= got + static_cast<uint64_t>(n); at += kSmall) {
                    if (!stamped(buffer + (at - got), kSmall, at / kSmall)) {
                        return kPeerSawWrongMessage;
                    }
                }
                got += static_cast<uint64_t>(n);
            }
            return send_byte(control, 'D') ? 0 : kPeerFailed;
        })) {
        close(ends[0]);
        close(ends[1]);
        state.SkipWithError("fork failed");
        return;
    }
    close(ends[1]);
    const zorvan_bench::Pinned pinned(zorvan_bench::kMainCpu);
    bool failed = !expect_byte(peer.control(), 'R', kGuardMs);
    const StreamClock clock;
    char message[kSmall] = {};
    uint64_t seq = 0;
    for (auto _ : state) {
        stamp(message, kSmall, seq++);
        if (failed || !write_all(ends[0], message, kSmall)) {
            failed = true;
            break;
        }
    }
    failed = failed || !clock.done(state, peer.control());
    close(ends[0]);
    if (!peer.finish(failed)) {
        state.SkipWithError("a message was lost or wrong, or the peer failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmall));
}

// The same bytes as a large message, copied twice in this process: into shared memory, and
// out of it.
void BM_Large_TwoMemcpy(benchmark::State& state) {
    LargeBuffers& buffers = large_buffers();
    SharedPages shared(kLarge);
    if (shared.get() == nullptr) {
        state.SkipWithError("mmap failed");
        return;
    }
    const zorvan_bench::Pinned pinned(zorvan_bench::kMainCpu);
    uint64_t seq = 0;
    for (auto _ : state) {
        stamp(buffers.source, kLarge, seq);
        std::memcpy(shared.get(), buffers.source, kLarge);
        std::memcpy(buffers.target, shared.get(), kLarge);
        benchmark::ClobberMemory();
        if (!stamped(buffers.target, kLarge, seq++)) {
            state.SkipWithError("the copy is wrong");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}

BENCHMARK(BM_Latency_ChannelPolling)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Latency_HandCacheLine)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LatencyPercentiles_ChannelPolling)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LatencyPercentiles_HandCacheLine)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Throughput_Channel)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Throughput_HandSpscRing)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Throughput_UnixSocket)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BlockingRoundTrip_Channel)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockingRoundTrip_HandFutex)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Large_Channel)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Large_TwoMemcpy)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Large_HandSpscRing)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SizeSweep_Channel)
    ->RangeMultiplier(4)
    ->Range(kSweepSmallest, kSweepLargest)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SizeSweep_HandSpscRing)
    ->RangeMultiplier(4)
    ->Range(kSweepSmallest, kSweepLargest)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    zorvan_bench::quiet_library_log();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    (void)large_buffers();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
