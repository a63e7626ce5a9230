#include "zorvan/ipc/AndroidAshmem.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/ashmem_device.h"
#include "platform/fd_passing.h"
#include "platform/unique_fd.h"
#include "platform/unix_address.h"
#include "zorvan/log.h"

#ifndef ZORVAN_ANDROID_API_LEVEL
#define ZORVAN_ANDROID_API_LEVEL 21
#endif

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

int android_api_level() {
    return ZORVAN_ANDROID_API_LEVEL;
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

// connect() retried when a signal interrupts it. A local stream socket interrupted while it
// waits for room in the server's backlog is left unconnected, so it can simply try again.
int connect_retrying(int sock, const sockaddr_un& addr) {
    for (;;) {
        if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), platform::kUnixAddressLength) ==
            0) {
            return 0;
        }
        if (errno == EISCONN) {
            return 0;  // an interrupted attempt completed after all
        }
        if (errno != EINTR) {
            return -1;
        }
    }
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

AndroidAshmem::AndroidAshmem(const std::string& name, size_t size) {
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
            ZORVAN_LOG(Error, kTag, "fail to ASharedMemory_create %s with size %lu, errno:%s\n",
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

AndroidAshmem::AndroidAshmem(int fd) {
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
    stop_server();
    if (server_started.load()) {
        server_running.store(false);
        server_started.store(false);
        if (!socket_path.empty() && unlink_own_socket_file() < 0) {
            ZORVAN_LOG(Error, kTag, "shm_unlink failed. error info %s\n", strerror(errno));
        }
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
    int received = -1;
    if (connect_server(path, received) < 0) {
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
        ZORVAN_LOG(Error, kTag, "the input offset is invalid. shm-size(%lu) <= offset(%lu) \n",
                   shm_info.shm_size, offset);
        return -1;
    }
    if (len > shm_info.shm_size - offset) {
        errno = EINVAL;
        ZORVAN_LOG(Error, kTag, "the input len is invalid. (shm-size - offset) %lu < (len) %lu\n",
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
        ZORVAN_LOG(Error, kTag, "the input offset is invalid. shm-size(%lu) <= offset(%lu) \n",
                   shm_info.shm_size, offset);
        return -1;
    }
    if (len > shm_info.shm_size - offset) {
        errno = EINVAL;
        ZORVAN_LOG(Error, kTag, "the input len is invalid. (shm-size - offset) %lu < (len) %lu\n",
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
    std::lock_guard<std::mutex> lifecycle(server_lifecycle);
    if (server_thread_live.load()) {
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
    if (server_thread.joinable()) {
        server_thread.join();  // an earlier server that has ended
    }
    socket_path = path;
    {
        std::lock_guard<std::mutex> state(server_state);
        stop_requested = false;
    }
    server_thread_live.store(true);
    try {
        server_thread = std::thread(&AndroidAshmem::local_socket_th_func, this,
                                    static_cast<void*>(const_cast<char*>(socket_path.c_str())));
    } catch (...) {
        server_thread_live.store(false);
        ZORVAN_LOG(Error, kTag, "Create server thread failed.\n");
        return -1;
    }
    return 0;
}

void AndroidAshmem::stop_server() {
    std::lock_guard<std::mutex> lifecycle(server_lifecycle);
    server_running.store(false);
    {
        std::lock_guard<std::mutex> state(server_state);
        stop_requested = true;
        // Wakes a thread that waits in accept(): it then fails with EINVAL at once.
        if (listen_fd >= 0) {
            shutdown(listen_fd, SHUT_RDWR);
        }
    }
    server_wakeup.notify_all();
    if (server_thread.joinable()) {
        server_thread.join();
    }
}

bool AndroidAshmem::stop_was_requested() {
    std::lock_guard<std::mutex> state(server_state);
    return stop_requested;
}

void AndroidAshmem::pause_unless_stopped(int ms) {
    std::unique_lock<std::mutex> state(server_state);
    server_wakeup.wait_for(state, std::chrono::milliseconds(ms), [this] { return stop_requested; });
}

int AndroidAshmem::unlink_own_socket_file() {
    std::lock_guard<std::mutex> state(server_state);
    if (!own_socket_file) {
        return 0;
    }
    struct stat st;
    if (lstat(socket_path.c_str(), &st) < 0) {
        if (errno != ENOENT) {
            return -1;
        }
        own_socket_file = false;
        return 0;
    }
    if (!S_ISSOCK(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != socket_file_dev ||
        static_cast<std::uint64_t>(st.st_ino) != socket_file_ino) {
        own_socket_file = false;  // another server's file now: not ours to remove
        return 0;
    }
    if (unlink(socket_path.c_str()) < 0 && errno != ENOENT) {
        return -1;
    }
    own_socket_file = false;
    return 0;
}

void AndroidAshmem::local_socket_th_func(void* path) {
    server_running.store(false);
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        ZORVAN_LOG(Error, kTag, "LSC socket(): error info: %s\n", strerror(errno));
        server_thread_live.store(false);
        return;
    }
    {
        std::lock_guard<std::mutex> state(server_state);
        listen_fd = sock;
    }
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    sockaddr_un peer;
    std::memset(&peer, 0, sizeof(peer));
    socklen_t peer_len = platform::kUnixAddressLength;

    bool bound = false;
    const char* file = static_cast<const char*>(path);
    if (file == nullptr) {
        ZORVAN_LOG(Error, kTag, "LSC: invalid path string\n");
    } else if (!platform::make_unix_address(socket_path, addr)) {
        ZORVAN_LOG(Error, kTag, "LSS: the socket path of %zu bytes is too long. error info: %s\n",
                   std::strlen(file), strerror(errno));
    } else {
        ZORVAN_LOG(Info, kTag, "LSS: sun_path is %s\n", addr.sun_path);
        struct stat st;
        bool refused = false;
        if (lstat(file, &st) == 0) {
            if (S_ISSOCK(st.st_mode)) {
                ZORVAN_LOG(Warning, kTag,
                           "LSS: the socket file(%s) is exist, we will delete it and re-create "
                           "it.\n",
                           addr.sun_path);
                if (unlink(file) < 0 && errno != ENOENT) {
                    ZORVAN_LOG(Error, kTag, "LLS shm_unlink failed. error info %s\n",
                               strerror(errno));
                }
            } else {
                ZORVAN_LOG(Error, kTag,
                           "LSS: the file(%s) is not a socket, it is left in place and the server "
                           "is not started.\n",
                           addr.sun_path);
                refused = true;
            }
        }
        bound = !refused;
    }
    if (!bound) {
        {
            std::lock_guard<std::mutex> state(server_state);
            listen_fd = -1;
        }
        close(sock);
        server_thread_live.store(false);
        return;
    }

    if (bind(sock, reinterpret_cast<const sockaddr*>(&addr), platform::kUnixAddressLength) < 0) {
        ZORVAN_LOG(Error, kTag, "LSS bind(): error info: %s\n", strerror(errno));
    } else {
        struct stat st;
        if (file[0] != '\0' && lstat(file, &st) == 0 && S_ISSOCK(st.st_mode)) {
            std::lock_guard<std::mutex> state(server_state);
            own_socket_file = true;
            socket_file_dev = static_cast<std::uint64_t>(st.st_dev);
            socket_file_ino = static_cast<std::uint64_t>(st.st_ino);
        }
        if (listen(sock, kListenBacklog) < 0) {
            ZORVAN_LOG(Error, kTag, "LSS listen(): error info: %s\n", strerror(errno));
        } else {
            {
                std::lock_guard<std::mutex> state(server_state);
                if (!stop_requested) {
                    server_running.store(true);
                }
            }
            server_started.store(true);
            ZORVAN_LOG(Info, kTag, "mmkv LLS thread start ... ...\n");

            while (server_running.load()) {
                peer_len = platform::kUnixAddressLength;
                const int client =
                    accept4(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
                if (client < 0) {
                    const int err = errno;
                    if (stop_was_requested()) {
                        break;  // woken by stop_server(): not a failure
                    }
                    if (err == EINTR) {
                        continue;  // a signal, nothing to report
                    }
                    ZORVAN_LOG(Error, kTag, "LSS accept(): error info: %s\n", strerror(err));
                    if (is_per_connection_error(err)) {
                        continue;
                    }
                    if (is_resource_error(err)) {
                        pause_unless_stopped(kResourcePauseMs);
                        continue;
                    }
                    break;
                }
                if (platform::SendFd(client, shm_info.shm_fd) < 0) {
                    ZORVAN_LOG(Error, kTag,
                               "LSS SendFd failed. client_fd %d, ashmem_fd %d, error info %s\n",
                               client, shm_info.shm_fd, strerror(errno));
                }
                close(client);
            }
        }
    }

    // Clean-up.
    {
        std::lock_guard<std::mutex> state(server_state);
        listen_fd = -1;
    }
    close(sock);
    server_running.store(false);
    if (unlink_own_socket_file() < 0) {
        ZORVAN_LOG(Info, kTag, "LLS shm_unlink failed. error info %s\n", strerror(errno));
    }
    ZORVAN_LOG(Info, kTag, "mmkv LLS thread stop ... ...\n");
    server_thread_live.store(false);
}

int8_t AndroidAshmem::connect_server(const std::string& path, int& fd) {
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
    const platform::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        ZORVAN_LOG(Error, kTag, "LSC socket(): error info: %s\n", strerror(errno));
        return -1;
    }
    ZORVAN_LOG(Info, kTag, "LSC: sun_path is %s\n", addr.sun_path);
    if (connect_retrying(sock.get(), addr) < 0) {
        ZORVAN_LOG(Error, kTag, "LSC connect(): error info: %s\n", strerror(errno));
        return -1;
    }
    if (platform::ReceiveFd(sock.get(), &fd) < 0) {
        ZORVAN_LOG(Error, kTag, "LSC ReceiveFd failed. client_fd %d, recv-fd %d, error info %s\n",
                   sock.get(), fd, strerror(errno));
        return -1;
    }
    ZORVAN_LOG(Info, kTag, "LSC: get fd is %d\n", fd);
    return 0;
}

}  // namespace IPC
}  // namespace Zorvan
