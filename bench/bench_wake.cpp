// Wake-ups between processes: a ping-pong through two words of one region. This process adds 1
// to the ping word and wakes the other process, which adds 1 to the pong word and wakes this
// one; one iteration is one round trip. The library's word calls run the loop against the same
// loop written by hand on a futex, and against a one-byte ping-pong over a Unix socket pair.
//
// The other process is this program run again with --pong MODE ROUNDS [PATH]: it answers
// ROUNDS pings, then ends. A hand-written peer finds its memfd or socket at descriptor 3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "zorvan/ipc.h"

extern char** environ;

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;

constexpr size_t kRegionSize = 4096;
// The two words, on cache lines of their own.
constexpr size_t kPing = 0;
constexpr size_t kPong = 64;
// A wait that lasts this long means the other process is gone: the run fails, it does not hang.
constexpr int kGuardMs = 10000;
// Where a hand-written peer finds its descriptor.
constexpr int kPeerFd = 3;

// The word operations of the loop, through the library.
struct LibraryWords {
    SharedMemory* shm;

    uint32_t load(size_t offset) const {
        uint32_t value = 0;
        shm->load_word(offset, &value);
        return value;
    }
    bool add(size_t offset) { return shm->fetch_add_word(offset, 1) == 0; }
    bool wake(size_t offset) { return shm->wake_word(offset, 1) >= 0; }
    bool wait(size_t offset, uint32_t expected) {
        return shm->wait_word(offset, expected, kGuardMs) == 0;
    }
};

// The same operations written by hand: atomics on the mapping and the futex system call.
struct HandWords {
    char* base;

    uint32_t* at(size_t offset) const { return reinterpret_cast<uint32_t*>(base + offset); }
    uint32_t load(size_t offset) const { return __atomic_load_n(at(offset), __ATOMIC_ACQUIRE); }
    bool add(size_t offset) {
        __atomic_fetch_add(at(offset), 1, __ATOMIC_ACQ_REL);
        return true;
    }
    bool wake(size_t offset) {
        return syscall(SYS_futex, at(offset), FUTEX_WAKE, 1, nullptr, nullptr, 0) >= 0;
    }
    bool wait(size_t offset, uint32_t expected) {
        const timespec guard{kGuardMs / 1000, 0};
        if (syscall(SYS_futex, at(offset), FUTEX_WAIT, expected, &guard, nullptr, 0) == 0) {
            return true;
        }
        return errno == EAGAIN || errno == EINTR;
    }
};

// Waits until the word at `offset` no longer holds `seen`, and stores what it holds.
template <typename Words>
bool await_change(Words& words, size_t offset, uint32_t& seen) {
    uint32_t now = words.load(offset);
    while (now == seen) {
        if (!words.wait(offset, seen)) {
            return false;
        }
        now = words.load(offset);
    }
    seen = now;
    return true;
}

// The other process's loop: says it is ready, then answers `rounds` pings.
template <typename Words>
int answer_pings(Words& words, long long rounds) {
    uint32_t ping_seen = words.load(kPing);
    if (!words.add(kPong) || !words.wake(kPong)) {
        return 2;
    }
    for (long long i = 0; i < rounds; ++i) {
        if (!await_change(words, kPing, ping_seen) || !words.add(kPong) || !words.wake(kPong)) {
            return 2;
        }
    }
    return 0;
}

bool read_byte(int fd) {
    char byte;
    ssize_t n;
    while ((n = read(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

bool write_byte(int fd) {
    const char byte = 'p';
    ssize_t n;
    while ((n = write(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

int pong_main(const std::string& mode, long long rounds, const char* path) {
    alarm(600);  // a peer whose benchmark has gone does not linger
    if (mode == "library") {
        zorvan_bench::quiet_library_log();
        SharedMemory* shm = AndroidAshmem::attach_ashmem(std::string(path));
        if (shm == nullptr) {
            return 2;
        }
        LibraryWords words{shm};
        const int rc = answer_pings(words, rounds);
        delete shm;
        return rc;
    }
    if (mode == "futex") {
        void* p = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, kPeerFd, 0);
        if (p == MAP_FAILED) {
            return 2;
        }
        HandWords words{static_cast<char*>(p)};
        return answer_pings(words, rounds);
    }
    if (mode == "socket") {
        if (!write_byte(kPeerFd)) {
            return 2;
        }
        for (long long i = 0; i < rounds; ++i) {
            if (!read_byte(kPeerFd) || !write_byte(kPeerFd)) {
                return 2;
            }
        }
        return 0;
    }
    return 1;
}

// This program's own file, which the peers run.
std::string self_path;
AndroidAshmem* library_region = nullptr;
std::string library_path;

// Starts the peer; `fd` >= 0 is handed over as descriptor kPeerFd.
pid_t spawn_peer(const std::string& mode, long long rounds, int fd, const std::string& path) {
    std::vector<std::string> words = {self_path, "--pong", mode, std::to_string(rounds)};
    if (!path.empty()) {
        words.push_back(path);
    }
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    // dup2 onto itself would leave the descriptor close-on-exec: hand over a copy instead.
    const int copy = fd == kPeerFd ? fcntl(fd, F_DUPFD_CLOEXEC, kPeerFd + 1) : -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, copy >= 0 ? copy : fd, kPeerFd);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self_path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (copy >= 0) {
        close(copy);
    }
    return rc == 0 ? pid : -1;
}

// Waits for the peer; kills it first when the run failed (it may still wait for a ping).
bool peer_ended_well(pid_t pid, bool failed) {
    if (failed) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return !failed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One run of the word ping-pong against a peer that `spawn` starts.
template <typename Words, typename Spawn>
void run_ping_pong(benchmark::State& state, Words& words, Spawn spawn) {
    const long long rounds = static_cast<long long>(state.max_iterations);
    uint32_t pong_seen = words.load(kPong);
    const pid_t pid = spawn(rounds);
    if (pid < 0) {
        state.SkipWithError("cannot start the peer");
        return;
    }
    bool failed = !await_change(words, kPong, pong_seen);  // the peer is ready
    for (auto _ : state) {
        if (failed || !words.add(kPing) || !words.wake(kPing) ||
            !await_change(words, kPong, pong_seen)) {
            failed = true;
            break;
        }
    }
    if (!peer_ended_well(pid, failed)) {
        state.SkipWithError("a ping went unanswered or the peer failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PingPong_Library(benchmark::State& state) {
    LibraryWords words{library_region};
    run_ping_pong(state, words,
                  [](long long rounds) { return spawn_peer("library", rounds, -1, library_path); });
}

void BM_PingPong_HandFutex(benchmark::State& state) {
    const int fd = memfd_create("bench-wake", MFD_CLOEXEC);
    void* p = MAP_FAILED;
    if (fd < 0 || ftruncate(fd, kRegionSize) < 0 ||
        (p = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
        state.SkipWithError("memfd_create/ftruncate/mmap failed");
    } else {
        HandWords words{static_cast<char*>(p)};
        run_ping_pong(state, words,
                      [fd](long long rounds) { return spawn_peer("futex", rounds, fd, ""); });
        munmap(p, kRegionSize);
    }
    if (fd >= 0) {
        close(fd);
    }
}

void BM_PingPong_Socket(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const long long rounds = static_cast<long long>(state.max_iterations);
    const pid_t pid = spawn_peer("socket", rounds, fds[1], "");
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        state.SkipWithError("cannot start the peer");
        return;
    }
    bool failed = !read_byte(fds[0]);  // the peer is ready
    for (auto _ : state) {
        if (failed || !write_byte(fds[0]) || !read_byte(fds[0])) {
            failed = true;
            break;
        }
    }
    close(fds[0]);
    if (!peer_ended_well(pid, failed)) {
        state.SkipWithError("a ping went unanswered or the peer failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_PingPong_Library)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PingPong_HandFutex)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PingPong_Socket)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--pong") == 0) {
        return pong_main(argv[2], std::atoll(argv[3]), argc > 4 ? argv[4] : "");
    }
    char exe[PATH_MAX];
    const ssize_t exe_len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (exe_len <= 0) {
        std::perror("readlink /proc/self/exe");
        return 1;
    }
    self_path.assign(exe, static_cast<size_t>(exe_len));
    zorvan_bench::quiet_library_log();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    zorvan_bench::BenchDir dir;
    library_path = dir.file("wake.sock");
    library_region = AndroidAshmem::create_ashmem("bench-wake", kRegionSize);
    if (library_region == nullptr || library_region->start_server(library_path) != 0 ||
        !zorvan_bench::wait_until_serving(library_path, 10000)) {
        std::fprintf(stderr, "the library's region could not be created and served\n");
        delete library_region;
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete library_region;
    return 0;
}
