// The consumer: attaches to the region a producer serves at a socket path, reads the
// message in it and writes a reply into the same memory.
//
//   zorvan_example_consumer SOCKET_PATH
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <zorvan/ipc.h>

#include "mailbox.h"

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
        return 2;
    }
    const std::string socket_path = argv[1];

    // Failed attempts are logged at Error; Info would add the client's milestones.
    Zorvan::set_zorvan_log_level(Zorvan::Error);

    // 1. Attach by path: connect, receive the descriptor, map the region. The producer may
    //    still be starting, so try for a few seconds. (Pass the path as a std::string: the
    //    other overload of attach_ashmem takes a descriptor.)
    std::unique_ptr<SharedMemory> region;
    for (int attempt = 0; attempt < 50 && !region; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        region.reset(AndroidAshmem::attach_ashmem(socket_path));
    }
    if (!region) {
        std::fprintf(stderr, "consumer: nothing to attach to at %s\n", socket_path.c_str());
        return 1;
    }
    // The driver tells the attaching side the region's name and size.
    const auto& info = region->get_shm_info();
    std::printf("consumer: attached to '%s' (%zu bytes)\n", info.shm_name.c_str(), info.shm_size);
    if (info.shm_size < mailbox::kRegionSize) {
        std::fprintf(stderr, "consumer: the region is too small to be a mailbox\n");
        return 1;
    }

    // 2. Read the message in place: with copy=false get_bytes hands out a pointer into the
    //    mapping, valid while `region` lives.
    std::atomic<std::uint32_t>* state = mailbox::state_of(region->get_shm_ptr());
    if (state->load(std::memory_order_acquire) != mailbox::kMessagePosted) {
        std::fprintf(stderr, "consumer: no message posted\n");
        return 1;
    }
    char* message = nullptr;
    if (region->get_bytes(&message, mailbox::kTextMax, mailbox::kMessageOffset, false) != 0 ||
        memchr(message, '\0', mailbox::kTextMax) == nullptr) {
        return 1;
    }
    std::printf("consumer: read \"%s\"\n", message);

    // 3. Reply through the same memory, then flip the state so the producer looks.
    const std::string reply = "got \"" + std::string(message) + "\"";
    if (reply.size() >= mailbox::kTextMax ||
        region->set_bytes(reply.c_str(), reply.size() + 1, mailbox::kReplyOffset) != 0) {
        return 1;
    }
    state->store(mailbox::kReplyPosted, std::memory_order_release);
    std::printf("consumer: replied\n");
    return 0;
}
