// Scale: 64 client processes attaching 100 times each against one server, and 1,000 regions
// held at once in one process. The library and the hand-written code run the same load.
//
// The client processes are this program run again with --scale-client: each says it is ready,
// waits for the start signal (the end of a pipe), attaches, and writes what it saw back.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;

// Each attach the library client makes is served only when the region it gets is exactly this size
// and region_marked accepts its contents.
constexpr size_t kServedSize = 1 << 20;
// start_servers passes this to the hand-written server so that both servers queue the same number
// of pending connections.
constexpr int kBacklog = 3;  // the library's own listen backlog
constexpr int kClients = 64;
// One round expects 64 × 100 = 6,400 served attaches, the figure run_scale checks the totals
// against.
constexpr int kAttachesPerClient = 100;
// A client that has not finished by then is ended by SIGALRM and counted as not served.
constexpr unsigned kClientTimeoutSeconds = 120;
// One deadline for the whole ready phase: scale_round shrinks each poll's timeout by the time
// already spent, rather than giving every poll the full 60 s.
constexpr int kReadyTimeoutMs = 60000;

// 1,000 regions of 4,096 bytes; check_counts requires exactly one extra descriptor per held
// region.
constexpr int kHeldRegions = 1000;
constexpr size_t kHeldSize = 4096;

// Crosses the exec as the argument "library" or "hand"; main reads any string other than "hand"
// back as kLibrary.
enum class Mode { kLibrary, kHand };

// What one client process reports.
struct ClientResult {
    // Each attach adds one to exactly one of the three counts, so a client's counts sum to its
    // attaches. Only the library client counts refusals.
    int served;
    int refused;
    int failed;
};

// The state both scale benchmarks share: one marked region, served by the library at library_path
// and by the hand-written server, on the same descriptor, at hand_path.
struct ScaleServers {
    zorvan_bench::BenchDir dir;
    AndroidAshmem* region = nullptr;
    std::string library_path;
    std::string hand_path;
    zorvan_bench::HandServer hand;
};

// Benchmark functions take only their state, so they reach main's ScaleServers through this; main
// sets it before running any benchmark.
ScaleServers* servers = nullptr;
// This program's own file, which the client processes run.
std::string self_path;

// Loops because write may take only part of the buffer; EINTR retries, while a zero or failed
// write returns false.
bool write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The body of one client process.
int run_client(Mode mode, const std::string& path, int attaches, int ready_fd, int go_fd,
               int result_fd) {
    // Armed before the handshake, so a client stuck waiting for the go signal also ends.
    alarm(kClientTimeoutSeconds);
    zorvan_bench::quiet_library_log();
    const char ready = 'r';
    if (!write_all(ready_fd, &ready, 1)) {
        return 2;
    }
    close(ready_fd);
    char go;
    // The read returns end of file once the parent closes go[1], which releases every client at
    // the same moment; the byte itself is never sent.
    while (read(go_fd, &go, 1) < 0 && errno == EINTR) {
    }
    close(go_fd);

    ClientResult result{0, 0, 0};
    for (int i = 0; i < attaches; ++i) {
        if (mode == Mode::kHand) {
            zorvan_bench::hand_attach(path) ? ++result.served : ++result.failed;
            continue;
        }
        SharedMemory* shm = AndroidAshmem::attach_ashmem(path);
        if (shm == nullptr) {
            (errno == ECONNREFUSED || errno == EAGAIN) ? ++result.refused : ++result.failed;
            continue;
        }
        const bool ok = shm->get_shm_size() == kServedSize &&
                        zorvan_bench::region_marked(shm->get_shm_ptr(), kServedSize);
        ok ? ++result.served : ++result.failed;
        delete shm;
    }
    // Exit 0 only after the whole result went out, and 2 when the ready byte or the result could
    // not be written; scale_round counts only exit 0 as a client that ended well.
    return write_all(result_fd, &result, sizeof(result)) ? 0 : 2;
}

pid_t spawn_client(Mode mode, const std::string& path, int ready_fd, int go_fd, int result_fd) {
    const std::string mode_arg = mode == Mode::kLibrary ? "library" : "hand";
    const std::string attaches = std::to_string(kAttachesPerClient);
    // For example "5,7,9", which the client's main parses back with sscanf.
    const std::string fds =
        std::to_string(ready_fd) + "," + std::to_string(go_fd) + "," + std::to_string(result_fd);
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // The child keeps only its three pipe ends across exec.
    for (int fd : {ready_fd, go_fd, result_fd}) {
        // Cleared only in the child after fork, so the parent's copies stay close-on-exec.
        fcntl(fd, F_SETFD, 0);
    }
    execl(self_path.c_str(), self_path.c_str(), "--scale-client", mode_arg.c_str(), path.c_str(),
          attaches.c_str(), fds.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; such a child never writes its ready byte.
    _exit(127);
}

// Runs one round of kClients processes against the server at `path`. Returns false (with
// `error`) when the round itself could not be run.
bool scale_round(Mode mode, const std::string& path, double& seconds, ClientResult& total,
                 int& clients_ended, std::string& error) {
    // ready carries one byte per client to the parent, go is released by closing its write end,
    // and results carries one ClientResult per client.
    int ready[2], go[2], results[2];
    if (pipe2(ready, O_CLOEXEC) < 0 || pipe2(go, O_CLOEXEC) < 0 || pipe2(results, O_CLOEXEC) < 0) {
        error = std::string("pipe2: ") + std::strerror(errno);
        return false;
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < kClients; ++i) {
        const pid_t pid = spawn_client(mode, path, ready[1], go[0], results[1]);
        if (pid < 0) {
            error = std::string("fork: ") + std::strerror(errno);
            break;
        }
        pids.push_back(pid);
    }
    // The parent drops its copies of the children's ends. The ready and results pipes can then
    // reach end of file once every child has closed them, and go[1] stays the only write end left
    // for go.
    close(ready[1]);
    close(go[0]);
    close(results[1]);

    // Every client is running and waiting: start them all at once.
    int ready_count = 0;
    const auto ready_deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    // A single read may return several clients' bytes, so ready_count adds n; 64 clients may
    // report in just a few reads.
    while (error.empty() && ready_count < static_cast<int>(pids.size())) {
        pollfd pfd{ready[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              ready_deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            error = "clients did not report ready in time";
            break;
        }
        char buf[kClients];
        const ssize_t n = read(ready[0], buf, sizeof(buf));
        // End of file comes only when no process holds the ready write end any more.
        if (n <= 0) {
            error = "a client ended before it was ready";
            break;
        }
        ready_count += static_cast<int>(n);
    }
    // On error the clients are killed, but the code below still closes go and reaps each one, so
    // none is left behind before false is returned.
    if (!error.empty()) {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
        }
    }

    // The time covers releasing the clients through the last one's exit, and leaves out spawning
    // and the ready phase.
    const auto start = std::chrono::steady_clock::now();
    close(go[1]);
    clients_ended = 0;
    for (pid_t pid : pids) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A client killed by SIGALRM or SIGKILL, or exiting with 2 or 127, is not counted.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++clients_ended;
        }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    total = ClientResult{0, 0, 0};
    ClientResult one;
    // Read only after every client is reaped, so all write ends are closed and the loop stops at
    // end of file. With a 4-byte int, 64 results take 768 bytes, well within a pipe's buffer, so
    // no client blocks on its write.
    while (read(results[0], &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) {
        total.served += one.served;
        total.refused += one.refused;
        total.failed += one.failed;
    }
    close(ready[0]);
    close(results[0]);
    return error.empty();
}

// total and ended are overwritten by each round, so the counters show the last round; the scale
// benchmarks are registered with one iteration.
void run_scale(benchmark::State& state, Mode mode, const std::string& path) {
    ClientResult total{0, 0, 0};
    int ended = 0;
    for (auto _ : state) {
        double seconds = 0;
        std::string error;
        if (!scale_round(mode, path, seconds, total, ended, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
    const int expected = kClients * kAttachesPerClient;
    state.counters["served"] = total.served;
    state.counters["refused"] = total.refused;
    state.counters["failed"] = total.failed;
    state.counters["clients_ok"] = ended;
    // For one iteration and a full round: 1 × 6,400 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * total.served);
    // Both conditions must hold: all 6,400 attaches served and all 64 clients exited with 0.
    if (total.served != expected || ended != kClients) {
        const std::string message = "served " + std::to_string(total.served) + " of " +
                                    std::to_string(expected) + ", refused " +
                                    std::to_string(total.refused) + ", failed " +
                                    std::to_string(total.failed) + ", clients ended well " +
                                    std::to_string(ended) + " of " + std::to_string(kClients);
        state.SkipWithError(message.c_str());
    }
}

void BM_Scale64x100_Library(benchmark::State& state) {
    run_scale(state, Mode::kLibrary, servers->library_path);
}

void BM_Scale64x100_Hand(benchmark::State& state) {
    run_scale(state, Mode::kHand, servers->hand_path);
}

// Counts taken outside the timed part; false when descriptors or mappings did not come back.
struct Counts {
    int fds;
    int maps;
};

// Called only while timing is paused, so the counting never lands in the measured time.
Counts counts() {
    return Counts{zorvan_bench::count_open_fds(), zorvan_bench::count_mappings()};
}

// Descriptors must rise by exactly one per region while held. Mappings only have to return to
// their starting count, not rise by one each.
void check_counts(benchmark::State& state, const Counts& before, const Counts& held,
                  const Counts& after) {
    state.counters["fds_held"] = held.fds - before.fds;
    state.counters["maps_held"] = held.maps - before.maps;
    state.counters["fds_left"] = after.fds - before.fds;
    state.counters["maps_left"] = after.maps - before.maps;
    // For example, before.fds 10 and held.fds 1,010 pass; a creation that failed part way leaves
    // fewer and is reported here.
    if (held.fds - before.fds != kHeldRegions) {
        state.SkipWithError("holding the regions did not hold one descriptor each");
    } else if (after.fds != before.fds || after.maps != before.maps) {
        state.SkipWithError("descriptors or mappings did not return to where they were");
    }
}

void BM_Hold1000_Library(benchmark::State& state) {
    std::vector<std::string> names;
    for (int i = 0; i < kHeldRegions; ++i) {
        names.push_back("bench-hold-" + std::to_string(i));
    }
    // Each slot is reset to nullptr after its delete, so after a failed creation the loop deletes
    // only what was made, since deleting a null pointer does nothing.
    std::vector<SharedMemory*> held(kHeldRegions, nullptr);
    Counts before{}, during{}, after{};
    for (auto _ : state) {
        state.PauseTiming();
        before = counts();
        state.ResumeTiming();
        for (int i = 0; i < kHeldRegions; ++i) {
            held[i] = AndroidAshmem::create_ashmem(names[i], kHeldSize);
            if (held[i] == nullptr) {
                state.SkipWithError("create_ashmem failed");
                break;
            }
            zorvan_bench::mark_region(held[i]->get_shm_ptr(), kHeldSize);
        }
        state.PauseTiming();
        during = counts();
        state.ResumeTiming();
        for (SharedMemory*& shm : held) {
            delete shm;
            shm = nullptr;
        }
        state.PauseTiming();
        after = counts();
        state.ResumeTiming();
        // Stops at the first iteration whose counts are off, so check_counts reports that
        // iteration's numbers and not a later one's.
        if (during.fds - before.fds != kHeldRegions || after.fds != before.fds ||
            after.maps != before.maps) {
            break;
        }
    }
    check_counts(state, before, during, after);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kHeldRegions);
}

void BM_Hold1000_Memfd(benchmark::State& state) {
    std::vector<std::string> names;
    for (int i = 0; i < kHeldRegions; ++i) {
        names.push_back("bench-hold-" + std::to_string(i));
    }
    std::vector<int> fds(kHeldRegions, -1);
    std::vector<void*> maps(kHeldRegions, nullptr);
    Counts before{}, during{}, after{};
    for (auto _ : state) {
        state.PauseTiming();
        before = counts();
        state.ResumeTiming();
        for (int i = 0; i < kHeldRegions; ++i) {
            fds[i] = memfd_create(names[i].c_str(), MFD_CLOEXEC);
            if (fds[i] < 0 || ftruncate(fds[i], kHeldSize) < 0) {
                state.SkipWithError("memfd_create/ftruncate failed");
                break;
            }
            maps[i] = mmap(nullptr, kHeldSize, PROT_READ | PROT_WRITE, MAP_SHARED, fds[i], 0);
            if (maps[i] == MAP_FAILED) {
                state.SkipWithError("mmap failed");
                break;
            }
            zorvan_bench::mark_region(maps[i], kHeldSize);
        }
        state.PauseTiming();
        during = counts();
        state.ResumeTiming();
        // Each region is unmapped before its descriptor is closed.
        for (int i = 0; i < kHeldRegions; ++i) {
            munmap(maps[i], kHeldSize);
            close(fds[i]);
        }
        state.PauseTiming();
        after = counts();
        state.ResumeTiming();
    }
    check_counts(state, before, during, after);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kHeldRegions);
}

// With manual time and one iteration, each scale benchmark reports the seconds scale_round
// measured for its single round.
BENCHMARK(BM_Scale64x100_Library)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scale64x100_Hand)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hold1000_Library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hold1000_Memfd)->Unit(benchmark::kMillisecond);

// The region is marked before either server starts, so every client of either server sees the same
// marked contents.
bool start_servers(ScaleServers& s) {
    s.region = AndroidAshmem::create_ashmem("bench-scale", kServedSize);
    if (s.region == nullptr) {
        std::fprintf(stderr, "create_ashmem failed\n");
        return false;
    }
    zorvan_bench::mark_region(s.region->get_shm_ptr(), kServedSize);
    s.library_path = s.dir.file("library.sock");
    s.hand_path = s.dir.file("hand.sock");
    if (s.region->start_server(s.library_path) != 0 ||
        !zorvan_bench::wait_until_serving(s.library_path, 10000)) {
        std::fprintf(stderr, "the library's server did not come up\n");
        return false;
    }
    // The hand-written server serves the descriptor behind the library's region, so both servers
    // hand out the same pages.
    if (!s.hand.start(s.hand_path, s.region->get_shm_info().shm_fd, kBacklog) ||
        !zorvan_bench::wait_until_serving(s.hand_path, 10000)) {
        std::perror("hand-written server");
        return false;
    }
    return true;
}

// 64 clients, each with its own descriptors, and 1,000 held regions need more than the
// usual soft limit of 1,024 descriptors on some systems.
void raise_descriptor_limit() {
    rlimit limit;
    // The soft limit is raised to the hard one only when it is lower. A failed setrlimit is
    // ignored, and the run goes on with the old limit.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before benchmark::Initialize, so the benchmark library never sees a client's
    // arguments. Exactly six arguments: the program, the flag, the mode, the path, the attach
    // count and the three descriptors.
    if (argc == 6 && std::strcmp(argv[1], "--scale-client") == 0) {
        const Mode mode = std::strcmp(argv[2], "hand") == 0 ? Mode::kHand : Mode::kLibrary;
        int ready_fd = -1, go_fd = -1, result_fd = -1;
        if (std::sscanf(argv[5], "%d,%d,%d", &ready_fd, &go_fd, &result_fd) != 3) {
            return 2;
        }
        return run_client(mode, argv[3], std::atoi(argv[4]), ready_fd, go_fd, result_fd);
    }
    char exe[PATH_MAX];
    // /proc/self/exe gives this binary's own file whatever argv[0] or the working directory is.
    // readlink writes no terminator, so the length is used as returned.
    const ssize_t exe_len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (exe_len <= 0) {
        std::perror("readlink /proc/self/exe");
        return 1;
    }
    self_path.assign(exe, static_cast<size_t>(exe_len));
    // Raised before any client is forked, so the clients inherit the higher limit.
    raise_descriptor_limit();
    zorvan_bench::quiet_library_log();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    ScaleServers s;
    // Must be set before any benchmark runs, since the scale benchmarks read their paths through
    // it.
    servers = &s;
    if (!start_servers(s)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The hand-written server is stopped before the region whose descriptor it serves is deleted.
    s.hand.stop();
    delete s.region;
    return 0;
}
