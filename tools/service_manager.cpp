/*
 * Implements the two environment-variable protocols of a service manager, plus the --ready-fd
 * hand-off to a script. passed_listening_socket reads and clears LISTEN_PID and LISTEN_FDS,
 * notify_service_manager sends one state datagram to $NOTIFY_SOCKET, and write_ready_line writes a
 * line to a descriptor and closes it. No state is kept between calls.
 */
#include "service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "os/retry.h"
#include "os/unique_fd.h"

namespace zorvan_shm {
namespace {

// A decimal number that fills the whole of `text`, or -1.
long whole_number(const char* text) {
    if (text == nullptr || *text == '\0') {
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // Anything the parse leaves over fails it: "12x" stops short of the end, an out-of-range value
    // sets ERANGE, and a negative number is refused, so each gives -1.
    return errno == 0 && *end == '\0' && value >= 0 ? value : -1;
}

}  // namespace

int passed_listening_socket() {
    const long pid = whole_number(std::getenv("LISTEN_PID"));
    const long count = whole_number(std::getenv("LISTEN_FDS"));
    // The variables are removed before any check, so even variables meant for another PID are
    // cleared.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    // A LISTEN_PID that does not match means the variables were inherited and were meant for
    // another process. Only the first passed descriptor is used, even when LISTEN_FDS is above 1.
    if (pid != static_cast<long>(getpid()) || count < 1) {
        return -1;
    }
    // Passed without close-on-exec: no program this one starts may inherit it.
    const int flags = fcntl(kFirstPassedFd, F_GETFD);
    if (flags < 0 || fcntl(kFirstPassedFd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        return -1;
    }
    return kFirstPassedFd;
}

void notify_service_manager(const std::string& state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    // Only a path (starting with '/') or an abstract name (starting with '@') with at least one
    // more character is used.
    if (name == nullptr || (name[0] != '/' && name[0] != '@') || name[1] == '\0') {
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t length = std::strlen(name);
    if (length >= sizeof(addr.sun_path)) {
        return;
    }
    std::memcpy(addr.sun_path, name, length);
    if (name[0] == '@') {
        addr.sun_path[0] = '\0';  // an abstract address
    }
    // A path's length counts its terminating zero, while an abstract name's length is exact:
    // "/run/n" gives the offset plus 7, "@x" gives the offset plus 2.
    const socklen_t addr_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/'));
    const Zorvan::platform::UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        return;
    }
    (void)Zorvan::platform::retry_on_eintr([&] {
        return sendto(sock.get(), state.data(), state.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&addr), addr_length);
    });
}

bool write_ready_line(int fd, const std::string& line) {
    // The descriptor is owned from here, so it is closed on every return, failure included.
    Zorvan::platform::UniqueFd owned(fd);
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = Zorvan::platform::retry_on_eintr(
            [&] { return write(owned.get(), line.data() + done, line.size() - done); });
        // A zero-byte write counts as failure, so the loop cannot spin without progress.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zorvan_shm
