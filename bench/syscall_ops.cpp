// Runs one operation of the library many times between two markers, for count_syscalls.sh to
// count the system calls in between under strace. The markers are getppid() calls, which the
// library never makes.
//
//   syscall_ops create|attach|bytes|serve COUNT DIR
//
// create: create_ashmem + delete. attach: attach_ashmem(path) + delete, against a server in a
// child process. bytes: set_bytes and get_bytes (copy mode) of 4 KiB. serve: attach_ashmem(path)
// + delete against this process's own server, whose thread's calls the script counts.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zorvan/ipc.h"
#include "zorvan/log.h"

namespace {

using Zorvan::IPC::AndroidAshmem;

constexpr size_t kRegionSize = 1 << 16;
constexpr size_t kCopy = 4096;

void marker() {
    syscall(SYS_getppid);
}

int fail(const char* what) {
    std::fprintf(stderr, "syscall_ops: %s failed: %s\n", what, std::strerror(errno));
    return 1;
}

// Attaches, asks the size (which must not look up the name) and deletes.
bool attach_once(const std::string& path) {
    AndroidAshmem* shm = AndroidAshmem::attach_ashmem(path);
    const bool sized = shm != nullptr && shm->get_shm_size() > 0;
    delete shm;
    return sized;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: syscall_ops create|attach|bytes|serve COUNT DIR\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int count = std::atoi(argv[2]);
    const std::string path = std::string(argv[3]) + "/ops.sock";
    // Counted at the Error threshold: an Info line is a write of its own.
    Zorvan::set_zorvan_log_level(Zorvan::Error);

    if (mode == "create") {
        delete AndroidAshmem::create_ashmem("ops", kRegionSize);  // warm-up
        marker();
        for (int i = 0; i < count; ++i) {
            delete AndroidAshmem::create_ashmem("ops", kRegionSize);
        }
        marker();
        return 0;
    }
    if (mode == "bytes") {
        std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::create_ashmem("ops", kRegionSize));
        if (!shm) {
            return fail("create_ashmem");
        }
        static char buf[kCopy];
        char* dst = buf;
        marker();
        for (int i = 0; i < count; ++i) {
            shm->set_bytes(buf, kCopy, 0);
            shm->get_bytes(&dst, kCopy, kCopy, true);
        }
        marker();
        return 0;
    }
    std::unique_ptr<AndroidAshmem> served(AndroidAshmem::create_ashmem("ops", kRegionSize));
    if (!served) {
        return fail("create_ashmem");
    }
    if (mode == "serve") {
        if (served->start_server(path) < 0) {
            return fail("start_server");
        }
        attach_once(path);  // warm-up
        marker();
        for (int i = 0; i < count; ++i) {
            if (!attach_once(path)) {
                return fail("attach_ashmem");
            }
        }
        marker();
        served->stop_server();
        return 0;
    }
    if (mode != "attach") {
        std::fprintf(stderr, "syscall_ops: unknown mode %s\n", mode.c_str());
        return 2;
    }
    // The server runs in a child, so that only the client's calls are in this process.
    int ready[2];
    if (pipe(ready) < 0) {
        return fail("pipe");
    }
    const pid_t child = fork();
    if (child < 0) {
        return fail("fork");
    }
    if (child == 0) {
        close(ready[0]);
        const char ok = served->start_server(path) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1 || ok != 'y') {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 'n';
    if (read(ready[0], &ok, 1) != 1 || ok != 'y') {
        return fail("the server child");
    }
    attach_once(path);  // warm-up
    int rc = 0;
    marker();
    for (int i = 0; i < count; ++i) {
        if (!attach_once(path)) {
            rc = fail("attach_ashmem");
            break;
        }
    }
    marker();
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return rc;
}
