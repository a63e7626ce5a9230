// The rows of `zorvan-shm ls`: servers with the region each serves, regions held or mapped
// without a server, and socket files that nothing listens behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proc_scan.h"
#include "sock_diag.h"

namespace zorvan_shm {

// A live subscriber of a channel: a process other than the publisher that uses one of the
// channel's control blocks.
struct LsSubscriber {
    pid_t pid = 0;  // the lowest, when several processes share the control block
    // Messages published that it has not read yet, as its control block and the ring read a
    // moment apart; nullopt when the control block could not be read.
    std::optional<std::uint64_t> lag;
};

struct LsRow {
    // kChannel: a channel's ring, served (socket and pid set) or not.
    enum class Kind { kServer, kRegion, kStale, kChannel };
    Kind kind = Kind::kRegion;
    std::optional<std::string> socket;
    std::optional<pid_t> pid;
    std::optional<std::string> command;  // the name (/proc/PID/comm) of the process `pid`
    std::optional<uid_t> uid;
    std::optional<std::string> name;
    std::optional<std::uint64_t> size;
    std::optional<bool> writable;
    std::optional<int> seals;
    std::vector<pid_t> holders;  // ascending
    std::vector<pid_t> mappers;  // ascending
    // Channels only: the live subscribers, by pid.
    std::optional<std::vector<LsSubscriber>> subscribers;
};

// One row per listening server of the library (a process that holds a region and listens
// on a socket it bound by a bare file name) and one per region that no listed server
// serves. Servers first, by socket path, then regions by name. A channel's ring is of kind
// kChannel, in place of a server or a region, with its subscribers; its control blocks are
// not listed as regions.
std::vector<LsRow> server_and_region_rows(const ProcScan& scan,
                                          const std::vector<UnixSocketInfo>& sockets);

// Appends a row for each socket file directly in `dir` that no live socket is bound to (no
// listener, no datagram socket), by file name. False with errno when `dir` cannot be read.
bool stale_socket_rows(const std::string& dir, const std::vector<UnixSocketInfo>& sockets,
                       std::vector<LsRow>& out);

}  // namespace zorvan_shm
