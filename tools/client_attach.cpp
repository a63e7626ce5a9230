#include "client_attach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "os/deadline.h"
#include "os/errno_saver.h"

#include "cli_io.h"
#include "cli_log.h"
#include "output_text.h"
#include "trust_options.h"

namespace zorvan_shm {
namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::AttachOptions;

// Why connect() found nobody at `path` (ENOENT or ECONNREFUSED): what is there, looked at
// without connecting again. A symlink is judged by what it points at, as connect() was.
std::string nobody_there(const std::string& path, int err) {
    const std::string shown = printable(path);
    struct stat st;
    if (lstat(path.c_str(), &st) < 0) {
        return errno == ENOENT ? "nothing at " + shown : "";
    }
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) < 0) {
        return errno == ENOENT ? "nothing at " + shown : "";
    }
    if (!S_ISSOCK(st.st_mode)) {
        return shown + " is not a socket";
    }
    if (err == ECONNREFUSED) {
        return "no server is listening at " + shown + " (the socket file is stale)";
    }
    return "";
}

// How long --wait sleeps between two attempts.
constexpr int kRetryPauseMs = 25;
// --wait stops trying this long before the time to attach runs out, so that the last
// attempt's own reason is printed before the command's time limit ends it.
constexpr int kLastAttemptMarginMs = 50;

// True when connect() failing with `err` at `path` may yet succeed: nothing is there (nor at
// the end of a symlink), or a socket is there that nothing listens on yet (or any more).
// errno is kept.
bool server_may_come(const std::string& path, int err) {
    if (err != ENOENT && err != ECONNREFUSED) {
        return false;
    }
    const Zorvan::platform::ErrnoSaver saved;
    struct stat st;
    if (stat(path.c_str(), &st) < 0) {
        return errno == ENOENT;
    }
    return S_ISSOCK(st.st_mode);
}

// Attaches with `attach_call(path, options)` within `timer` (see attach()), trying again while
// limits.wait_for_server and server_may_come(); on failure prints attach_failure()'s line.
template <typename AttachCall>
auto attach_within(const std::string& path, const ClientLimits& limits, CommandTimer& timer,
                   std::optional<std::uint64_t> attach_cap_ms, Served served,
                   AttachCall&& attach_call) {
    // The time the attach is given, for the message; the shorter of the two limits.
    std::uint64_t waited_ms = timer.limit_ms();
    if (attach_cap_ms && (!timer.bounded() || *attach_cap_ms < waited_ms)) {
        waited_ms = *attach_cap_ms;
    }
    timer.set_message("no answer from " + printable(path) + " within " + seconds_text(waited_ms) +
                      " s");
    const Zorvan::platform::Deadline attach_deadline(timer.call_timeout_ms(attach_cap_ms));
    AttachOptions options;
    options.server_uid = limits.server_uid;
    for (;;) {
        options.timeout_ms = attach_deadline.bounded()
                                 ? std::max(attach_deadline.remaining_ms(), 1)
                                 : timer.call_timeout_ms();
        HeldLibraryLines held;
        auto attached = attach_call(path, options);
        if (attached) {
            return attached;
        }
        const int err = errno;
        if (limits.wait_for_server && server_may_come(path, err) &&
            (!attach_deadline.bounded() ||
             attach_deadline.remaining_ms() > kRetryPauseMs + kLastAttemptMarginMs)) {
            held.discard();
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
            continue;
        }
        const std::string reason =
            attach_failure(path, err, waited_ms, limits.server_uid.has_value(), served);
        held.discard();
        print_error(reason);
        return attached;
    }
}

}  // namespace

ClientLimits client_limits(const ParsedArgs& args, std::optional<std::uint64_t> default_ms) {
    ClientLimits limits;
    limits.limit_ms = default_ms;
    if (const auto text = args.get("timeout")) {
        const auto ms = parse_seconds_ms(*text);
        if (!ms) {
            throw UsageError("--timeout: '" + *text +
                             "' is not a number of seconds (digits, up to 3 decimals; 0: no limit)");
        }
        limits.limit_ms = *ms == 0 ? std::nullopt : ms;
    }
    limits.server_uid = server_user_option(args);
    limits.wait_for_server = args.has("wait");
    return limits;
}

std::unique_ptr<Zorvan::IPC::SharedMemory> attach(const std::string& path,
                                                  const ClientLimits& limits, CommandTimer& timer,
                                                  std::optional<std::uint64_t> attach_cap_ms) {
    return attach_within(path, limits, timer, attach_cap_ms, Served::kRegion,
                         [](const std::string& at, const AttachOptions& options) {
                             return std::unique_ptr<Zorvan::IPC::SharedMemory>(
                                 AndroidAshmem::attach_ashmem(at, options));
                         });
}

std::unique_ptr<Zorvan::IPC::Subscriber> subscribe(const std::string& path,
                                                   const ClientLimits& limits, CommandTimer& timer,
                                                   std::optional<std::uint64_t> attach_cap_ms) {
    return attach_within(path, limits, timer, attach_cap_ms, Served::kChannel,
                         [](const std::string& at, const AttachOptions& options) {
                             return Zorvan::IPC::Subscriber::attach(at, options);
                         });
}

std::string attach_failure(const std::string& path, int err, std::uint64_t waited_ms,
                           bool server_uid_given, Served served) {
    const std::string shown = printable(path);
    if (err == ETIMEDOUT) {
        return "no answer from " + shown + " within " + seconds_text(waited_ms) + " s";
    }
    if (err == EPERM && server_uid_given) {
        return "the server at " + shown + " runs as another user";
    }
    if (err == ENOENT || err == ECONNREFUSED) {
        const std::string reason = nobody_there(path, err);
        if (!reason.empty()) {
            return reason;
        }
    }
    // connect() also fails with EACCES, when the file system keeps this process from the
    // socket file: only a socket this process may connect to was refused by its server.
    if (err == EACCES && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) {
        return "the server at " + shown + " refused this client";
    }
    if (served == Served::kChannel && err == EUSERS) {
        return "the channel at " + shown + " has all the subscribers it takes";
    }
    if (served == Served::kChannel && err == EPROTO) {
        return "what is served at " + shown + " is no channel this tool can read";
    }
    return std::string("cannot attach to ") +
           (served == Served::kChannel ? "a channel" : "a region") + " at " + shown + ": " +
           std::strerror(err);
}

}  // namespace zorvan_shm
