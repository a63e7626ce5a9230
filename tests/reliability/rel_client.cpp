// Client helper of the reliability tests, run as its own process.
//
//   rel_client attach PATH SIZE
//       attaches once and checks the region; exit 0 when it got a working mapping.
//   rel_client serve PATH SIZE
//       creates a region with the pattern, serves it at PATH until stdin reaches its end,
//       then stops the server; exit 0 when all of that worked.
//   rel_client stress PATH SIZE INDEX ROUNDS SEED RESULT_FILE
//       runs ROUNDS rounds, each either a good attach (checks the pattern and writes its
//       count into slot INDEX) or, at random, a misbehaving client; writes its counts to
//       RESULT_FILE; exit 0 when every good attach worked.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>

#include "reliability_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;

enum Exit {
    kOk = 0,
    kUsage = 1,
    kNoAttach = 2,
    kWrongSize = 3,
    kWrongBytes = 4,
    kWriteLost = 5,
    kServeFailed = 6,
    kBadRounds = 7,
};

// Checks an attached region: its size, its pattern, and a write to `slot` read back.
int check_region(AndroidAshmem* shm, size_t size, size_t slot, uint32_t value, std::string& why) {
    if (shm->get_shm_info().shm_size != size) {
        why = "size " + std::to_string(shm->get_shm_info().shm_size);
        return kWrongSize;
    }
    const size_t bad = zorvan_rel::first_pattern_mismatch(shm->get_shm_ptr(), size);
    if (bad != size) {
        why = "wrong byte at " + std::to_string(bad);
        return kWrongBytes;
    }
    uint32_t back = 0;
    char* dst = reinterpret_cast<char*>(&back);
    if (shm->set_bytes(reinterpret_cast<const char*>(&value), sizeof(value),
                       slot * zorvan_rel::kSlotBytes) != 0 ||
        shm->get_bytes(&dst, sizeof(back), slot * zorvan_rel::kSlotBytes, true) != 0 ||
        back != value) {
        why = "write to slot " + std::to_string(slot) + " lost";
        return kWriteLost;
    }
    return kOk;
}

int raw_connect(const std::string& path) {
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return -1;
    }
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
        close(sock);
        return -1;
    }
    return sock;
}

int run_attach(const std::string& path, size_t size) {
    AndroidAshmem* shm = AndroidAshmem::attach_ashmem(path);
    if (shm == nullptr) {
        return kNoAttach;
    }
    std::string why;
    const int rc = check_region(shm, size, 0, 1, why);
    if (rc != kOk) {
        std::fprintf(stderr, "rel_client attach: %s\n", why.c_str());
    }
    delete shm;
    return rc;
}

int run_serve(const std::string& path, size_t size) {
    AndroidAshmem* shm = AndroidAshmem::create_ashmem("reliability", size);
    if (shm == nullptr) {
        return kServeFailed;
    }
    zorvan_rel::fill_pattern(shm->get_shm_ptr(), size);
    if (shm->start_server(path) != 0) {
        delete shm;
        return kServeFailed;
    }
    char c;
    ssize_t n;
    while ((n = read(0, &c, 1)) != 0) {
        if (n < 0 && errno != EINTR) {
            break;
        }
    }
    shm->stop_server();
    delete shm;
    return kOk;
}

struct Counts {
    unsigned good = 0;
    unsigned connect_close = 0;
    unsigned reset = 0;
    unsigned never_read = 0;
    unsigned killed = 0;
    unsigned failures = 0;
};

int run_stress(const std::string& path, size_t size, size_t index, unsigned rounds, unsigned seed,
               const std::string& result_file) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> delay_us(0, 400);
    Counts counts;
    std::string first_failure;
    // Connections held open without ever reading the descriptor sent on them.
    std::deque<int> unread;

    for (unsigned round = 0; round < rounds; ++round) {
        const int roll = percent(rng);
        if (roll < 70) {
            AndroidAshmem* shm = AndroidAshmem::attach_ashmem(path);
            std::string why = "attach_ashmem returned null";
            int rc = kNoAttach;
            if (shm != nullptr) {
                rc = check_region(shm, size, index, counts.good + 1, why);
                delete shm;
            }
            if (rc == kOk) {
                ++counts.good;
            } else {
                ++counts.failures;
                if (first_failure.empty()) {
                    first_failure = "round " + std::to_string(round) + ": " + why;
                }
            }
        } else if (roll < 78) {
            const int sock = raw_connect(path);
            if (sock >= 0) {
                close(sock);
            }
            ++counts.connect_close;
        } else if (roll < 86) {
            const int sock = raw_connect(path);
            if (sock >= 0) {
                linger hard{1, 0};
                setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
                close(sock);
            }
            ++counts.reset;
        } else if (roll < 94) {
            const int sock = raw_connect(path);
            if (sock >= 0) {
                unread.push_back(sock);
                if (unread.size() > 4) {
                    close(unread.front());
                    unread.pop_front();
                }
            }
            ++counts.never_read;
        } else {
            // A client killed somewhere inside attach_ashmem.
            const pid_t child = fork();
            if (child == 0) {
                for (int i = 0; i < 1000; ++i) {
                    delete AndroidAshmem::attach_ashmem(path);
                }
                _exit(0);
            }
            if (child > 0) {
                usleep(static_cast<useconds_t>(delay_us(rng)));
                kill(child, SIGKILL);
                int status;
                waitpid(child, &status, 0);
            }
            ++counts.killed;
        }
    }
    for (int sock : unread) {
        close(sock);
    }

    FILE* out = std::fopen(result_file.c_str(), "w");
    if (out == nullptr) {
        return kBadRounds;
    }
    std::fprintf(out, "%u %u %u %u %u %u\n%s\n", counts.good, counts.connect_close, counts.reset,
                 counts.never_read, counts.killed, counts.failures, first_failure.c_str());
    std::fclose(out);
    return counts.failures == 0 ? kOk : kBadRounds;
}

}  // namespace

int main(int argc, char** argv) {
    // A parent that runs with a lowered descriptor limit passes it on; this process needs
    // its own descriptors to work.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    Zorvan::set_zorvan_log_level(Zorvan::Warning);
    if (argc < 4) {
        return kUsage;
    }
    const std::string mode = argv[1];
    const std::string path = argv[2];
    const size_t size = std::strtoul(argv[3], nullptr, 10);
    if (mode == "attach") {
        return run_attach(path, size);
    }
    if (mode == "serve") {
        return run_serve(path, size);
    }
    if (mode == "stress" && argc == 8) {
        return run_stress(path, size, std::strtoul(argv[4], nullptr, 10),
                          static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)),
                          static_cast<unsigned>(std::strtoul(argv[6], nullptr, 10)), argv[7]);
    }
    return kUsage;
}
