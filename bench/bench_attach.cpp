// Attach by path: one client, then eight client threads at once, against the library's
// server and against the hand-written server, both serving the same region in this process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;

constexpr size_t kRegionSize = 1 << 20;
// Passed to the hand-written server's start, so that both servers queue pending connections the
// same way when eight clients connect at once.
constexpr int kBacklog = 3;  // the library's own listen backlog
constexpr int kClientThreads = 8;

// Everything the benchmarks reach through the global pointer. The hand-written server is given the
// region's own descriptor, so both socket paths hand out the same marked bytes.
struct Servers {
    zorvan_bench::BenchDir dir;
    AndroidAshmem* region = nullptr;
    std::string library_path;
    std::string hand_path;
    zorvan_bench::HandServer hand;
};

// Points at main's local Servers once start_servers succeeds. The benchmarks dereference it
// without a check, so it must be set before RunSpecifiedBenchmarks.
Servers* servers = nullptr;

// The library's attach and delete; true when the attached mapping holds the served bytes.
bool library_attach(const std::string& path) {
    // Each call connects, maps and then deletes the mapping, so one iteration pays for a whole
    // attach and its teardown.
    SharedMemory* shm = AndroidAshmem::attach_ashmem(path);
    if (shm == nullptr) {
        return false;
    }
    // A mapping of the right size but of other bytes still fails here, through region_marked's
    // check of the marks written in start_servers.
    const bool ok = shm->get_shm_size() == kRegionSize &&
                    zorvan_bench::region_marked(shm->get_shm_ptr(), kRegionSize);
    delete shm;
    return ok;
}

void BM_AttachPath_Library(benchmark::State& state) {
    for (auto _ : state) {
        if (!library_attach(servers->library_path)) {
            state.SkipWithError("attach_ashmem(path) failed or mapped the wrong bytes");
            break;
        }
    }
    // One item is one attach, so the reported rate is attaches per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_AttachPath_Hand(benchmark::State& state) {
    for (auto _ : state) {
        if (!zorvan_bench::hand_attach(servers->hand_path)) {
            state.SkipWithError("hand-written attach failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The hand-written attach making the library's system calls (see hand_attach_checked).
void BM_AttachPath_HandChecked(benchmark::State& state) {
    for (auto _ : state) {
        if (!zorvan_bench::hand_attach_checked(servers->hand_path)) {
            state.SkipWithError("hand-written checked attach failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same attach at the library's default log threshold, whose client prints two Info lines
// per attach; standard output goes to /dev/null meanwhile.
void BM_AttachPath_LibraryInfoLog(benchmark::State& state) {
    // Anything already buffered is flushed first, so output from earlier runs reaches the real
    // standard output and not /dev/null.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Any failure among dup, open and dup2 skips the run before the log level is raised.
    if (saved < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        state.SkipWithError("cannot redirect standard output");
        return;
    }
    Zorvan::set_zorvan_log_level(Zorvan::Info);
    bool ok = true;
    for (auto _ : state) {
        if (!library_attach(servers->library_path)) {
            ok = false;
            break;
        }
    }
    // The quiet threshold is restored before standard output is, so later benchmarks run without
    // the Info lines. The flush sends the lines still buffered to /dev/null rather than to the
    // terminal.
    zorvan_bench::quiet_library_log();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    // The error is reported only after standard output is back, so a failed run leaves the
    // process's output as it was.
    if (!ok) {
        state.SkipWithError("attach_ashmem(path) failed or mapped the wrong bytes");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// This has the same body as BM_AttachPath_Library. Its registration runs it on eight threads at
// once, so the server takes concurrent clients.
void BM_Served_Library(benchmark::State& state) {
    for (auto _ : state) {
        if (!library_attach(servers->library_path)) {
            state.SkipWithError("attach_ashmem(path) failed or mapped the wrong bytes");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Served_Hand(benchmark::State& state) {
    for (auto _ : state) {
        if (!zorvan_bench::hand_attach(servers->hand_path)) {
            state.SkipWithError("hand-written attach failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_AttachPath_Library);
BENCHMARK(BM_AttachPath_Hand);
BENCHMARK(BM_AttachPath_HandChecked);
BENCHMARK(BM_AttachPath_LibraryInfoLog);
// With eight threads, wall-clock time is reported, because the CPU time of each thread would leave
// out the time spent waiting on the server.
BENCHMARK(BM_Served_Library)->Threads(kClientThreads)->UseRealTime();
BENCHMARK(BM_Served_Hand)->Threads(kClientThreads)->UseRealTime();

// The steps run in this order: create the region and mark its bytes, then start the library's
// server, then start the hand-written one on the same descriptor. Each server must answer at its
// path before the benchmarks run.
bool start_servers(Servers& s) {
    s.region = AndroidAshmem::create_ashmem("bench-attach", kRegionSize);
    if (s.region == nullptr) {
        std::fprintf(stderr, "create_ashmem failed\n");
        return false;
    }
    zorvan_bench::mark_region(s.region->get_shm_ptr(), kRegionSize);
    s.library_path = s.dir.file("library.sock");
    s.hand_path = s.dir.file("hand.sock");
    if (s.region->start_server(s.library_path) != 0 ||
        !zorvan_bench::wait_until_serving(s.library_path, 10000)) {
        std::fprintf(stderr, "the library's server did not come up at %s\n",
                     s.library_path.c_str());
        return false;
    }
    if (!s.hand.start(s.hand_path, s.region->get_shm_info().shm_fd, kBacklog) ||
        !zorvan_bench::wait_until_serving(s.hand_path, 10000)) {
        std::perror("hand-written server");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    zorvan_bench::quiet_library_log();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Servers lives on main's stack, so the global pointer stays valid until main returns, after
    // every benchmark has finished.
    Servers s;
    servers = &s;
    if (!start_servers(s)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The hand-written server is stopped while the region, whose descriptor it was given, still
    // exists.
    s.hand.stop();
    delete s.region;  // stops the library's server and removes its socket file
    return 0;
}
