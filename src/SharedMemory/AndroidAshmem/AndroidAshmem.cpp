#include "zorvan/ipc/AndroidAshmem.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/android_level.h"
#include "platform/ashmem_device.h"
#include "platform/fd_passing.h"
#include "platform/socket_dir.h"
#include "platform/unique_fd.h"
#include "platform/unix_address.h"
#include "zorvan/log.h"

namespace Zorvan {
namespace IPC {
namespace {

constexpr char kTag[] = "AndroidAshmem";
constexpr char kAndroidLibrary[] = "libandroid.so";
constexpr int kListenBacklog = 3;
// Pause before accepting again after the process or the system ran out of a resource.
constexpr int kResourcePauseMs = 100;

using ASharedMemoryCreateFn = int (*)(const char* name, size_t size);
using ASharedMemoryGetSizeFn = size_t (*)(int fd);
using ASharedMemorySetProtFn = int (*)(int fd, int prot);

// The rights a region's protection can hold.
constexpr int kProtAll = PROT_READ | PROT_WRITE | PROT_EXEC;

// A level fixed at build time (ZORVAN_ANDROID_API_LEVEL) wins; without one, Android builds
// follow the device they run on and other builds take 21.
int android_api_level() {
#if defined(ZORVAN_ANDROID_API_LEVEL)
    return ZORVAN_ANDROID_API_LEVEL;
#else
    return platform::runtime_api_level();
#endif
}

void* load_libandroid_so() {
    static void* const handle = dlopen(kAndroidLibrary, RTLD_LAZY);
    if (handle == nullptr) {
        ZORVAN_LOG(Error, "load_libandroid_so", "unable to load library %s\n", kAndroidLibrary);
    }
    return handle;
}

template <typename Fn>
Fn find_symbol(void* handle, const char* name) {
    return handle != nullptr ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
}

// Every line of the server thread names its body, whichever step writes it.
#define SERVER_LOG(level, ...)                                                   \
    ::Zorvan::zorvan_log((level), kTag, ::Zorvan::zorvan_get_src_name(__FILE__), \
                         "local_socket_th_func", __LINE__, __VA_ARGS__)

// A point in time that a client's wait must not pass; none for timeout_ms < 0.
class Deadline {
  public:
    explicit Deadline(int timeout_ms)
        : bounded_(timeout_ms >= 0),
          end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)) {}
    bool bounded() const { return bounded_; }
    // Milliseconds left, rounded up; 0 once passed.
    int remaining_ms() const {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

  private:
    bool bounded_;
    std::chrono::steady_clock::time_point end_;
};

// connect() within `deadline`, retried when a signal interrupts it. A local stream socket
// interrupted while it waits for room in the server's backlog is left unconnected, so it can
// simply try again; SO_SNDTIMEO bounds that wait. ETIMEDOUT when the deadline passes.
int connect_within(int sock, const sockaddr_un& addr, const Deadline& deadline) {
    for (;;) {
        if (deadline.bounded()) {
            const int left = deadline.remaining_ms();
            if (left == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            timeval tv{};
            tv.tv_sec = left / 1000;
            tv.tv_usec = (left % 1000) * 1000;
            if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) < 0) {
                return -1;
            }
        }
        if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), platform::kUnixAddressLength) ==
            0) {
            return 0;
        }
        if (errno == EISCONN) {
            return 0;  // an interrupted attempt completed after all
        }
        // EAGAIN: the backlog stayed full for the whole SO_SNDTIMEO.
        if (errno != EINTR && !(errno == EAGAIN && deadline.bounded())) {
            return -1;
        }
    }
}

// Waits until `sock` has something to read, within `deadline` (at once when unbounded: the
// receive itself then waits). ETIMEDOUT when the deadline passes.
int wait_readable(int sock, const Deadline& deadline) {
    if (!deadline.bounded()) {
        return 0;
    }
    for (;;) {
        pollfd pfd{sock, POLLIN, 0};
        const int ready = poll(&pfd, 1, deadline.remaining_ms());
        if (ready > 0) {
            return 0;
        }
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// A live server answers a probe with its descriptor: take the reply briefly, so that the
// server's send does not fail on a closed connection, and drop what it carries.
void take_probe_reply(int probe) {
    constexpr int kProbeReplyMs = 100;
    pollfd pfd{probe, POLLIN, 0};
    int fd = -1;
    if (poll(&pfd, 1, kProbeReplyMs) > 0 && platform::ReceiveFd(probe, &fd) == 0) {
        platform::UniqueFd dropped(fd);
    }
}

template <typename T>
bool contains(const std::vector<T>& list, T value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Where the zero byte sits in a path that make_unix_address() refused with EINVAL.
size_t zero_byte_at(const std::string& path) {
    return path.find('\0');
}

// accept() failures that concern one connection only: serve on.
bool is_per_connection_error(int err) {
    return err == ECONNABORTED || err == EINTR || err == EPROTO || err == EPERM;
}

// accept() failures from exhausted resources: pause, then serve on.
bool is_resource_error(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

// Everything a server needs, kept out of the public header.
struct AndroidAshmem::ServerState {
    std::string socket_path;
    ServeOptions options;
    std::atomic<bool> server_running{false};

    // Serialises start_server() and stop_server(): one live server thread per object.
    std::mutex lifecycle;
    pthread_t thread{};
    bool thread_joinable = false;
    std::atomic<bool> thread_live{false};
    // The process that started the thread; a forked child holds copies only.
    std::atomic<pid_t> owner{0};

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
    void report_start(int listener, int err) {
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

    // Removes the socket file if this server's bind() made it and it is still that file, then
    // lets go of the directory: a file that could not be removed stays where it is. 0, or -1
    // with errno when the removal failed.
    int release_socket_file() {
        const int rc = own_socket_file ? dir.unlink_if_same(socket_file) : 0;
        own_socket_file = false;
        dir.close();  // keeps errno
        return rc;
    }

    // Decides what to do with a file already at the path. 0 when the path is free (a stale
    // socket was removed); -1 with errno, its line logged, when the server must not start.
    int claim_path(const sockaddr_un& entry, const char* shown) {
        struct stat old;
        if (dir.stat_entry(old) < 0) {
            if (errno == ENOENT) {
                return 0;
            }
            SERVER_LOG(Error, "LSS bind(): error info: %s\n", strerror(errno));
            return -1;
        }
        if (!S_ISSOCK(old.st_mode)) {
            errno = EEXIST;
            SERVER_LOG(Error,
                       "LSS: the file(%s) is not a socket, it is left in place and the server is "
                       "not started.\n",
                       shown);
            return -1;
        }
        // Only a socket that refuses connections is stale: one that answers, or whose backlog
        // is full, belongs to a running server.
        const platform::UniqueFd probe(
            socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!probe) {
            SERVER_LOG(Error, "LSC socket(): error info: %s\n", strerror(errno));
            return -1;
        }
        int rc;
        do {
            rc = connect(probe.get(), reinterpret_cast<const sockaddr*>(&entry),
                         platform::kUnixAddressLength);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0 || errno == EAGAIN || errno == EINPROGRESS) {
            if (rc == 0) {
                take_probe_reply(probe.get());
            }
            errno = EADDRINUSE;
            SERVER_LOG(Error,
                       "LSS: the socket path(%s) is in use by a running server, it is left in "
                       "place and this server is not started.\n",
                       shown);
            return -1;
        }
        if (errno != ECONNREFUSED) {
            SERVER_LOG(Error,
                       "LSS: the socket file(%s) cannot be checked, it is left in place. error "
                       "info: %s\n",
                       shown, strerror(errno));
            return -1;
        }
        SERVER_LOG(Warning,
                   "LSS: the socket file(%s) is exist, we will delete it and re-create it.\n",
                   shown);
        if (dir.unlink_if_same(old) < 0) {
            SERVER_LOG(Error, "LLS shm_unlink failed. error info %s\n", strerror(errno));
        }
        return 0;
    }

    // True when the allow lists let the client on `client` in. A client kept out is told so
    // and logged.
    bool client_allowed(int client) {
        if (options.allow_uids.empty() && options.allow_gids.empty()) {
            return true;
        }
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
            (contains(options.allow_uids, cred.uid) || contains(options.allow_gids, cred.gid))) {
            return true;
        }
        SERVER_LOG(Warning,
                   "LSS: client pid %d uid %u gid %u is not allowed, it gets no descriptor.\n",
                   static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                   static_cast<unsigned>(cred.gid));
        platform::SendRefusal(client);
        return false;
    }

    // In a forked child: closes the copies of the parent's server and forgets it, without a
    // lock (a thread of the parent may have held one at the fork) and without touching the
    // shared listening socket or the socket file.
    void abandon_inherited() {
        platform::UniqueFd(listen_fd.exchange(-1)).reset();
        dir.close();
        own_socket_file = false;
        server_running.store(false);
        thread_live.store(false);
        thread_joinable = false;
        owner.store(0);
    }

    bool inherited() const {
        const pid_t started_by = owner.load();
        return started_by != 0 && started_by != getpid();
    }
};

namespace {

// The server thread's entry: runs the object's body with its path.
void* run_server_thread(void* self) {
    AndroidAshmem* const shm = static_cast<AndroidAshmem*>(self);
    shm->local_socket_th_func(nullptr);
    return nullptr;
}

}  // namespace

// What a factory hands out: the object if its constructor succeeded, else nullptr (the
// object deleted; the constructor has logged why and set errno), or nullptr with ENOMEM
// when no object could be allocated.
AndroidAshmem* AndroidAshmem::keep_if_valid(AndroidAshmem* shm) {
    if (shm == nullptr) {
        errno = ENOMEM;  // the object could not be allocated
        return nullptr;
    }
    if (!shm->shm_info.is_valid) {
        // The caller learns why from errno, which the failed constructor set.
        const int saved = errno;
        delete shm;
        errno = saved;
        return nullptr;
    }
    return shm;
}

AndroidAshmem::AndroidAshmem(const std::string& name, size_t size)
    : server(new (std::nothrow) ServerState) {
    platform::UniqueFd fd;
    if (android_api_level() > 25) {
        static void* const handle = load_libandroid_so();
        static const auto create =
            find_symbol<ASharedMemoryCreateFn>(handle, "ASharedMemory_create");
        if (create == nullptr) {
            errno = ENOSYS;
            ZORVAN_LOG(Error, kTag,
                       "fail to locate ASharedMemory_create() from loading libandroid.so\n");
            return;
        }
        fd.reset(create(name.c_str(), size));
        if (!fd) {
            ZORVAN_LOG(Error, kTag, "fail to ASharedMemory_create %s with size %zu, errno:%s\n",
                       name.c_str(), size, strerror(errno));
            return;
        }
    } else {
        // Open, name and size, in as few calls as the device layer allows.
        unsigned long failed_request = 0;
        fd.reset(platform::ashmem_create(name.c_str(), size, &failed_request));
        if (!fd) {
            if (failed_request == platform::kAshmemSetName) {
                ZORVAN_LOG(Error, kTag, "ioctl(ASHMEM_SET_NAME) failed. error info %s\n",
                           strerror(errno));
            } else if (failed_request == platform::kAshmemSetSize) {
                ZORVAN_LOG(Error, kTag, "ioctl(ASHMEM_SET_SIZE) failed. error info %s\n",
                           strerror(errno));
            } else {
                ZORVAN_LOG(Error, kTag, "open failed. error info %s\n", strerror(errno));
            }
            return;
        }
    }

    // A failed mapping stays recorded as MAP_FAILED.
    shm_info.shm_ptr = platform::ashmem_mmap(size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (shm_info.shm_ptr == MAP_FAILED) {
        ZORVAN_LOG(Error, kTag, "mmap failed. error info %s\n", strerror(errno));
        return;
    }
    try {
        shm_info.shm_name = name;
    } catch (...) {
        munmap(shm_info.shm_ptr, size);
        shm_info.reset_to_default();
        throw;
    }
    shm_info.shm_fd = fd.release();
    shm_info.shm_size = size;
    shm_info.is_valid = true;
}

AndroidAshmem::AndroidAshmem(int fd) : server(new (std::nothrow) ServerState) {
    // A size the query cannot tell fails the attach at once; other query failures go on to
    // the name query and the mapping, which then fail as well.
    std::uint64_t size = 0;
    if (android_api_level() > 25) {
        static void* const handle = load_libandroid_so();
        static const auto get_size =
            find_symbol<ASharedMemoryGetSizeFn>(handle, "ASharedMemory_getSize");
        if (get_size != nullptr) {
            const size_t got = get_size(fd);
            // The size is taken as a 32-bit int here: a larger one is refused, never wrapped.
            if (got > static_cast<size_t>(INT32_MAX)) {
                errno = EOVERFLOW;
                ZORVAN_LOG(Error, kTag, "fail to ASharedMemory_getSize:%d, %s\n", fd,
                           strerror(errno));
                return;
            }
            size = got;
            if (size == 0) {
                ZORVAN_LOG(Error, kTag, "fail to ASharedMemory_getSize:%d, %s\n", fd,
                           strerror(errno));
            }
        } else {
            errno = ENOSYS;
            ZORVAN_LOG(Error, kTag,
                       "fail to locate ASharedMemory_getSize() from loading libandroid.so\n");
        }
    } else if (platform::ashmem_region_size(fd, &size) < 0 || size > SIZE_MAX) {
        if (size > SIZE_MAX) {
            errno = EOVERFLOW;
        }
        ZORVAN_LOG(Error, kTag, "fail to get ashmem size:%d, %s\n", fd, strerror(errno));
        if (errno == EOVERFLOW) {
            return;
        }
        size = 0;
    }

    char name[platform::kAshmemNameLen];
    std::memset(name, 0, sizeof(name));
    if (android_api_level() <= 28) {
        if (platform::ashmem_ioctl(fd, platform::kAshmemGetName,
                                   reinterpret_cast<unsigned long>(name)) != 0) {
            ZORVAN_LOG(Error, kTag, "fail to get ashmem name:%d, %s\n", fd, strerror(errno));
            return;
        }
    }

    const size_t length = static_cast<size_t>(size);
    bool read_only = false;
    shm_info.shm_ptr = platform::ashmem_mmap(length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // A region that no longer lets new mappings write (EPERM), or a descriptor opened only for
    // reading (EACCES), is mapped read-only instead.
    if (shm_info.shm_ptr == MAP_FAILED && (errno == EPERM || errno == EACCES)) {
        shm_info.shm_ptr = platform::ashmem_mmap(length, PROT_READ, MAP_SHARED, fd, 0);
        read_only = true;
    }
    if (shm_info.shm_ptr == MAP_FAILED) {
        ZORVAN_LOG(Error, kTag, "mmap failed. error info %s\n", strerror(errno));
        return;
    }
    try {
        shm_info.shm_name = name;
    } catch (...) {
        munmap(shm_info.shm_ptr, length);
        shm_info.reset_to_default();
        throw;
    }
    shm_info.shm_fd = fd;
    shm_info.shm_size = length;
    shm_writable = !read_only;
    shm_info.is_valid = true;
}

AndroidAshmem::~AndroidAshmem() {
    // The server's thread removes its socket file as it ends; stop_server() waits for that.
    if (server) {
        stop_server();
    }
    if (shm_info.is_valid) {
        munmap(shm_info.shm_ptr, shm_info.shm_size);
    }
    platform::UniqueFd(shm_info.shm_fd).reset();
}

AndroidAshmem* AndroidAshmem::create_ashmem(const std::string& name, size_t size) {
    return keep_if_valid(new (std::nothrow) AndroidAshmem(name, size));
}

AndroidAshmem* AndroidAshmem::attach_ashmem(int fd) {
    return keep_if_valid(new (std::nothrow) AndroidAshmem(fd));
}

AndroidAshmem* AndroidAshmem::attach_ashmem(const std::string& path) {
    return attach_ashmem(path, AttachOptions{});
}

AndroidAshmem* AndroidAshmem::attach_ashmem(const std::string& path, const AttachOptions& options) {
    int received = -1;
    if (connect_server(path, received, options) < 0) {
        return nullptr;
    }
    // The received descriptor is ours until an object owns it.
    platform::UniqueFd fd(received);
    AndroidAshmem* const shm = keep_if_valid(new (std::nothrow) AndroidAshmem(fd.get()));
    if (shm != nullptr) {
        (void)fd.release();
    }
    return shm;
}

int AndroidAshmem::get_bytes(char** buf, size_t len, size_t offset, bool copy) const {
    if (offset >= shm_info.shm_size) {
        errno = EINVAL;
        ZORVAN_LOG(Error, kTag, "the input offset is invalid. shm-size(%zu) <= offset(%zu) \n",
                   shm_info.shm_size, offset);
        return -1;
    }
    if (len > shm_info.shm_size - offset) {
        errno = EINVAL;
        ZORVAN_LOG(Error, kTag, "the input len is invalid. (shm-size - offset) %zu < (len) %zu\n",
                   shm_info.shm_size - offset, len);
        return -1;
    }
    // Copy mode writes to the address held in *buf, which must be one.
    if (buf == nullptr || (copy && *buf == nullptr)) {
        errno = EINVAL;
        ZORVAN_LOG(Error, kTag, "the input buffer is invalid. \n");
        return -1;
    }
    char* start = static_cast<char*>(shm_info.shm_ptr) + offset;
    if (!copy) {
        *buf = start;
        return 0;
    }
    std::memcpy(*buf, start, len);
    return 0;
}

int AndroidAshmem::set_bytes(const char* src, size_t len, size_t offset) {
    if (!shm_writable) {
        errno = EACCES;
        ZORVAN_LOG(Error, kTag, "the region is mapped read-only. error info %s\n", strerror(errno));
        return -1;
    }
    if (src == nullptr) {
        errno = EINVAL;
        ZORVAN_LOG(Error, kTag, "the input buffer is invalid. \n");
        return -1;
    }
    if (offset >= shm_info.shm_size) {
        errno = EINVAL;
        ZORVAN_LOG(Error, kTag, "the input offset is invalid. shm-size(%zu) <= offset(%zu) \n",
                   shm_info.shm_size, offset);
        return -1;
    }
    if (len > shm_info.shm_size - offset) {
        errno = EINVAL;
        ZORVAN_LOG(Error, kTag, "the input len is invalid. (shm-size - offset) %zu < (len) %zu\n",
                   shm_info.shm_size - offset, len);
        return -1;
    }
    std::memcpy(static_cast<char*>(shm_info.shm_ptr) + offset, src, len);
    return 0;
}

int AndroidAshmem::set_prot(int prot) {
    if ((prot & ~kProtAll) != 0) {
        errno = EINVAL;
        ZORVAN_LOG(Error, kTag,
                   "set_prot: 0x%x is not a combination of PROT_READ, PROT_WRITE and PROT_EXEC. "
                   "error info %s\n",
                   static_cast<unsigned>(prot), strerror(errno));
        return -1;
    }
    const int fd = shm_info.shm_fd;
    ASharedMemorySetProtFn set_prot_fn = nullptr;
    if (android_api_level() > 25) {
        static void* const handle = load_libandroid_so();
        static const auto platform_set_prot =
            find_symbol<ASharedMemorySetProtFn>(handle, "ASharedMemory_setProt");
        if (platform_set_prot == nullptr) {
            errno = ENOSYS;
            ZORVAN_LOG(Error, kTag,
                       "fail to locate ASharedMemory_setProt() from loading libandroid.so\n");
            return -1;
        }
        set_prot_fn = platform_set_prot;
    }
    // No kernel keeps a process that holds a memfd (F_GET_SEALS answers only for one) from
    // mapping it readable or reading it: taking PROT_READ away could only be pretended.
    if ((prot & PROT_READ) == 0 && fcntl(fd, F_GET_SEALS) >= 0) {
        errno = EPERM;
        ZORVAN_LOG(Error, kTag,
                   "set_prot: a memfd region cannot be kept from being read; 0x%x refused. error "
                   "info %s\n",
                   static_cast<unsigned>(prot), strerror(errno));
        return -1;
    }
    if (set_prot_fn != nullptr) {
        const int rc = set_prot_fn(fd, prot);
        if (rc != 0) {
            if (rc > 0) {
                errno = rc;  // an error number rather than -1 with errno
            }
            ZORVAN_LOG(Error, kTag, "fail to ASharedMemory_setProt:%d, 0x%x, %s\n", fd,
                       static_cast<unsigned>(prot), strerror(errno));
            return -1;
        }
        return 0;
    }
    if (platform::ashmem_ioctl(fd, platform::kAshmemSetProtMask, static_cast<unsigned long>(prot)) <
        0) {
        ZORVAN_LOG(Error, kTag, "ioctl(ASHMEM_SET_PROT_MASK, 0x%x) failed. error info %s\n",
                   static_cast<unsigned>(prot), strerror(errno));
        return -1;
    }
    return 0;
}

int AndroidAshmem::start_server(const std::string& path) {
    return start_server(path, ServeOptions{});
}

int AndroidAshmem::start_server(const std::string& path, const ServeOptions& options) {
    if (!server) {
        errno = ENOMEM;  // the constructor could not allocate the server's state
        ZORVAN_LOG(Error, kTag, "Create server thread failed.\n");
        return -1;
    }
    ServerState& st = *server;
    if (st.inherited()) {
        st.abandon_inherited();
    }
    std::lock_guard<std::mutex> lifecycle(st.lifecycle);
    if (st.thread_live.load()) {
        return 0;
    }
    sockaddr_un addr;
    if (!platform::make_unix_address(path, addr)) {
        if (errno == EINVAL) {
            ZORVAN_LOG(Error, kTag, "LSS: the socket path has a zero byte at %zu. error info: %s\n",
                       zero_byte_at(path), strerror(errno));
        } else {
            ZORVAN_LOG(Error, kTag,
                       "LSS: the socket path of %zu bytes is too long. error info: %s\n",
                       path.size(), strerror(errno));
        }
        return -1;
    }
    if (st.thread_joinable) {
        pthread_join(st.thread, nullptr);  // an earlier server that has ended
        st.thread_joinable = false;
    }
    st.socket_path = path;
    st.options = options;
    {
        std::lock_guard<std::mutex> state(st.state);
        st.stop_requested = false;
        st.start_reported = false;
        st.start_errno = 0;
    }
    st.thread_live.store(true);
    st.owner.store(getpid());
    const int rc = pthread_create(&st.thread, nullptr, run_server_thread, this);
    if (rc != 0) {
        st.thread_live.store(false);
        st.owner.store(0);
        errno = rc;
        ZORVAN_LOG(Error, kTag, "Create server thread failed.\n");
        return -1;
    }
    st.thread_joinable = true;

    std::unique_lock<std::mutex> state(st.state);
    st.wakeup.wait(state, [&st] { return st.start_reported; });
    if (st.start_errno != 0) {
        const int err = st.start_errno;
        state.unlock();
        pthread_join(st.thread, nullptr);
        st.thread_joinable = false;
        errno = err;
        return -1;
    }
    return 0;
}

void AndroidAshmem::stop_server() {
    if (!server) {
        return;
    }
    ServerState& st = *server;
    if (st.inherited()) {
        st.abandon_inherited();  // the parent's server is not ours to stop
        return;
    }
    std::lock_guard<std::mutex> lifecycle(st.lifecycle);
    st.server_running.store(false);
    {
        std::lock_guard<std::mutex> state(st.state);
        st.stop_requested = true;
        // Wakes a thread that waits in accept(): it then fails with EINVAL at once.
        const int fd = st.listen_fd.load();
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    st.wakeup.notify_all();
    if (st.thread_joinable) {
        pthread_join(st.thread, nullptr);
        st.thread_joinable = false;
    }
}

void AndroidAshmem::local_socket_th_func(void*) {
    ServerState& st = *server;
    st.server_running.store(false);
    st.bind_attempted = false;
    st.refs_exhausted = false;
    const int listener = open_listener(st);
    const int err = errno;
    if (listener >= 0) {
        // Logged before start_server() returns, so the line precedes any client's.
        SERVER_LOG(Info, "mmkv LLS thread start ... ...\n");
    }
    st.report_start(listener, listener < 0 ? err : 0);
    if (listener >= 0) {
        serve(st, listener);
    }
    retire(st);
}

int AndroidAshmem::open_listener(ServerState& st) {
    platform::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        SERVER_LOG(Error, "LSC socket(): error info: %s\n", strerror(errno));
        return -1;
    }
    sockaddr_un addr;
    platform::make_unix_address(st.socket_path, addr);  // checked by start_server()
    SERVER_LOG(Info, "LSS: sun_path is %s\n", addr.sun_path);
    const bool has_file = !st.socket_path.empty();
    const mode_t mode = st.options.socket_mode;
    bool exact_mode = true;
    if (has_file) {
        // From here on the path's directory is fixed: every step acts on the entry in it.
        st.bind_attempted = true;
        const std::string shown(addr.sun_path);
        if (st.dir.open(st.socket_path) < 0 || st.dir.entry_address(addr) < 0) {
            SERVER_LOG(Error, "LSS bind(): error info: %s\n", strerror(errno));
            return -1;
        }
        if (st.claim_path(addr, shown.c_str()) < 0) {
            st.bind_attempted = false;
            return -1;
        }
        if (mode != 0) {
            // The file takes the socket's mode less the umask: with the thread's own umask
            // cleared it appears with the mode exactly, else narrower, widened after bind.
            exact_mode = st.dir.set_private_umask(0);
            if (fchmod(sock.get(), mode) < 0) {
                SERVER_LOG(Error, "LSS bind(): error info: %s\n", strerror(errno));
                return -1;
            }
        }
    }
    st.bind_attempted = true;
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), platform::kUnixAddressLength) <
        0) {
        SERVER_LOG(Error, "LSS bind(): error info: %s\n", strerror(errno));
        return -1;
    }
    if (has_file) {
        if (st.dir.stat_entry(st.socket_file) == 0 && S_ISSOCK(st.socket_file.st_mode)) {
            st.own_socket_file = true;
        }
    }
    if (has_file && !exact_mode && st.dir.chmod_entry(mode) < 0) {
        SERVER_LOG(Error, "LSS bind(): error info: %s\n", strerror(errno));
        return -1;
    }
    if (listen(sock.get(), kListenBacklog) < 0) {
        SERVER_LOG(Error, "LSS listen(): error info: %s\n", strerror(errno));
        return -1;
    }
    return sock.release();
}

void AndroidAshmem::serve(ServerState& st, int listener) {
    while (st.server_running.load()) {
        const platform::UniqueFd client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            const int err = errno;
            if (st.stop_was_requested()) {
                break;  // woken by stop_server(): not a failure
            }
            if (err == EINTR) {
                continue;  // a signal, nothing to report
            }
            SERVER_LOG(Error, "LSS accept(): error info: %s\n", strerror(err));
            if (is_per_connection_error(err)) {
                continue;
            }
            if (is_resource_error(err)) {
                st.pause_unless_stopped(kResourcePauseMs);
                continue;
            }
            break;
        }
        if (!st.client_allowed(client.get())) {
            continue;
        }
        if (platform::SendFd(client.get(), shm_info.shm_fd) < 0) {
            // Clients that never read hold descriptors in flight until the kernel refuses
            // more (ETOOMANYREFS): one line for the episode, not one per client.
            const bool repeat = errno == ETOOMANYREFS && st.refs_exhausted;
            st.refs_exhausted = errno == ETOOMANYREFS;
            if (!repeat) {
                SERVER_LOG(Error, "LSS SendFd failed. client_fd %d, ashmem_fd %d, error info %s\n",
                           client.get(), shm_info.shm_fd, strerror(errno));
            }
        } else {
            st.refs_exhausted = false;
        }
    }
}

void AndroidAshmem::retire(ServerState& st) {
    {
        std::lock_guard<std::mutex> state(st.state);
        platform::UniqueFd(st.listen_fd.exchange(-1)).reset();
    }
    st.server_running.store(false);
    if (st.release_socket_file() < 0) {
        SERVER_LOG(Info, "LLS shm_unlink failed. error info %s\n", strerror(errno));
    }
    if (st.bind_attempted) {
        SERVER_LOG(Info, "mmkv LLS thread stop ... ...\n");
    }
    st.thread_live.store(false);
}

int8_t AndroidAshmem::connect_server(const std::string& path, int& fd) {
    return connect_server(path, fd, AttachOptions{});
}

int8_t AndroidAshmem::connect_server(const std::string& path, int& fd,
                                     const AttachOptions& options) {
    sockaddr_un addr;
    if (!platform::make_unix_address(path, addr)) {
        if (errno == EINVAL) {
            ZORVAN_LOG(Error, kTag, "LSC: the socket path has a zero byte at %zu. error info: %s\n",
                       zero_byte_at(path), strerror(errno));
        } else {
            ZORVAN_LOG(Error, kTag, "LSC connect(): error info: %s\n", strerror(errno));
        }
        return -1;
    }
    const Deadline deadline(options.timeout_ms);
    const platform::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        ZORVAN_LOG(Error, kTag, "LSC socket(): error info: %s\n", strerror(errno));
        return -1;
    }
    ZORVAN_LOG(Info, kTag, "LSC: sun_path is %s\n", addr.sun_path);
    if (connect_within(sock.get(), addr, deadline) < 0) {
        if (errno == ETIMEDOUT) {
            ZORVAN_LOG(Error, kTag, "LSC: no answer from the server in %d ms. error info: %s\n",
                       options.timeout_ms, strerror(errno));
        } else {
            ZORVAN_LOG(Error, kTag, "LSC connect(): error info: %s\n", strerror(errno));
        }
        return -1;
    }
    if (options.server_uid.has_value()) {
        // The credentials of the process that listens, fixed when it called listen().
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
            ZORVAN_LOG(Error, kTag, "LSC getsockopt(SO_PEERCRED): error info: %s\n",
                       strerror(errno));
            return -1;
        }
        if (cred.uid != *options.server_uid) {
            errno = EPERM;
            ZORVAN_LOG(Error, kTag, "LSC: the server runs as uid %u, not uid %u. error info: %s\n",
                       static_cast<unsigned>(cred.uid), static_cast<unsigned>(*options.server_uid),
                       strerror(errno));
            return -1;
        }
    }
    if (wait_readable(sock.get(), deadline) < 0) {
        ZORVAN_LOG(Error, kTag, "LSC: no answer from the server in %d ms. error info: %s\n",
                   options.timeout_ms, strerror(errno));
        return -1;
    }
    if (platform::ReceiveFd(sock.get(), &fd) < 0) {
        if (errno == EACCES) {
            ZORVAN_LOG(Error, kTag, "LSC: the server refused this client. error info: %s\n",
                       strerror(errno));
        } else {
            ZORVAN_LOG(Error, kTag,
                       "LSC ReceiveFd failed. client_fd %d, recv-fd %d, error info %s\n",
                       sock.get(), fd, strerror(errno));
        }
        return -1;
    }
    ZORVAN_LOG(Info, kTag, "LSC: get fd is %d\n", fd);
    return 0;
}

}  // namespace IPC
}  // namespace Zorvan
