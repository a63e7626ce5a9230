// The kernel's table of Unix-domain sockets, read through NETLINK_SOCK_DIAG: which sockets
// listen, the name each bound and the inode of the file it made. Nothing is connected to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorvan_shm {

struct UnixSocketInfo {
    std::uint32_t ino = 0;   // the socket's own inode: "socket:[ino]" in /proc/PID/fd
    std::uint8_t type = 0;   // SOCK_STREAM, SOCK_DGRAM or SOCK_SEQPACKET
    std::uint8_t state = 0;  // TCP_LISTEN for a listener
    // The name as the socket bound it (a bare file name when bound from inside its
    // directory), up to its first zero byte; empty for an abstract or unbound socket.
    std::string name;
    bool abstract = false;
    // The socket file bind() made, as the kernel keeps it: its inode (only the low 32 bits)
    // and the device of its file system. has_file is false for sockets without a file.
    bool has_file = false;
    std::uint32_t file_ino = 0;
    std::uint32_t file_dev_major = 0;
    std::uint32_t file_dev_minor = 0;

    // Something answers (or accepts datagrams) at the socket's file.
    bool alive() const;
};

// Every Unix-domain socket of the caller's network namespace, in every state. False with
// errno when the kernel's table could not be read (no sock_diag for AF_UNIX, for example).
bool list_unix_sockets(std::vector<UnixSocketInfo>& out);

}  // namespace zorvan_shm
