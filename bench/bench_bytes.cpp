// Byte access: set_bytes and get_bytes in copy mode against memcpy between the same buffers,
// and direct-mode get_bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;

constexpr size_t kLargest = size_t{64} << 20;

// One region and two private buffers, all as large as the largest copy and touched once, so
// that no measured copy takes a page fault.
// The region is held as the factory returns it, as a program that made it holds it.
struct Buffers {
    AndroidAshmem* region = nullptr;
    char* shared = nullptr;
    char* source = nullptr;
    char* target = nullptr;
};

Buffers& buffers() {
    static Buffers b = [] {
        Buffers made;
        made.region = AndroidAshmem::create_ashmem("bench-bytes", kLargest);
        if (made.region == nullptr) {
            std::fprintf(stderr, "create_ashmem of %zu bytes failed\n", kLargest);
            std::exit(1);
        }
        made.shared = static_cast<char*>(made.region->get_shm_ptr());
        made.source = static_cast<char*>(std::aligned_alloc(64, kLargest));
        made.target = static_cast<char*>(std::aligned_alloc(64, kLargest));
        if (made.source == nullptr || made.target == nullptr) {
            std::fprintf(stderr, "allocation of the copy buffers failed\n");
            std::exit(1);
        }
        std::memset(made.shared, 1, kLargest);
        std::memset(made.source, 2, kLargest);
        std::memset(made.target, 3, kLargest);
        return made;
    }();
    return b;
}

void set_bytes_processed(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SetBytes_Library(benchmark::State& state) {
    Buffers& b = buffers();
    const auto len = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        if (b.region->set_bytes(b.source, len, 0) != 0) {
            state.SkipWithError("set_bytes refused a valid range");
            break;
        }
        benchmark::ClobberMemory();
    }
    set_bytes_processed(state);
}

void BM_SetBytes_Memcpy(benchmark::State& state) {
    Buffers& b = buffers();
    const auto len = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::memcpy(b.shared, b.source, len);
        benchmark::ClobberMemory();
    }
    set_bytes_processed(state);
}

void BM_GetBytesCopy_Library(benchmark::State& state) {
    Buffers& b = buffers();
    const auto len = static_cast<size_t>(state.range(0));
    char* dst = b.target;
    for (auto _ : state) {
        if (b.region->get_bytes(&dst, len, 0, true) != 0) {
            state.SkipWithError("get_bytes refused a valid range");
            break;
        }
        benchmark::ClobberMemory();
    }
    set_bytes_processed(state);
}

void BM_GetBytesCopy_Memcpy(benchmark::State& state) {
    Buffers& b = buffers();
    const auto len = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::memcpy(b.target, b.shared, len);
        benchmark::ClobberMemory();
    }
    set_bytes_processed(state);
}

// Direct mode copies nothing: the figure is calls per second, over offsets that walk the
// region so that the pointer cannot be hoisted out of the loop.
void BM_GetBytesDirect_Library(benchmark::State& state) {
    Buffers& b = buffers();
    size_t offset = 0;
    char* p = nullptr;
    for (auto _ : state) {
        if (b.region->get_bytes(&p, 64, offset, false) != 0 || p != b.shared + offset) {
            state.SkipWithError("direct get_bytes gave no pointer or the wrong one");
            break;
        }
        benchmark::DoNotOptimize(p);
        offset = (offset + 4096) & (kLargest - 1);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void byte_sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {int64_t{64}, int64_t{4} << 10, int64_t{1} << 20, int64_t{64} << 20}) {
        b->Arg(size);
    }
}

BENCHMARK(BM_SetBytes_Library)->Apply(byte_sizes);
BENCHMARK(BM_SetBytes_Memcpy)->Apply(byte_sizes);
BENCHMARK(BM_GetBytesCopy_Library)->Apply(byte_sizes);
BENCHMARK(BM_GetBytesCopy_Memcpy)->Apply(byte_sizes);
BENCHMARK(BM_GetBytesDirect_Library);

}  // namespace

int main(int argc, char** argv) {
    zorvan_bench::quiet_library_log();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    buffers();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
