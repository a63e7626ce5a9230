// What the benchmarks share: the hand-written descriptor server and client that the library
// is measured against, and the counts of the process's descriptors and mappings.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace zorvan_bench {

// Byte written at the start and the end of every served region; an attach checks both to
// prove its mapping works.
constexpr unsigned char kMagic = 0x5a;

// Fills the first and the last byte of `size` bytes at `p` with kMagic.
void mark_region(void* p, size_t size);

// True when the `size` bytes at `p` start and end with kMagic.
bool region_marked(const void* p, size_t size);

// Number of open descriptors of the process, and number of lines of /proc/self/maps.
int count_open_fds();
int count_mappings();

// Sets the library's log threshold to Warning: the benchmarks measure the calls, not the
// Info lines a client prints for every attach.
void quiet_library_log();

// A fresh directory under the system's temporary directory, removed (with its files) on
// destruction.
class BenchDir {
  public:
    BenchDir();
    ~BenchDir();
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    std::string file(const char* name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The minimal server written by hand: one thread that accepts and sends one SCM_RIGHTS
// message carrying `fd` per client, then closes the client.
class HandServer {
  public:
    HandServer() = default;
    ~HandServer() { stop(); }
    HandServer(const HandServer&) = delete;
    HandServer& operator=(const HandServer&) = delete;

    // Binds and listens at `path` (backlog `backlog`), then serves from a thread. False with
    // errno when the socket cannot be set up.
    bool start(const std::string& path, int fd, int backlog);
    void stop();

  private:
    void serve();

    std::string path_;
    int fd_ = -1;
    int listen_fd_ = -1;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// The minimal client written by hand: connects to `path` and returns the one descriptor it
// receives (close-on-exec), or -1.
int hand_receive_fd(const std::string& path);

// The whole hand-written attach: receive the descriptor, fstat it, map it, check the mapping
// with region_marked(), unmap and close. True when the mapping worked.
bool hand_attach(const std::string& path);

// The same attach with the library's safety calls written by hand: the connection is shut for
// reading and its queue checked before it is closed, and the seals are read before the fstat.
bool hand_attach_checked(const std::string& path);

// Waits until a server answers at `path` (each probe receives and closes one descriptor).
// False after `timeout_ms`.
bool wait_until_serving(const std::string& path, int timeout_ms);

}  // namespace zorvan_bench
