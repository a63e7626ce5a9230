// The state of one object's descriptor server, and the steps of its thread.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "log/log_limit.h"
#include "os/listen_socket.h"
#include "os/socket_dir.h"
#include "os/unique_fd.h"
#include "zorvan/ipc/AndroidAshmem.h"

namespace Zorvan {
namespace IPC {

// Every line of the server thread is filed under its body, whichever step writes it.
constexpr char kServerFunc[] = "local_socket_th_func";
constexpr char kSharingTag[] = "AndroidAshmem";
// How the count of held-back refusal lines names them.
constexpr char kRefusedLines[] = "\"is not allowed\"";

// What a server gives each client its allow lists let in, in place of the region's
// descriptor: `serve` runs on the server thread and owns the connection from then on.
struct ClientHandler {
    void (*serve)(void* context, platform::UniqueFd client) = nullptr;
    void* context = nullptr;
};

// Where a server listens: at a path it binds, or on a listening socket it was given (a
// duplicate of it, owned here until the thread takes it).
struct ListenOn {
    std::string path;
    platform::UniqueFd adopted;
};

struct ServerState {
    std::string socket_path;
    // A listening socket given to serve on (start_server_on): taken by the thread; its key
    // tells it again. Invalid key: the server binds socket_path itself.
    platform::UniqueFd adopted;
    platform::SocketKey adopted_key;
    // For a socket given: written by stop_server() to wake the thread, since a socket shared
    // with whoever gave it is never shut down.
    platform::UniqueFd stop_event;
    ServeOptions options;
    ClientHandler handler;  // none: the region's descriptor, then the connection is closed
    int region_fd = -1;     // the descriptor served, the object's
    std::atomic<bool> server_running{false};

    // Serialises start_server() and stop_server(): one live server thread per object.
    std::mutex lifecycle;
    pthread_t thread{};
    bool thread_joinable = false;
    std::atomic<bool> thread_live{false};
    // The process that made this state, recorded before any thread of it can exist: a child
    // forked at any moment after holds copies only, and never takes the copied locks.
    const pid_t owner = getpid();

    // Guards what the caller and the thread share below.
    std::mutex state;
    std::condition_variable wakeup;
    std::atomic<int> listen_fd{-1};
    bool stop_requested = false;
    bool start_reported = false;  // the thread has listened, or failed
    int start_errno = 0;

    // The server thread's alone.
    platform::SocketDir dir;
    bool bind_attempted = false;
    bool own_socket_file = false;  // the file this server's bind() made, still to remove
    struct stat socket_file {};
    bool refs_exhausted = false;  // in an episode of ETOOMANYREFS
    // The kernel refuses descriptors that clients would pass on the listener and on every
    // connection it accepts (they inherit the refusal), so no connection can hold any.
    bool rights_refused = false;
    // Lines a client can make the thread repeat: accept() failures, refused clients, failed
    // sends.
    LogLimit accept_log;
    LogLimit refused_log;
    LogLimit send_log;

    bool stop_was_requested() {
        std::lock_guard<std::mutex> lock(state);
        return stop_requested;
    }

    // Waits up to `ms` milliseconds, or less if a stop is requested meanwhile.
    void pause_unless_stopped(int ms) {
        std::unique_lock<std::mutex> lock(state);
        wakeup.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_requested; });
    }

    // The thread's report to start_server(): listening (errno 0) or failed.
    void report_start(int listener, int err);

    // Removes the socket file if this server's bind() made it and it is still that file, then
    // lets go of the directory: a file that could not be removed stays where it is. 0, or -1
    // with errno when the removal failed.
    int release_socket_file();

    // In a forked child: closes the copies of the parent's server and forgets it, without a
    // lock (a thread of the parent may have held one at the fork) and without touching the
    // shared listening socket or the socket file.
    void abandon_inherited();

    bool inherited() const { return owner != getpid(); }
};

// The server thread's steps (server.cpp).
int open_listener(ServerState& st);
void serve(ServerState& st, int listener);
void retire(ServerState& st);

// Decides what to do with a file already at the path (path_claim.cpp). 0 when the path is
// free (a stale socket was removed); -1 with errno, its line logged, when the server must not
// start.
int claim_path(platform::SocketDir& dir, const sockaddr_un& entry, const char* shown);

// True when the allow lists let the client on `client` in (peer_policy.cpp). A client kept
// out is told so and logged, within the bound of `log`.
bool client_allowed(const ServeOptions& options, int client, LogLimit& log);

// Whether this occurrence of a line a client can make the server repeat is written (through
// `log`); before it, a line says how many were held back since the last one (server.cpp).
bool server_may_log(LogLimit& log, ZorvanLogLevel level, const char* what);

// Writes the count of lines `log` still holds back, if any (server.cpp).
void report_suppressed(LogLimit& log, ZorvanLogLevel level, const char* what);

// 0 when the process listening at the other end of `sock` runs as `uid`; -1 with errno
// (EPERM for another uid), its line logged (peer_policy.cpp).
int check_server_uid(int sock, uid_t uid);

}  // namespace IPC
}  // namespace Zorvan
