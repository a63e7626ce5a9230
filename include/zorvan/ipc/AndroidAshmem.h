// A shared memory region on the ashmem driver (or, where the kernel has none, on the
// library's memfd-backed layer with the same interface), and the sharing of its
// descriptor over a Unix-domain socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "zorvan/export.h"
#include "zorvan/ipc/SharedMemory.h"

namespace Zorvan {
namespace IPC {

class ZORVAN_EXPORT AndroidAshmem : public SharedMemory {
  public:
    // Creates a region called `name` of `size` bytes and maps it read-write, shared. On
    // failure one line is logged and get_shm_info().is_valid stays false.
    AndroidAshmem(const std::string& name, size_t size);

    // Maps the region behind `fd`. On success the object owns `fd` and closes it when
    // deleted; on failure `fd` stays the caller's and is_valid stays false.
    explicit AndroidAshmem(int fd);

    // Stops a running server (waiting for its thread), removes the socket file this
    // object's server created, unmaps the region and closes its descriptor. Pointers
    // obtained from get_shm_ptr() or direct get_bytes() are invalid afterwards.
    ~AndroidAshmem() override;

    // Factories: a valid object owned by the caller, or nullptr (the reason is logged).
    static AndroidAshmem* create_ashmem(const std::string& name, size_t size);
    static AndroidAshmem* attach_ashmem(int fd);
    // Attaches to the region served at `path` by start_server().
    static AndroidAshmem* attach_ashmem(const std::string& path);

    int get_bytes(char** buf, size_t len, size_t offset, bool copy) const override;
    int set_bytes(const char* src, size_t len, size_t offset) override;

    // Read-only objects: attach_ashmem() (by descriptor or by path) maps a region read-only
    // when the region no longer lets new mappings write (see set_prot) or the descriptor was
    // opened for reading only (O_RDONLY). It tries a read-write mapping first and maps
    // PROT_READ only when that is refused with EPERM or EACCES. is_writable() is then false,
    // set_bytes() fails with EACCES and one Error line, and the address that get_bytes() hands
    // out in direct mode lies in a read-only mapping: writing through it faults (SIGSEGV).

    // Lowers the region's protection to `prot`, a combination of PROT_READ, PROT_WRITE and
    // PROT_EXEC, for every mapping made from now on, in every process that holds the region.
    // Mappings that exist keep their rights: this object's own mapping stays as it is, so a
    // creator that gives up PROT_WRITE keeps writing through it and others see its writes.
    // Returns 0, or -1 with errno and one Error line:
    //   EINVAL  a bit other than the three, or a right the region no longer has (rights can
    //           only be given up);
    //   EPERM   PROT_READ left out on a memfd region (below), or, on the memfd layer,
    //           PROT_WRITE left out through a descriptor open for reading only (the kernel
    //           seals a memfd only through a descriptor open for writing);
    //   ENOSYS  at a platform API level above 25, libandroid.so has no ASharedMemory_setProt;
    //   EBADF   the object is not valid;
    //   EOPNOTSUPP  PROT_EXEC left out where a memfd cannot record it (before Linux 6.6, or
    //           without CONFIG_TMPFS_XATTR);
    //   or what the driver, the kernel or the platform function reported.
    // Where it goes: the driver's ASHMEM_SET_PROT_MASK on /dev/ashmem, which enforces every
    // right; ASharedMemory_setProt above level 25, which decides for itself. On the memfd
    // layer the kernel enforces the loss of PROT_WRITE (F_SEAL_FUTURE_WRITE, Linux 5.1):
    // every holder's new writable shared mapping, mprotect() to writing and write(2) then
    // fail, also through a descriptor reopened from /proc, and the region's size is already
    // fixed by this object's mapping. The loss of PROT_EXEC is kept with the region and refused by
    // the library's mappings in every process; a program that maps the descriptor itself can still
    // map it executable (which gives it no right over the region that reading does not).
    // The loss of PROT_READ is refused (EPERM): no kernel keeps a memfd's holder from reading.
    int set_prot(int prot);

    // Serves the region's descriptor at `path` from a background thread: every client that
    // connects receives one descriptor. Returns 0 when the thread was started, or when a
    // server of this object is already starting or serving (then nothing changes); -1 when
    // the path is 108 bytes or longer, or the thread cannot be made. Failures on the thread
    // are logged. An empty path serves at an abstract address and makes no file.
    //
    // Whoever can connect to the path receives a read-write descriptor of the region: the
    // socket file's permissions and its directory decide who can attach.
    //
    // The server thread exists only in the process that started it: a child made by fork()
    // while it runs must not stop the server or delete the object (exec or _exit instead).
    int start_server(const std::string& path);

    // Stops the server and returns once its thread has ended and removed its socket file.
    // No client that connects afterwards receives the descriptor. Safe to call when no
    // server runs.
    void stop_server();

    // The server thread's body; start_server() runs it. `path` points at the path's
    // characters.
    void local_socket_th_func(void* path);

    // Connects to `path`, receives one descriptor into `fd` (close-on-exec, owned by the
    // caller from then on) and closes the connection. 0 on success; -1 on failure, with
    // `fd` unchanged and errno telling why.
    static int8_t connect_server(const std::string& path, int& fd);

  private:
    ZORVAN_HIDDEN static AndroidAshmem* keep_if_valid(AndroidAshmem* shm);
    // Removes the socket file if this object's bind() made it and it is still that file.
    // 0 when done or nothing to do; -1 with errno when unlink() failed.
    ZORVAN_HIDDEN int unlink_own_socket_file();
    ZORVAN_HIDDEN bool stop_was_requested();
    // Waits up to `ms` milliseconds, or less if a stop is requested meanwhile.
    ZORVAN_HIDDEN void pause_unless_stopped(int ms);

    std::string socket_path;
    std::atomic<bool> server_running{false};
    std::atomic<bool> server_started{false};

    // Serialises start_server() and stop_server(): one live server thread per object.
    std::mutex server_lifecycle;
    std::thread server_thread;
    std::atomic<bool> server_thread_live{false};
    // Guards the listening socket and the stop request between the caller and the thread.
    std::mutex server_state;
    std::condition_variable server_wakeup;
    int listen_fd = -1;
    bool stop_requested = false;
    // Identity of the socket file this object's bind() created, if it is still to remove.
    bool own_socket_file = false;
    std::uint64_t socket_file_dev = 0;
    std::uint64_t socket_file_ino = 0;
};

}  // namespace IPC
}  // namespace Zorvan
