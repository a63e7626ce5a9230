// The producer: creates a region, posts a message in it, and serves the region's descriptor
// at a socket path until a consumer has replied.
//
//   zorvan_example_producer SOCKET_PATH [MESSAGE]
//
// Run zorvan_example_consumer with the same path in another terminal.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <zorvan/ipc.h>

#include "mailbox.h"

using Zorvan::IPC::AndroidAshmem;

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s SOCKET_PATH [MESSAGE]\n", argv[0]);
        return 2;
    }
    const std::string socket_path = argv[1];
    const std::string message = argc == 3 ? argv[2] : "hello from the producer";
    if (message.size() >= mailbox::kTextMax) {
        std::fprintf(stderr, "the message is too long\n");
        return 2;
    }

    // The library logs milestones at Info; keep this program's output to its own lines.
    Zorvan::set_zorvan_log_level(Zorvan::Warning);

    // 1. Create a named region. The factory returns nullptr on failure, after logging why.
    //    The caller owns the object; unique_ptr deletes it, which stops the server, removes
    //    the socket file and releases the region.
    std::unique_ptr<AndroidAshmem> region(
        AndroidAshmem::create_ashmem("example-mailbox", mailbox::kRegionSize));
    if (!region) {
        return 1;
    }

    // 2. Fill it before anyone can see it. set_bytes takes the length, then the offset, and
    //    refuses (returns -1) a range that does not fit. A new region reads as zeros, so the
    //    state word already says kEmpty.
    if (region->set_bytes(message.c_str(), message.size() + 1, mailbox::kMessageOffset) != 0) {
        return 1;
    }
    std::atomic<std::uint32_t>* state = mailbox::state_of(region->get_shm_ptr());
    state->store(mailbox::kMessagePosted, std::memory_order_release);

    // 3. Publish the descriptor. Every process that connects to the path receives it: the
    //    socket file's permissions decide who may attach.
    if (region->start_server(socket_path) != 0) {
        return 1;
    }
    std::printf("producer: posted \"%s\"; serving at %s\n", message.c_str(), socket_path.c_str());
    std::fflush(stdout);

    // 4. Wait for the consumer's reply: it writes into the same memory, no copy involved.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state->load(std::memory_order_acquire) != mailbox::kReplyPosted) {
        if (std::chrono::steady_clock::now() > give_up) {
            std::fprintf(stderr, "producer: no reply within a minute\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char reply[mailbox::kTextMax] = {};
    char* dst = reply;
    if (region->get_bytes(&dst, sizeof(reply), mailbox::kReplyOffset, /*copy=*/true) != 0) {
        return 1;
    }
    reply[sizeof(reply) - 1] = '\0';
    std::printf("producer: got the reply \"%s\"\n", reply);

    // 5. Stop serving: once stop_server() returns, the socket file is gone and no further
    //    client receives the descriptor. The consumer's own mapping stays valid.
    region->stop_server();
    return 0;
}
