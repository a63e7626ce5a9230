// Streams 64 B messages through a channel between two processes on two pinned CPUs, for
// count_channel_syscalls.sh to count each side's system calls under strace. Each side's
// counted stretch lies between two getppid() calls, which the library never makes.
//
//   channel_syscalls blocking|polling COUNT DIR
//
// This process publishes COUNT messages with send(..., -1) (Block, a ring of 64). The
// subscriber, a child forked first, reads them with receive(..., -1) (blocking) or by polling
// peek(..., 0) until a message is there (polling). Both sides first pass kWarmUp messages
// outside the counted stretch. The exit status is 0 when every message came, in order.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench_process.h"
#include "zorvan/ipc.h"
#include "zorvan/log.h"

namespace {

using Zorvan::IPC::AttachOptions;
using Zorvan::IPC::ChannelOptions;
using Zorvan::IPC::Overflow;
using Zorvan::IPC::Publisher;
using Zorvan::IPC::Subscriber;

constexpr size_t kMessage = 64;
constexpr long kWarmUp = 100;
constexpr int kGuardMs = 10000;

void marker() {
    syscall(SYS_getppid);
}

int fail(const char* what) {
    std::fprintf(stderr, "channel_syscalls: %s failed: %s\n", what, std::strerror(errno));
    return 1;
}

// The subscriber's side: attaches once told the channel is served, then reads `total`
// messages, the counted ones between the markers.
int subscribe(int control, const std::string& path, bool polling, long count) {
    if (!zorvan_bench::expect_byte(control, 'S', kGuardMs)) {
        return fail("waiting for the channel");
    }
    AttachOptions options;
    options.timeout_ms = kGuardMs;
    std::unique_ptr<Subscriber> sub = Subscriber::attach(path, options);
    if (!sub || !zorvan_bench::send_byte(control, 'A')) {
        return fail("attach");
    }
    char buffer[kMessage];
    for (long i = 0; i < kWarmUp + count; ++i) {
        if (i == kWarmUp) {
            marker();
        }
        if (polling) {
            size_t size = 0;
            const void* data;
            while ((data = sub->peek(&size, 0)) == nullptr && errno == ETIMEDOUT) {
            }
            if (data == nullptr || size != kMessage) {
                return fail("peek");
            }
            std::memcpy(buffer, data, size);
            sub->release();
        } else if (sub->receive(buffer, sizeof(buffer), kGuardMs) !=
                   static_cast<ssize_t>(kMessage)) {
            return fail("receive");
        }
        uint64_t seq;
        std::memcpy(&seq, buffer, sizeof(seq));
        if (seq != static_cast<uint64_t>(i)) {
            std::fprintf(stderr, "channel_syscalls: message %ld came as %llu\n", i,
                         static_cast<unsigned long long>(seq));
            return 1;
        }
    }
    marker();
    return sub->lost() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 ||
        (std::strcmp(argv[1], "blocking") != 0 && std::strcmp(argv[1], "polling") != 0)) {
        std::fprintf(stderr, "usage: channel_syscalls blocking|polling COUNT DIR\n");
        return 2;
    }
    const bool polling = std::strcmp(argv[1], "polling") == 0;
    const long count = std::atol(argv[2]);
    const std::string path = std::string(argv[3]) + "/channel.sock";
    // Counted at the Error threshold: an Info line is a write of its own.
    Zorvan::set_zorvan_log_level(Zorvan::Error);

    zorvan_bench::Peer peer;
    if (!peer.start([&](int control) { return subscribe(control, path, polling, count); })) {
        return fail("fork");
    }
    zorvan_bench::pin_to_cpu(zorvan_bench::kMainCpu);
    ChannelOptions options;
    options.message_size = kMessage;
    options.capacity = 64;
    options.overflow = Overflow::Block;
    options.max_subscribers = 1;
    std::unique_ptr<Publisher> pub = Publisher::create("syscalls", options);
    if (!pub || pub->serve(path) != 0) {
        peer.finish(true);
        return fail("create and serve");
    }
    if (!zorvan_bench::send_byte(peer.control(), 'S') ||
        !zorvan_bench::expect_byte(peer.control(), 'A', kGuardMs)) {
        peer.finish(true);
        return fail("the subscriber's attach");
    }
    char message[kMessage] = {};
    for (long i = 0; i < kWarmUp + count; ++i) {
        if (i == kWarmUp) {
            marker();
        }
        const uint64_t seq = static_cast<uint64_t>(i);
        std::memcpy(message, &seq, sizeof(seq));
        if (pub->send(message, sizeof(message), -1) != 0) {
            peer.finish(true);
            return fail("send");
        }
    }
    marker();
    return peer.finish(false) ? 0 : 1;
}
