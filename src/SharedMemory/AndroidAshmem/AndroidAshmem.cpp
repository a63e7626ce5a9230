#include "zorvan/ipc/AndroidAshmem.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/android_level.h"
#include "platform/ashmem_device.h"
#include "platform/fd_passing.h"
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

// Closes `fd` without disturbing errno.
void close_quietly(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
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
// object deleted; the constructor has logged why).
AndroidAshmem* AndroidAshmem::keep_if_valid(AndroidAshmem* shm) {
    if (shm != nullptr && !shm->shm_info.is_valid) {
        delete shm;
        return nullptr;
    }
    return shm;
}

AndroidAshmem::AndroidAshmem(const std::string& name, size_t size) {
    int fd = -1;
    if (android_api_level() > 25) {
        static void* const handle = load_libandroid_so();
        static const auto create =
            find_symbol<ASharedMemoryCreateFn>(handle, "ASharedMemory_create");
        if (create == nullptr) {
            ZORVAN_LOG(Error, kTag,
                       "fail to locate ASharedMemory_create() from loading libandroid.so\n");
            return;
        }
        fd = create(name.c_str(), size);
        if (fd < 0) {
            ZORVAN_LOG(Error, kTag, "fail to ASharedMemory_create %s with size %lu, errno:%s\n",
                       name.c_str(), size, strerror(errno));
            return;
        }
    } else {
        // Open, name and size, in as few calls as the device layer allows.
        unsigned long failed_request = 0;
        fd = platform::ashmem_create(name.c_str(), size, &failed_request);
        if (fd < 0) {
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

    shm_info.shm_ptr = platform::ashmem_mmap(size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (shm_info.shm_ptr == MAP_FAILED) {
        ZORVAN_LOG(Error, kTag, "mmap failed. error info %s\n", strerror(errno));
        close(fd);
        return;
    }
    try {
        shm_info.shm_name = name;
    } catch (...) {
        munmap(shm_info.shm_ptr, size);
        close(fd);
        shm_info.reset_to_default();
        throw;
    }
    shm_info.shm_fd = fd;
    shm_info.shm_size = size;
    shm_info.is_valid = true;
}

AndroidAshmem::AndroidAshmem(int fd) {
    int32_t size = 0;
    if (android_api_level() > 25) {
        static void* const handle = load_libandroid_so();
        static const auto get_size =
            find_symbol<ASharedMemoryGetSizeFn>(handle, "ASharedMemory_getSize");
        if (get_size != nullptr) {
            size = static_cast<int32_t>(get_size(fd));
            if (size == 0) {
                ZORVAN_LOG(Error, kTag, "fail to ASharedMemory_getSize:%d, %s\n", fd,
                           strerror(errno));
            }
        } else {
            ZORVAN_LOG(Error, kTag,
                       "fail to locate ASharedMemory_getSize() from loading libandroid.so\n");
        }
    } else {
        size = platform::ashmem_ioctl(fd, platform::kAshmemGetSize, 0);
        if (size < 0) {
            ZORVAN_LOG(Error, kTag, "fail to get ashmem size:%d, %s\n", fd, strerror(errno));
        }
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

    const size_t length = static_cast<size_t>(static_cast<int64_t>(size));
    shm_info.shm_ptr = platform::ashmem_mmap(length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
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
    close(shm_info.shm_fd);
}

AndroidAshmem* AndroidAshmem::create_ashmem(const std::string& name, size_t size) {
    return keep_if_valid(new (std::nothrow) AndroidAshmem(name, size));
}

AndroidAshmem* AndroidAshmem::attach_ashmem(int fd) {
    return keep_if_valid(new (std::nothrow) AndroidAshmem(fd));
}

AndroidAshmem* AndroidAshmem::attach_ashmem(const std::string& path) {
    int fd = -1;
    if (connect_server(path, fd) < 0) {
        return nullptr;
    }
    // From here the received descriptor is ours until an object owns it.
    AndroidAshmem* shm = nullptr;
    try {
        shm = new (std::nothrow) AndroidAshmem(fd);
    } catch (...) {
        close(fd);
        throw;
    }
    shm = keep_if_valid(shm);
    if (shm == nullptr) {
        close(fd);
    }
    return shm;
}

int AndroidAshmem::get_bytes(char** buf, size_t len, size_t offset, bool copy) const {
    if (offset >= shm_info.shm_size) {
        ZORVAN_LOG(Error, kTag, "the input offset is invalid. shm-size(%lu) <= offset(%lu) \n",
                   shm_info.shm_size, offset);
        return -1;
    }
    if (len > shm_info.shm_size - offset) {
        ZORVAN_LOG(Error, kTag, "the input len is invalid. (shm-size - offset) %lu < (len) %lu\n",
                   shm_info.shm_size - offset, len);
        return -1;
    }
    if (buf == nullptr) {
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
    if (src == nullptr) {
        ZORVAN_LOG(Error, kTag, "the input buffer is invalid. \n");
        return -1;
    }
    if (offset >= shm_info.shm_size) {
        ZORVAN_LOG(Error, kTag, "the input offset is invalid. shm-size(%lu) <= offset(%lu) \n",
                   shm_info.shm_size, offset);
        return -1;
    }
    if (len > shm_info.shm_size - offset) {
        ZORVAN_LOG(Error, kTag, "the input len is invalid. (shm-size - offset) %lu < (len) %lu\n",
                   shm_info.shm_size - offset, len);
        return -1;
    }
    std::memcpy(static_cast<char*>(shm_info.shm_ptr) + offset, src, len);
    return 0;
}

int AndroidAshmem::start_server(const std::string& path) {
    std::lock_guard<std::mutex> lifecycle(server_lifecycle);
    if (server_thread_live.load()) {
        return 0;
    }
    sockaddr_un addr;
    if (!platform::make_unix_address(path.c_str(), addr)) {
        ZORVAN_LOG(Error, kTag, "LSS: the socket path of %zu bytes is too long. error info: %s\n",
                   std::strlen(path.c_str()), strerror(errno));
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
    } else if (!platform::make_unix_address(file, addr)) {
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
    if (!platform::make_unix_address(path.c_str(), addr)) {
        const int err = errno;
        ZORVAN_LOG(Error, kTag, "LSC connect(): error info: %s\n", strerror(err));
        errno = err;
        return -1;
    }
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        const int err = errno;
        ZORVAN_LOG(Error, kTag, "LSC socket(): error info: %s\n", strerror(err));
        errno = err;
        return -1;
    }
    ZORVAN_LOG(Info, kTag, "LSC: sun_path is %s\n", addr.sun_path);
    if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), platform::kUnixAddressLength) < 0) {
        const int err = errno;
        ZORVAN_LOG(Error, kTag, "LSC connect(): error info: %s\n", strerror(err));
        close(sock);
        errno = err;
        return -1;
    }
    if (platform::ReceiveFd(sock, &fd) < 0) {
        const int err = errno;
        ZORVAN_LOG(Error, kTag, "LSC ReceiveFd failed. client_fd %d, recv-fd %d, error info %s\n",
                   sock, fd, strerror(err));
        close(sock);
        errno = err;
        return -1;
    }
    ZORVAN_LOG(Info, kTag, "LSC: get fd is %d\n", fd);
    close_quietly(sock);
    return 0;
}

}  // namespace IPC
}  // namespace Zorvan
