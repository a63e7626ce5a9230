// Helpers of the descriptor-sharing tests: running the peer program, waiting for a listening
// socket, counting threads and reading the library's log lines.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace zorvan_sharing {

// How a peer process ended (`finished` false: it hung and was killed; `exit_code` -1: a signal
// ended it) and what it printed on stdout and stderr.
using PeerRun = zorvan_test::ProgramRun;

// The peer program's exit codes (see sharing_peer.cpp).
enum PeerExit {
    kPeerOk = 0,
    kPeerUsage = 1,
    kPeerAttachFailed = 2,
    kPeerBytesDiffer = 3,
    kPeerWriteFailed = 4,
    kPeerSameDescriptor = 5,
    kPeerDescriptorClosed = 6,
    kPeerConnectFailed = 7,
    kPeerWriteAllowed = 8,  // a read-only region could be written some way
    kPeerTimedOut = 9,      // what it waited for did not come
};

// The peer program started with `args`, its output collected by wait(); a peer still running
// after a generous limit is killed, so a hang fails the test instead of stalling the run.
class Peer : public zorvan_test::Program {
  public:
    explicit Peer(const std::vector<std::string>& args);
};

// Starts the peer with `args` and waits for it.
PeerRun run_peer(const std::vector<std::string>& args);

// How many sockets of this network namespace listen at `path` (the empty path: the abstract
// address of all zero bytes), as /proc/net/unix tells. A socket bound by its name inside a
// held directory counts when this process holds it.
int listening_count(const std::string& path);

// Waits until `count` sockets listen at `path`; false after a generous limit.
bool wait_listening(const std::string& path, int count = 1);

// Waits until nothing exists at `path`; false after a generous limit.
bool wait_gone(const std::string& path);

// One library log line, split into its parts.
struct LogLine {
    std::string tag;
    char level = '?';
    std::string func;
    std::string message;  // with its "\n"
};

// The lines of `text` that are in the library's log format; other lines are skipped.
std::vector<LogLine> parse_log(const std::string& text);

// The lines written by function `func`.
std::vector<LogLine> from(const std::vector<LogLine>& lines, const std::string& func);

// Index of the first line with this level, function and exact message, or -1.
int find_line(const std::vector<LogLine>& lines, char level, const std::string& func,
              const std::string& message);

// Number of lines with this level, function and exact message.
int count_lines(const std::vector<LogLine>& lines, char level, const std::string& func,
                const std::string& message);

// The messages of the lines with this level and function, in order.
std::vector<std::string> messages(const std::vector<LogLine>& lines, char level,
                                  const std::string& func);

// Each line as "[TAG L] func: message", for comparing whole sequences with readable failures.
std::vector<std::string> summarize(const std::vector<LogLine>& lines);

// A path of exactly `length` characters inside the directory `dir`.
std::string path_of_length(const std::string& dir, size_t length);

// True when something (of any kind) exists at `path`, without following a last symlink.
bool exists(const std::string& path);

// The names inside directory `dir`, sorted.
std::vector<std::string> dir_entries(const std::string& dir);

// True when descriptors `a` and `b` refer to the same file.
bool same_file(int a, int b);


// Leaves a socket file at `path` with nothing bound to it any more. False on failure.
bool make_stale_socket_file(const std::string& path);

// Has the library start its background closer in this process (once a process has one, its
// thread and the two ends of its pipe stay for the life of the process), so that tests that
// count threads and descriptors can take their "before" with it already there: an attach at a
// path of `dir` is answered with a descriptor of /dev/null, a device, which the library closes
// in the background. True once the closer's pipe is seen open.
bool warm_background_closer(const std::string& dir);

// A loopback TCP connection whose client end lingers on close for `linger_s` seconds, with a
// send queue the receiving end never reads: the last close of `client` waits until the linger
// time runs out or `receiver` has been drained. Its descriptors are closed with it.
struct LingeringTcp {
    int listener = -1;
    int client = -1;
    int receiver = -1;
    explicit LingeringTcp(int linger_s);
    ~LingeringTcp();
    LingeringTcp(const LingeringTcp&) = delete;
    LingeringTcp& operator=(const LingeringTcp&) = delete;
    bool ok() const { return client >= 0 && receiver >= 0; }
    // Closes this process's copy of the client end (once passed on, so that the copy in flight
    // is the last).
    void drop_client();
    // Turns the linger off: for a client end that could not be passed on, whose close here
    // would otherwise wait it out.
    void disarm();
    // Reads the receiving end until the client end has closed; false after a generous limit.
    bool drain_until_closed();
};

// The number of pipe ends this process holds open.
size_t open_pipe_count();

}  // namespace zorvan_sharing
