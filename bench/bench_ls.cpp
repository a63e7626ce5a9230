// `zorvan-shm ls` on a machine with 1,000 processes that each hold a region (a descriptor and
// a mapping) besides their standard descriptors and a pipe; one in a hundred also serves its
// region. Timed: the whole command as a child process, and the scan alone in this process.
//
// The processes are children of this program: each makes its region, says it is ready, then
// sleeps reading a pipe that this program closes at the end, which ends them all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ls_output.h"
#include "ls_rows.h"
#include "proc_scan.h"
#include "sock_diag.h"
#include "zorvan/ipc.h"

extern char** environ;

namespace {

using Zorvan::IPC::AndroidAshmem;

constexpr int kProcesses = 1000;
constexpr int kServeEvery = 100;
constexpr size_t kRegionSize = 4096;
constexpr int kReadyTimeoutMs = 120000;
constexpr char kNamePrefix[] = "bench-ls-";

struct Holders {
    std::vector<pid_t> pids;
    int release = -1;  // closing it ends every holder
    zorvan_bench::BenchDir dir;
};

[[noreturn]] void hold_region(int index, int ready, int release, const std::string& socket) {
    AndroidAshmem* shm =
        AndroidAshmem::create_ashmem(kNamePrefix + std::to_string(index), kRegionSize);
    if (shm == nullptr || (!socket.empty() && shm->start_server(socket) < 0) ||
        write(ready, "r", 1) != 1) {
        _exit(1);
    }
    char c;
    while (read(release, &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

// Starts the holders; false when any did not report ready in time.
bool start_holders(Holders& h) {
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) < 0 || pipe2(release, O_CLOEXEC) < 0) {
        return false;
    }
    std::fflush(stdout);
    for (int i = 0; i < kProcesses; ++i) {
        const std::string socket =
            i % kServeEvery == 0 ? h.dir.file(("s" + std::to_string(i) + ".sock").c_str()) : "";
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(release[1]);
            hold_region(i, ready[1], release[0], socket);
        }
        if (pid < 0) {
            break;
        }
        h.pids.push_back(pid);
    }
    close(ready[1]);
    close(release[0]);
    h.release = release[1];
    int seen = 0;
    char buf[256];
    while (seen < kProcesses) {
        pollfd p = {ready[0], POLLIN, 0};
        if (poll(&p, 1, kReadyTimeoutMs) != 1) {
            break;
        }
        const ssize_t n = read(ready[0], buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        seen += static_cast<int>(n);
    }
    close(ready[0]);
    return seen == kProcesses;
}

void stop_holders(Holders& h) {
    if (h.release >= 0) {
        close(h.release);
    }
    for (const pid_t pid : h.pids) {
        kill(pid, SIGKILL);
    }
    for (const pid_t pid : h.pids) {
        waitpid(pid, nullptr, 0);
    }
}

// Rows of the holders' regions and servers in `text`.
void count_rows(const std::string& text, int& regions, int& servers) {
    regions = 0;
    servers = 0;
    const std::string name = std::string("\"name\":\"") + kNamePrefix;
    size_t line_start = 0;
    while (line_start < text.size()) {
        size_t end = text.find('\n', line_start);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(line_start, end - line_start);
        if (line.find(name) != std::string::npos) {
            ++regions;
            if (line.find("\"kind\":\"server\"") != std::string::npos) {
                ++servers;
            }
        }
        line_start = end + 1;
    }
}

// Runs `zorvan-shm ls --json` with stdout into a memfd; its output, or "" on failure.
std::string run_ls_command() {
    const int out = memfd_create("ls-output", MFD_CLOEXEC);
    if (out < 0) {
        return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(ZORVAN_SHM_PATH), const_cast<char*>("ls"),
                    const_cast<char*>("--json"), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    std::string text;
    if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
        const off_t size = lseek(out, 0, SEEK_END);
        text.resize(static_cast<size_t>(size > 0 ? size : 0));
        if (pread(out, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            text.clear();
        }
    }
    close(out);
    return text;
}

void report_rows(benchmark::State& state, const std::string& text) {
    int regions = 0;
    int servers = 0;
    count_rows(text, regions, servers);
    state.counters["regions"] = regions;
    state.counters["servers"] = servers;
    if (regions != kProcesses || servers != kProcesses / kServeEvery) {
        state.SkipWithError(("ls listed " + std::to_string(regions) + " regions and " +
                             std::to_string(servers) + " servers of the holders")
                                .c_str());
    }
}

// The command as a user runs it: exec, scan, print.
void BM_Ls1000_Command(benchmark::State& state) {
    std::string text;
    for (auto _ : state) {
        text = run_ls_command();
    }
    report_rows(state, text);
}
BENCHMARK(BM_Ls1000_Command)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work in this process: the socket table, /proc, the rows and the JSON.
void BM_Ls1000_Scan(benchmark::State& state) {
    std::string text;
    for (auto _ : state) {
        std::vector<zorvan_shm::UnixSocketInfo> sockets;
        if (!zorvan_shm::list_unix_sockets(sockets)) {
            state.SkipWithError("sock_diag failed");
            return;
        }
        const auto scan = zorvan_shm::scan_processes(false);
        text = zorvan_shm::format_json(zorvan_shm::server_and_region_rows(scan, sockets));
    }
    report_rows(state, text);
}
BENCHMARK(BM_Ls1000_Scan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    zorvan_bench::quiet_library_log();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Holders h;
    const bool started = start_holders(h);
    if (!started) {
        std::fprintf(stderr, "bench_ls: only some of the %d holders started\n", kProcesses);
        stop_holders(h);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_holders(h);
    return 0;
}
