// The other process of the wake-up tests. It attaches by path and prints one line per event;
// the tests judge it by those lines and its exit code.
//
//   wakeup_peer wait PATH OFFSET THREADS DATA_OFFSET DATA_LEN
//       loads the word at OFFSET, then waits on that value from THREADS threads (each with a
//       generous time limit). Each thread prints "woke result=R value=V" with wait_word()'s
//       result and the word it loads afterwards; then "data=TEXT" shows DATA_LEN bytes at
//       DATA_OFFSET. Exit 0 when every wait returned 0 and saw a changed word, 3 otherwise.
//   wakeup_peer notify PATH OFFSET
//       adds 1 to the word, wakes every waiter and prints "value=V woken=K".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;

// A guard against a test that never wakes the peer; nothing is measured against it.
constexpr int kWaitLimitMs = 60000;

int fail(int code, const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "peer: %s\n", what.c_str());
    return code;
}

std::unique_ptr<SharedMemory> attach(const char* path) {
    return std::unique_ptr<SharedMemory>(AndroidAshmem::attach_ashmem(std::string(path)));
}

int wait_command(char** argv) {
    const auto shm = attach(argv[2]);
    if (!shm) {
        return fail(2, "attach_ashmem returned null");
    }
    const size_t offset = std::strtoul(argv[3], nullptr, 10);
    const int threads = std::atoi(argv[4]);
    const size_t data_offset = std::strtoul(argv[5], nullptr, 10);
    const size_t data_len = std::strtoul(argv[6], nullptr, 10);
    uint32_t start = 0;
    if (shm->load_word(offset, &start) != 0) {
        return fail(3, "load_word refused");
    }
    std::mutex print;
    bool all_changed = true;
    std::vector<std::thread> waiters;
    for (int i = 0; i < threads; ++i) {
        waiters.emplace_back([&] {
            const int result = shm->wait_word(offset, start, kWaitLimitMs);
            const int err = errno;
            uint32_t now = start;
            shm->load_word(offset, &now);
            std::lock_guard<std::mutex> lock(print);
            std::printf("woke result=%d value=%u%s%s\n", result, now, result < 0 ? " errno=" : "",
                        result < 0 ? std::strerror(err) : "");
            all_changed = all_changed && result == 0 && now != start;
        });
    }
    for (std::thread& t : waiters) {
        t.join();
    }
    std::string data(data_len, '\0');
    char* buf = data.data();
    if (shm->get_bytes(&buf, data_len, data_offset, true) != 0) {
        return fail(3, "get_bytes refused");
    }
    std::printf("data=%s\n", data.c_str());
    std::fflush(stdout);
    return all_changed ? 0 : 3;
}

int notify_command(char** argv) {
    const auto shm = attach(argv[2]);
    if (!shm) {
        return fail(2, "attach_ashmem returned null");
    }
    const size_t offset = std::strtoul(argv[3], nullptr, 10);
    uint32_t before = 0;
    if (shm->fetch_add_word(offset, 1, &before) != 0) {
        return fail(3, "fetch_add_word refused");
    }
    const int woken = shm->wake_word(offset);
    if (woken < 0) {
        return fail(3, "wake_word refused");
    }
    std::printf("value=%u woken=%d\n", before + 1, woken);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "wait" && argc == 7) {
        return wait_command(argv);
    }
    if (command == "notify" && argc == 4) {
        return notify_command(argv);
    }
    return fail(1, "usage: wait PATH OFFSET THREADS DATA_OFFSET DATA_LEN | notify PATH OFFSET");
}
