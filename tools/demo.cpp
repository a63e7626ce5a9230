// zorvan-shm demo: the whole road of a shared region, from creation in this process to use in
// a second one, checked step by step.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zorvan/ipc.h>

#include "cli_io.h"
#include "commands.h"
#include "os/deadline.h"
#include "os/retry.h"

// posix_spawn takes this as the peer's environment, so the second process inherits this one's
// variables.
extern char** environ;

namespace zorvan_shm {
namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;

constexpr char kRegionName[] = "zorvan-shm-demo";
// The message lives in the first half of the region and the reply in the second, each as a
// zero-terminated string.
constexpr size_t kRegionSize = 4096;
// Both processes split the region here: the message sits in bytes 0 to 2047 and the reply starts
// at 2048. The message must end, including its zero byte, before this point, because string_at
// reads it with max set to kReplyOffset.
constexpr size_t kReplyOffset = kRegionSize / 2;
// This is how long run_demo waits for the second process. If it has not ended by then, the demo
// fails and DemoResources kills it.
constexpr auto kPeerLimit = std::chrono::seconds(30);

std::string reply_to(const std::string& message, pid_t peer) {
    return "reply from process " + std::to_string(peer) + " to: " + message;
}

// The zero-terminated string at `offset`, or "" when there is none within `max` bytes.
std::string string_at(const SharedMemory& region, size_t offset, size_t max) {
    char* bytes = nullptr;
    if (region.get_bytes(&bytes, max, offset, false) < 0) {
        return "";
    }
    // strnlen never scans past max. A span with no zero byte inside it yields "" instead of an
    // unterminated string, and so does a string that fills all max bytes.
    const size_t len = strnlen(bytes, max);
    return len < max ? std::string(bytes, len) : std::string();
}

bool put_string(SharedMemory& region, size_t offset, const std::string& text) {
    // Writing size() + 1 bytes also stores the terminating zero, which string_at in the other
    // process needs to find the end.
    return region.set_bytes(text.c_str(), text.size() + 1, offset) == 0;
}

// Everything the demo made, released on every way out: the peer process, the region (whose
// destructor stops its server and removes the socket file) and the temporary directory.
struct DemoResources {
    std::unique_ptr<AndroidAshmem> region;
    std::string dir;
    pid_t peer = -1;

    // The order matters. First the peer is killed and reaped, so it neither keeps running nor
    // lingers as a zombie. Next the region is destroyed, which removes the socket file. Only then
    // does rmdir find the directory empty. run_demo sets peer to -1 and clears dir once it has
    // handled them, so nothing here runs twice.
    ~DemoResources() {
        if (peer > 0) {
            kill(peer, SIGKILL);
            waitpid(peer, nullptr, 0);
        }
        region.reset();
        if (!dir.empty()) {
            rmdir(dir.c_str());
        }
    }
};

class Transcript {
  public:
    void step(const std::string& text) {
        ++step_;
        std::printf("  [%d] %s\n", step_, text.c_str());
    }
    // The failed step gets number step_ + 1, one past the last step that succeeded. It returns
    // kExitFailed so that callers can return its result directly.
    int fail(const std::string& text) {
        std::printf("  [%d] FAILED: %s\n", step_ + 1, text.c_str());
        std::printf("demo: failed at step %d\n", step_ + 1);
        return kExitFailed;
    }

  private:
    int step_ = 0;
};

std::string temporary_directory() {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used only when it is set and non-empty, otherwise /tmp. mkdtemp replaces the
    // XXXXXX in templ in place, so on success templ holds the new directory's path.
    std::string templ =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zorvan-shm-demo-XXXXXX";
    return mkdtemp(templ.data()) != nullptr ? templ : std::string();
}

// The options that set the log threshold, as given, for the second process to take too.
std::vector<std::string> log_options(const ParsedArgs& args) {
    std::vector<std::string> words;
    // Only the flags actually given are forwarded: -v, -q, and --log-level with its value. The
    // peer then logs at the same threshold as this process.
    for (const char* flag : {"v", "q"}) {
        if (args.has(flag)) {
            words.push_back(std::string("-") + flag);
        }
    }
    if (const auto level = args.get("log-level")) {
        words.push_back("--log-level");
        words.push_back(*level);
    }
    return words;
}

// Starts this program again as the demo's second process.
pid_t spawn_peer(const std::string& socket_path, const std::vector<std::string>& log_words) {
    // The hidden subcommand makes the re-run program call run_demo_peer. argv points into `words`,
    // so `words` must outlive the posix_spawn call.
    std::vector<std::string> words = {"zorvan-shm", kDemoPeerCommand, "--socket", socket_path};
    words.insert(words.end(), log_words.begin(), log_words.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // This flushes the transcript lines still buffered in this process, so they appear before
    // anything the peer prints to the same stdout.
    std::fflush(stdout);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, not errno. The code copies that value
    // into errno so that the caller's strerror(errno) describes the right error.
    const int err = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}

// Waits for `pid` up to `limit`; its wait status, or -1 if it did not end in time.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    // WNOHANG polling every 10 ms lets the wait give up at the deadline, which a blocking waitpid
    // could not do. A result of 0 means the child is still running. A waitpid error returns -1 at
    // once.
    const Zorvan::platform::Deadline deadline(limit.count());
    for (;;) {
        int status = 0;
        const pid_t done =
            Zorvan::platform::retry_on_eintr([&] { return waitpid(pid, &status, WNOHANG); });
        if (done == pid) {
            return status;
        }
        if (done < 0) {
            return -1;
        }
        if (deadline.passed()) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// Runs each step in order and prints it once it succeeds. The first failure prints its step number
// and returns. DemoResources then releases whatever had been made by that point.
int run_demo(const ParsedArgs& args) {
    const std::vector<std::string> log_words = log_options(args);
    Transcript transcript;
    DemoResources res;
    std::printf("zorvan-shm demo: one region, two processes\n");

    res.region.reset(AndroidAshmem::create_ashmem(kRegionName, kRegionSize));
    if (!res.region) {
        return transcript.fail("cannot create the region");
    }
    transcript.step("created region '" + res.region->get_shm_info().shm_name + "' of " +
                    std::to_string(res.region->get_shm_info().shm_size) + " bytes");

    const std::string message = "hello from process " + std::to_string(getpid());
    // The message is read back at once, before any other process is involved. A later wrong reply
    // therefore points at the path between the two processes, not at this write.
    if (!put_string(*res.region, 0, message) ||
        string_at(*res.region, 0, kReplyOffset) != message) {
        return transcript.fail("the message did not land in the region");
    }
    transcript.step("wrote \"" + message + "\" at offset 0");

    res.dir = temporary_directory();
    if (res.dir.empty()) {
        return transcript.fail(std::string("cannot make a temporary directory: ") +
                               std::strerror(errno));
    }
    const std::string socket_path = res.dir + "/region.sock";
    if (res.region->start_server(socket_path) < 0) {
        // errno is saved before building the message, because the string operations could change
        // it.
        const int err = errno;
        return transcript.fail("the region is not served at " + socket_path + ": " +
                               std::strerror(err));
    }
    transcript.step("serving the region's descriptor at " + socket_path);

    // The peer starts only after start_server has succeeded, so it can attach by path straight
    // away.
    res.peer = spawn_peer(socket_path, log_words);
    if (res.peer < 0) {
        return transcript.fail(std::string("cannot start the second process: ") +
                               std::strerror(errno));
    }
    transcript.step("started process " + std::to_string(res.peer) + " to attach by path");

    const pid_t peer = res.peer;
    const int status = wait_for(peer, std::chrono::milliseconds(kPeerLimit));
    if (status < 0) {
        return transcript.fail("process " + std::to_string(peer) + " did not finish");
    }
    // The child has been reaped, so the pid is cleared. This stops the destructor from killing, or
    // waiting on, a pid that could now belong to another process.
    res.peer = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return transcript.fail("process " + std::to_string(peer) + " did not succeed");
    }
    transcript.step("process " + std::to_string(peer) + " finished with exit status 0");

    // The reply is read through this process's own mapping. Finding it there shows that both
    // processes use the same memory.
    const std::string reply = string_at(*res.region, kReplyOffset, kRegionSize - kReplyOffset);
    if (reply != reply_to(message, peer)) {
        return transcript.fail("unexpected reply \"" + reply + "\"");
    }
    transcript.step("read back \"" + reply + "\" at offset " + std::to_string(kReplyOffset));

    res.region->stop_server();
    struct stat st;
    // Only a failure with ENOENT counts as the socket file being gone. A successful lstat, or any
    // other error, fails this step.
    if (lstat(socket_path.c_str(), &st) == 0 || errno != ENOENT) {
        return transcript.fail("the socket file is still there after stopping the server");
    }
    transcript.step("stopped the server; the socket file is gone");

    // The region is released before rmdir, because its destructor removes the socket file the
    // directory still holds. The path is copied and dir cleared only after rmdir succeeds, so a
    // failure leaves the destructor to try again.
    res.region.reset();
    if (rmdir(res.dir.c_str()) < 0) {
        return transcript.fail("cannot remove " + res.dir + ": " + std::strerror(errno));
    }
    const std::string dir = res.dir;
    res.dir.clear();
    transcript.step("deleted the region and removed " + dir);

    std::printf("demo: every step checked out\n");
    return kExitOk;
}

// Attaches by socket path and checks the size. It reads the message from the first half and writes
// reply_to(message, its own pid) into the second half. run_demo then checks this against the pid
// it spawned. The lines are indented so they nest under the parent's transcript.
int run_demo_peer(const ParsedArgs& args) {
    const std::string path = socket_path_option(args);
    const pid_t self = getpid();
    const std::unique_ptr<SharedMemory> region(AndroidAshmem::attach_ashmem(path));
    if (!region) {
        std::printf("      process %d: cannot attach at %s\n", self, path.c_str());
        return kExitFailed;
    }
    const auto& info = region->get_shm_info();
    std::printf("      process %d: attached to region '%s' of %zu bytes\n", self,
                info.shm_name.c_str(), info.shm_size);
    if (info.shm_size != kRegionSize) {
        std::printf("      process %d: expected %zu bytes\n", self, kRegionSize);
        return kExitFailed;
    }
    const std::string message = string_at(*region, 0, kReplyOffset);
    if (message.empty()) {
        std::printf("      process %d: no message in the region\n", self);
        return kExitFailed;
    }
    std::printf("      process %d: read \"%s\"\n", self, message.c_str());
    const std::string reply = reply_to(message, self);
    // The reply and its zero byte must fit in the 2048-byte second half, so a reply of 2048
    // characters or more is refused before anything is written.
    if (reply.size() >= kRegionSize - kReplyOffset || !put_string(*region, kReplyOffset, reply)) {
        std::printf("      process %d: cannot write the reply\n", self);
        return kExitFailed;
    }
    std::printf("      process %d: wrote \"%s\" at offset %zu\n", self, reply.c_str(),
                kReplyOffset);
    return kExitOk;
}

}  // namespace zorvan_shm
