#include "serve_common.h"

#include <sys/stat.h>

#include <cerrno>

#include "os/socket_dir.h"
#include "output_text.h"

namespace zorvan_shm {
namespace {

// The signals that stop a server, each with the name its last line gives.
constexpr struct {
    int number;
    const char* name;
} kStopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// The directory part of `path` as the user wrote it, for messages.
std::string slash_dir(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace

bool block_stop_signals(sigset_t& stop_signals) {
    sigemptyset(&stop_signals);
    for (const auto& stop : kStopSignals) {
        struct sigaction action;
        if (stop.number == SIGHUP && sigaction(SIGHUP, nullptr, &action) == 0 &&
            action.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&stop_signals, stop.number);
    }
    const int err = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    if (err != 0) {
        errno = err;
        return false;
    }
    return true;
}

const char* stop_signal_name(int number) {
    for (const auto& stop : kStopSignals) {
        if (stop.number == number) {
            return stop.name;
        }
    }
    return "signal";
}

bool path_servable(const std::string& path, std::string& why) {
    Zorvan::platform::SocketDir socket_dir;
    struct stat st;
    if (socket_dir.open(path) < 0) {
        // A path with no last component ("dir/") names the directory itself.
        if (errno == EINVAL && lstat(path.c_str(), &st) == 0) {
            why = "it exists and is not a socket; it is left alone";
        } else {
            why = "no directory " + printable(slash_dir(path)) + " to make it in";
        }
        return false;
    }
    if (socket_dir.stat_entry(st) == 0 && !S_ISSOCK(st.st_mode)) {
        why = "it exists and is not a socket; it is left alone";
        return false;
    }
    return true;
}

}  // namespace zorvan_shm
