// What /proc shows of the processes the caller can see: the regions each holds by
// descriptor or maps, the sockets it holds and the files its descriptors name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace zorvan_shm {

// One file, told apart from every other by its device and inode.
struct FileKey {
    std::uint32_t dev_major = 0;
    std::uint32_t dev_minor = 0;
    std::uint64_t ino = 0;

    bool operator<(const FileKey& o) const {
        return std::tie(dev_major, dev_minor, ino) < std::tie(o.dev_major, o.dev_minor, o.ino);
    }
    bool operator==(const FileKey& o) const {
        return dev_major == o.dev_major && dev_minor == o.dev_minor && ino == o.ino;
    }
};

// What the header of a channel's ring said when it was read.
struct ChannelFacts {
    std::uint64_t published = 0;  // messages committed so far (write_seq)
};

// A region of the library's memfd layer (a memfd named "dev/ashmem" or "dev/ashmem/<name>").
// What could not be read (by a caller without the rights to open it) stays nullopt.
struct RegionFacts {
    std::string name;  // as the library reports it: "dev/ashmem" for a region without a name
    std::optional<std::uint64_t> size;
    std::optional<uid_t> owner;  // the user whose process made it
    std::optional<int> seals;    // F_GET_SEALS
    // Set when the region starts with a channel's header that holds together: a channel's ring.
    std::optional<ChannelFacts> channel;
    // For a region named like a subscriber's control block (NAME.subscriber) and large enough
    // for one: the cursor it held, the number of the next message that subscriber reads.
    std::optional<std::uint64_t> cursor;
};

// The name a channel's subscriber control blocks have, for a channel named `channel_name` (as
// the library reports it).
std::string control_block_name(const std::string& channel_name);

// One descriptor of a process, by number, and what /proc/PID/fd/N reads.
struct FdLink {
    int fd = -1;
    std::string target;
};

struct ProcessView {
    pid_t pid = 0;
    uid_t uid = 0;                       // effective user id
    std::optional<std::string> command;  // /proc/PID/comm without its newline; nullopt: not read
    std::vector<FileKey> held;           // regions held by descriptor, each once
    std::vector<FileKey> mapped;         // regions mapped, each once
    std::vector<FileKey> mapped_writable;  // regions mapped with write permission, each once
    std::vector<std::uint64_t> sockets;  // inodes of the sockets it holds
    std::vector<FdLink> files;           // descriptors naming a file by path (directories too)
};

// A process in scope whose descriptors or mappings could not be read, and why (EACCES, EPERM).
struct UnreadableProcess {
    pid_t pid = 0;
    int error = 0;
};

struct ProcScan {
    std::vector<ProcessView> processes;      // those that hold or map a region, or hold a socket
    std::map<FileKey, RegionFacts> regions;  // every region seen
    std::vector<UnreadableProcess> unreadable;  // in the order /proc lists them
};

// Scans /proc. With `all_users` every process is in scope; without, only those running as
// the caller's effective user id. Processes that end during the scan are left out quietly.
ProcScan scan_processes(bool all_users);

// The region name in a /proc link or a maps line ("/memfd:dev/ashmem/<name> (deleted)"), as
// the library reports it; nullopt when the text names no region of the library.
std::optional<std::string> region_name_from_link(const std::string& target);

}  // namespace zorvan_shm
