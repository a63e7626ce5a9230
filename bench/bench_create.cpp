// Creating and deleting a 1 MiB region, against the same work written by hand on memfd and
// on POSIX shared memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;

constexpr size_t kRegionSize = 1 << 20;

void BM_Create_Library(benchmark::State& state) {
    const std::string name = "bench-create";
    for (auto _ : state) {
        SharedMemory* shm = AndroidAshmem::create_ashmem(name, kRegionSize);
        if (shm == nullptr) {
            state.SkipWithError("create_ashmem failed");
            break;
        }
        benchmark::DoNotOptimize(shm->get_shm_ptr());
        delete shm;
    }
}

// Maps the sized region behind `fd` read-write, then unmaps it and closes `fd`. False, with
// the benchmark's error set, when the descriptor or the mapping failed.
bool map_and_release(benchmark::State& state, int fd, bool made, const char* what) {
    if (!made) {
        state.SkipWithError(what);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    void* p = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        close(fd);
        return false;
    }
    benchmark::DoNotOptimize(p);
    munmap(p, kRegionSize);
    close(fd);
    return true;
}

void BM_Create_Memfd(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = memfd_create("bench-create", MFD_CLOEXEC);
        const bool made = fd >= 0 && ftruncate(fd, kRegionSize) == 0;
        if (!map_and_release(state, fd, made, "memfd_create/ftruncate failed")) {
            break;
        }
    }
}

// The hand-written creation with the size sealed before the mapping, as the library does.
void BM_Create_MemfdSealed(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = memfd_create("bench-create", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        const bool made = fd >= 0 && ftruncate(fd, kRegionSize) == 0 &&
                          fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) == 0;
        if (!map_and_release(state, fd, made, "memfd_create/ftruncate/F_ADD_SEALS failed")) {
            break;
        }
    }
}

void BM_Create_ShmOpen(benchmark::State& state) {
    const std::string name = "/zorvan-bench-create-" + std::to_string(getpid());
    for (auto _ : state) {
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool made = fd >= 0 && ftruncate(fd, kRegionSize) == 0;
        const bool ok = map_and_release(state, fd, made, "shm_open/ftruncate failed");
        shm_unlink(name.c_str());
        if (!ok) {
            break;
        }
    }
}

BENCHMARK(BM_Create_Library);
BENCHMARK(BM_Create_Memfd);
BENCHMARK(BM_Create_MemfdSealed);
BENCHMARK(BM_Create_ShmOpen);

}  // namespace

int main(int argc, char** argv) {
    zorvan_bench::quiet_library_log();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
