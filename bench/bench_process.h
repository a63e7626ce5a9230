// Two processes on two CPUs for the channel benchmarks: this process pinned to one CPU, a
// forked peer pinned to the other, and a socket pair between them for the few bytes that
// set a run up and say how it ended.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <string>

namespace zorvan_bench {

// The two CPUs the benchmarks run on: this process on kMainCpu, its peer on kPeerCpu.
constexpr int kMainCpu = 0;
constexpr int kPeerCpu = 1;

// Pins the calling thread to `cpu` for as long as the object lives, then gives it back the
// CPUs it had. pinned() is false when the machine has no such CPU or the call was refused:
// the run then goes on unpinned.
class Pinned {
  public:
    explicit Pinned(int cpu);
    ~Pinned();
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    bool pinned() const { return pinned_; }

  private:
    cpu_set_t saved_;
    bool saved_ok_ = false;
    bool pinned_ = false;
};

// Pins the calling thread to `cpu` for good (in a peer that ends with its run). False when
// refused.
bool pin_to_cpu(int cpu);

// A peer process forked for one run. It runs `body(control)` pinned to kPeerCpu, where
// `control` is its end of the socket pair, and exits with what `body` returns, never
// returning into the caller's code (no destructors, no atexit handlers of the parent's).
class Peer {
  public:
    Peer() = default;
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    template <typename Body>
    bool start(Body body) {
        if (!fork_peer()) {
            return false;
        }
        if (pid_ == 0) {
            run_and_exit(body(control_));
        }
        return true;
    }
    // This process's end of the socket pair.
    int control() const { return control_; }
    // Waits for the peer to end; kills it first when `failed`. True when it exited with 0
    // and `failed` is false.
    bool finish(bool failed);

  private:
    bool fork_peer();
    [[noreturn]] static void run_and_exit(int status);

    pid_t pid_ = -1;
    int control_ = -1;
};

// One byte over the control socket. send_byte: false when it could not be sent.
// expect_byte: false when another byte, end of file or nothing within `timeout_ms` came.
bool send_byte(int fd, char byte);
bool expect_byte(int fd, char byte, int timeout_ms);

}  // namespace zorvan_bench
