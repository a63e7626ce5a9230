// The descriptor server: AndroidAshmem's start/stop members, the server thread and its steps.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "log/internal_log.h"
#include "log/log_escape.h"
#include "os/peer_release.h"
#include "os/errno_class.h"
#include "os/event_fd.h"
#include "os/listen_socket.h"
#include "os/retry.h"
#include "os/fd_passing.h"
#include "os/socket_file_mode.h"
#include "os/socket_rights.h"
#include "os/unique_fd.h"
#include "os/unix_address.h"
#include "sharing/server_state.h"

namespace Zorvan {
namespace IPC {
namespace {

constexpr char kTag[] = "AndroidAshmem";
constexpr int kListenBacklog = 3;
// Pause before accepting again after the process or the system ran out of a resource.
constexpr int kResourcePauseMs = 100;

// Whether two sets of options let the same clients in, the same way: allow lists compared as
// sets.
bool same_serve_options(const ServeOptions& a, const ServeOptions& b) {
    const auto as_set = [](auto list) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        return list;
    };
    return a.socket_mode == b.socket_mode && as_set(a.allow_uids) == as_set(b.allow_uids) &&
           as_set(a.allow_gids) == as_set(b.allow_gids);
}

// The server thread's entry: runs the object's body.
void* run_server_thread(void* self) {
    static_cast<AndroidAshmem*>(self)->local_socket_th_func(nullptr);
    return nullptr;
}

}  // namespace

void ServerState::report_start(int listener, int err) {
    {
        std::lock_guard<std::mutex> lock(state);
        start_reported = true;
        start_errno = err;
        if (listener >= 0) {
            listen_fd.store(listener);
            if (!stop_requested) {
                server_running.store(true);
            }
        }
    }
    wakeup.notify_all();
}

int ServerState::release_socket_file() {
    const int rc = own_socket_file ? dir.unlink_if_same(socket_file) : 0;
    own_socket_file = false;
    dir.close();  // keeps errno
    return rc;
}

void ServerState::abandon_inherited() {
    platform::UniqueFd(listen_fd.exchange(-1)).reset();
    adopted.reset();
    stop_event.reset();
    dir.close();
    own_socket_file = false;
    server_running.store(false);
    thread_live.store(false);
    thread_joinable = false;
}

namespace {

// In a forked child: closes the copies of the parent's server state and drops the state
// without destroying it (its locks and condition variable may have been held or waited on by
// the parent's threads at the fork; destroying them could block). nullptr afterwards.
void forget_inherited(std::atomic<ServerState*>& server) {
    ServerState* const st = server.load(std::memory_order_acquire);
    if (st != nullptr && st->inherited()) {
        st->abandon_inherited();
        server.store(nullptr, std::memory_order_release);  // left allocated on purpose
    }
}

}  // namespace

bool server_may_log(LogLimit& log, ZorvanLogLevel level, const char* what) {
    size_t held = 0;
    const bool allowed = log.allow(&held);
    if (held > 0) {
        ZORVAN_LIB_LOG(level, kTag, kServerFunc, "LSS: %zu more lines of %s were not logged.\n",
                       held, what);
    }
    return allowed;
}

void report_suppressed(LogLimit& log, ZorvanLogLevel level, const char* what) {
    const size_t held = log.take_suppressed();
    if (held > 0) {
        ZORVAN_LIB_LOG(level, kTag, kServerFunc, "LSS: %zu more lines of %s were not logged.\n",
                       held, what);
    }
}

namespace {

// Refuses a socket mode beyond the permission bits: EINVAL and one line filed under `func`.
bool mode_accepted(const ServeOptions& options, const char* func) {
    if ((options.socket_mode & ~static_cast<mode_t>(0777)) != 0) {
        errno = EINVAL;
        ZORVAN_LIB_LOG(Error, kTag, func,
                       "LSS: socket mode 0%o has bits other than the permission bits. error "
                       "info: %s\n",
                       static_cast<unsigned>(options.socket_mode), strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int AndroidAshmem::start_server(const std::string& path) {
    return start_server(path, ServeOptions{});
}

int AndroidAshmem::start_server(const std::string& path, const ServeOptions& options) {
    return start_server(path, options, ClientHandler{});
}

int AndroidAshmem::start_server(const std::string& path, const ServeOptions& options,
                                const ClientHandler& handler) {
    if (!mode_accepted(options, __func__)) {
        return -1;
    }
    sockaddr_un addr;
    if (!platform::make_unix_address(path, addr)) {
        if (errno == EINVAL) {
            ZORVAN_LIB_LOG(Error, kTag, __func__,
                           "LSS: the socket path has a zero byte at %zu. error info: %s\n",
                           path.find('\0'), strerror(errno));
        } else {
            ZORVAN_LIB_LOG(Error, kTag, __func__,
                           "LSS: the socket path of %zu bytes is too long. error info: %s\n",
                           path.size(), strerror(errno));
        }
        return -1;
    }
    return start_thread(ListenOn{path, platform::UniqueFd()}, options, handler, __func__);
}

int AndroidAshmem::start_server_on(int listen_fd, const ServeOptions& options) {
    if (!mode_accepted(options, __func__)) {
        return -1;
    }
    platform::UniqueFd adopted = platform::adopt_listening_socket(listen_fd);
    if (!adopted) {
        ZORVAN_LIB_LOG(Error, kTag, __func__,
                       "LSS: descriptor %d is no listening AF_UNIX stream socket. error info: %s\n",
                       listen_fd, strerror(errno));
        return -1;
    }
    return start_thread(ListenOn{std::string(), std::move(adopted)}, options, ClientHandler{},
                        __func__);
}

int AndroidAshmem::start_thread(ListenOn where, const ServeOptions& options,
                                const ClientHandler& handler, const char* func) {
    forget_inherited(server);
    // The state is made here, once: the first caller to publish it wins, a racing one drops
    // its own.
    ServerState* st = server.load(std::memory_order_acquire);
    if (st == nullptr) {
        ServerState* const fresh = new (std::nothrow) ServerState;
        if (fresh == nullptr) {
            errno = ENOMEM;
            ZORVAN_LIB_LOG(Error, kTag, func, "Create server thread failed.\n");
            return -1;
        }
        ServerState* expected = nullptr;
        if (server.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
            st = fresh;
        } else {
            delete fresh;
            st = expected;
        }
    }
    std::lock_guard<std::mutex> lifecycle(st->lifecycle);
    const platform::SocketKey key = platform::socket_key(where.adopted.get());
    if (st->thread_live.load()) {
        if (st->socket_path == where.path && st->adopted_key == key &&
            same_serve_options(st->options, options)) {
            return 0;  // serving there already, as asked
        }
        errno = EBUSY;
        const std::string shown = st->adopted_key.valid()
                                      ? "the socket it was given"
                                      : escape_for_log(st->socket_path);
        ZORVAN_LIB_LOG(Error, kTag, func,
                       "LSS: this region is already served at %s; stop that server before "
                       "serving at another path or with other options. error info: %s\n",
                       shown.c_str(), strerror(errno));
        return -1;
    }
    if (st->thread_joinable) {
        pthread_join(st->thread, nullptr);  // an earlier server that has ended
        st->thread_joinable = false;
    }
    st->socket_path = where.path;
    st->adopted_key = key;
    st->adopted = std::move(where.adopted);
    st->stop_event.reset();  // a socket given gets a new one from its thread
    st->options = options;
    st->handler = handler;
    st->region_fd = shm_info.shm_fd;
    {
        std::lock_guard<std::mutex> state(st->state);
        st->stop_requested = false;
        st->start_reported = false;
        st->start_errno = 0;
    }
    st->thread_live.store(true);
    const int rc = pthread_create(&st->thread, nullptr, run_server_thread, this);
    if (rc != 0) {
        st->thread_live.store(false);
        st->adopted.reset();
        errno = rc;
        ZORVAN_LIB_LOG(Error, kTag, func, "Create server thread failed.\n");
        return -1;
    }
    st->thread_joinable = true;

    std::unique_lock<std::mutex> state(st->state);
    st->wakeup.wait(state, [st] { return st->start_reported; });
    if (st->start_errno != 0) {
        const int err = st->start_errno;
        state.unlock();
        pthread_join(st->thread, nullptr);
        st->thread_joinable = false;
        errno = err;
        return -1;
    }
    return 0;
}

void AndroidAshmem::stop_server() {
    forget_inherited(server);  // the parent's server is not ours to stop
    ServerState* const st = server.load(std::memory_order_acquire);
    if (st == nullptr) {
        return;  // never served: nothing to stop, no lock to take
    }
    std::lock_guard<std::mutex> lifecycle(st->lifecycle);
    st->server_running.store(false);
    {
        std::lock_guard<std::mutex> state(st->state);
        st->stop_requested = true;
        // Wakes a thread that waits in accept(): it then fails with EINVAL at once. A socket
        // it was given is shared with whoever gave it, and is never shut down: its thread
        // waits on the stop event too.
        const int fd = st->listen_fd.load();
        if (st->adopted_key.valid()) {
            platform::signal_event(st->stop_event.get());
        } else if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    st->wakeup.notify_all();
    if (st->thread_joinable) {
        pthread_join(st->thread, nullptr);
        st->thread_joinable = false;
    }
}

void AndroidAshmem::local_socket_th_func(void*) {
    ServerState& st = *server.load(std::memory_order_acquire);
    st.server_running.store(false);
    st.bind_attempted = false;
    st.refs_exhausted = false;
    const int listener = open_listener(st);
    const int err = errno;
    if (listener >= 0) {
        // Logged before start_server() returns, so the line precedes any client's.
        ZORVAN_LIB_LOG(Info, kTag, kServerFunc, "mmkv LLS thread start ... ...\n");
    }
    st.report_start(listener, listener < 0 ? err : 0);
    if (listener >= 0) {
        serve(st, listener);
    }
    retire(st);
}

// Takes the listening socket the server was given: it refuses passed descriptors where the
// kernel can, and listens already. The descriptor, or -1 with errno.
int take_adopted_listener(ServerState& st) {
    st.stop_event = platform::make_event();
    if (!st.stop_event) {
        ZORVAN_LIB_LOG(Error, kTag, kServerFunc, "LSS eventfd(): error info: %s\n",
                       strerror(errno));
        return -1;
    }
    st.rights_refused = platform::refuse_passed_rights(st.adopted.get());
    st.bind_attempted = true;  // the start and stop lines are written
    ZORVAN_LIB_LOG(Info, kTag, kServerFunc, "LSS: serving on the listening socket it was given\n");
    return st.adopted.release();
}

int open_listener(ServerState& st) {
    if (st.adopted) {
        return take_adopted_listener(st);
    }
    platform::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        ZORVAN_LIB_LOG(Error, kTag, kServerFunc, "LSC socket(): error info: %s\n", strerror(errno));
        return -1;
    }
    // Clients get a descriptor from us and must give none: where the kernel can refuse them,
    // it does, on the listener, and every accepted connection inherits the refusal (a client's
    // send fails even before it is accepted).
    st.rights_refused = platform::refuse_passed_rights(sock.get());
    sockaddr_un addr;
    platform::make_unix_address(st.socket_path, addr);  // checked by start_server()
    ZORVAN_LIB_LOG(Info, kTag, kServerFunc, "LSS: sun_path is %s\n",
                   escape_for_log(addr.sun_path).c_str());
    // The steps below may give this thread a working directory and umask of its own; it has
    // the process's again once they are done, whichever way they end.
    struct ThreadFsRestore {
        platform::SocketDir& dir;
        ~ThreadFsRestore() { dir.restore_thread_fs(); }
    } restore{st.dir};
    const bool has_file = !st.socket_path.empty();
    const mode_t mode = st.options.socket_mode;
    bool exact_mode = true;
    if (has_file) {
        // From here on the path's directory is fixed: every step acts on the entry in it.
        st.bind_attempted = true;
        const std::string shown = escape_for_log(addr.sun_path);
        if (st.dir.open(st.socket_path) < 0 || st.dir.entry_address(addr) < 0) {
            ZORVAN_LIB_LOG(Error, kTag, kServerFunc, "LSS bind(): error info: %s\n",
                           strerror(errno));
            return -1;
        }
        if (claim_path(st.dir, addr, shown.c_str()) < 0) {
            st.bind_attempted = false;
            return -1;
        }
        if (mode != 0) {
            // The file takes the socket's mode less the umask: with the thread's own umask
            // cleared it appears with the mode exactly, as it does where the process's umask
            // clears none of its bits; else narrower, widened after bind.
            exact_mode = st.dir.set_private_umask(0) || platform::process_umask_keeps(mode);
            if (fchmod(sock.get(), mode) < 0) {
                ZORVAN_LIB_LOG(Error, kTag, kServerFunc, "LSS bind(): error info: %s\n",
                               strerror(errno));
                return -1;
            }
        }
    }
    st.bind_attempted = true;
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), platform::kUnixAddressLength) <
        0) {
        ZORVAN_LIB_LOG(Error, kTag, kServerFunc, "LSS bind(): error info: %s\n", strerror(errno));
        return -1;
    }
    if (has_file) {
        if (st.dir.stat_entry(st.socket_file) == 0 && S_ISSOCK(st.socket_file.st_mode)) {
            st.own_socket_file = true;
        }
    }
    restore.dir.restore_thread_fs();
    // Widened through the socket itself: the entry at the path may no longer be ours.
    if (has_file && !exact_mode && platform::chmod_bound_socket(sock.get(), mode) < 0) {
        ZORVAN_LIB_LOG(Error, kTag, kServerFunc,
                       "LSS: the socket file's mode cannot be set safely. error info: %s\n",
                       strerror(errno));
        return -1;
    }
    if (listen(sock.get(), kListenBacklog) < 0) {
        ZORVAN_LIB_LOG(Error, kTag, kServerFunc, "LSS listen(): error info: %s\n", strerror(errno));
        return -1;
    }
    return sock.release();
}

namespace {

constexpr char kAcceptLines[] = "\"LSS accept()\"";
constexpr char kSendLines[] = "\"LSS SendFd failed\"";

// Closes a client's connection without waiting on anything the client may have queued on it:
// at once where the kernel refused every descriptor the client could have passed, else through
// close_connection().
void let_go_of_client(const ServerState& st, platform::UniqueFd client) {
    if (st.rights_refused) {
        client.reset();
    } else {
        platform::close_connection(std::move(client));
    }
}

// Gives one accepted client the descriptor, or the refusal.
void serve_client(ServerState& st, platform::UniqueFd client) {
    if (!client_allowed(st.options, client.get(), st.refused_log)) {
        let_go_of_client(st, std::move(client));
        return;
    }
    if (st.handler.serve != nullptr) {
        st.handler.serve(st.handler.context, std::move(client));
        return;
    }
    if (platform::SendFd(client.get(), st.region_fd) < 0) {
        // Clients that never read hold descriptors in flight until the kernel refuses
        // more (ETOOMANYREFS): one line for the episode, not one per client.
        const bool repeat = errno == ETOOMANYREFS && st.refs_exhausted;
        st.refs_exhausted = errno == ETOOMANYREFS;
        const int err = errno;
        if (!repeat && server_may_log(st.send_log, Error, kSendLines)) {
            ZORVAN_LIB_LOG(Error, kTag, kServerFunc,
                           "LSS SendFd failed. client_fd %d, ashmem_fd %d, error info %s\n",
                           client.get(), st.region_fd, strerror(err));
        }
    } else {
        st.refs_exhausted = false;
    }
    let_go_of_client(st, std::move(client));
}

}  // namespace

// On a socket it was given, the thread waits for a client or for stop_server(): false when
// stopped.
bool wait_for_client(ServerState& st, int listener) {
    if (!st.stop_event) {
        return true;  // accept() waits: stop_server() shuts the socket down
    }
    pollfd fds[2] = {{listener, POLLIN, 0}, {st.stop_event.get(), POLLIN, 0}};
    const int ready = platform::retry_on_eintr([&] { return poll(fds, 2, -1); });
    return !(ready > 0 && (fds[1].revents & POLLIN) != 0) && !st.stop_was_requested();
}

void serve(ServerState& st, int listener) {
    while (st.server_running.load()) {
        if (!wait_for_client(st, listener)) {
            break;
        }
        platform::UniqueFd client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            const int err = errno;
            if (st.stop_was_requested()) {
                break;  // woken by stop_server(): not a failure
            }
            if (err == EINTR) {
                continue;  // a signal, nothing to report
            }
            if (server_may_log(st.accept_log, Error, kAcceptLines)) {
                ZORVAN_LIB_LOG(Error, kTag, kServerFunc, "LSS accept(): error info: %s\n",
                               strerror(err));
            }
            if (platform::is_per_connection_error(err)) {
                continue;
            }
            if (platform::is_resource_error(err)) {
                st.pause_unless_stopped(kResourcePauseMs);
                continue;
            }
            break;
        }
        serve_client(st, std::move(client));
    }
    report_suppressed(st.accept_log, Error, kAcceptLines);
    report_suppressed(st.refused_log, Warning, kRefusedLines);
    report_suppressed(st.send_log, Error, kSendLines);
}

void retire(ServerState& st) {
    {
        std::lock_guard<std::mutex> state(st.state);
        platform::UniqueFd(st.listen_fd.exchange(-1)).reset();
    }
    st.server_running.store(false);
    if (st.release_socket_file() < 0) {
        ZORVAN_LIB_LOG(Info, kTag, kServerFunc, "LLS shm_unlink failed. error info %s\n",
                       strerror(errno));
    }
    if (st.bind_attempted) {
        ZORVAN_LIB_LOG(Info, kTag, kServerFunc, "mmkv LLS thread stop ... ...\n");
    }
    st.thread_live.store(false);
}

}  // namespace IPC
}  // namespace Zorvan
