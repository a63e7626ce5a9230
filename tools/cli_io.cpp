#include "cli_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace zorvan_shm {
namespace {

constexpr auto kProbeRetry = std::chrono::milliseconds(10);

// Receives one message on `sock` and returns the first descriptor it carries (others are
// closed), or -1.
int receive_descriptor(int sock) {
    char payload = 0;
    iovec iov{&payload, 1};
    union {
        char bytes[CMSG_SPACE(sizeof(int) * 4)];
        cmsghdr align;
    } control;
    std::memset(&control, 0, sizeof(control));
    msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof(control.bytes);
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) <= 0) {
        return -1;
    }
    int first = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (first < 0) {
                first = fd;
            } else {
                close(fd);
            }
        }
    }
    return first;
}

bool same_file(int a, int b) {
    struct stat sa;
    struct stat sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// One client round at `path`: true when the server handed out a descriptor of `region_fd`.
bool probe_once(const std::string& path, int region_fd) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    // Another program answering at the path must not hold the probe forever.
    const timeval timeout{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    bool served = false;
    if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        const int fd = receive_descriptor(sock);
        if (fd >= 0) {
            served = same_file(fd, region_fd);
            close(fd);
        }
    }
    close(sock);
    return served;
}

}  // namespace

DataOutput::DataOutput() {
    std::fflush(stdout);
    fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) {
        print_error(std::string("stdout is not usable: ") + std::strerror(errno));
        return;
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
            print_error("cannot move the log away from stdout");
            close(fd_);
            fd_ = -1;
        }
        if (null >= 0) {
            close(null);
        }
    }
}

DataOutput::~DataOutput() {
    std::fflush(stdout);
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool DataOutput::write(const void* data, size_t len) {
    if (fd_ < 0) {
        return false;
    }
    if (!write_all(fd_, data, len)) {
        print_error(std::string("cannot write to stdout: ") + std::strerror(errno));
        return false;
    }
    return true;
}

bool write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool read_up_to(int fd, size_t limit, std::string& out) {
    const size_t start = out.size();
    char buf[65536];
    while (out.size() - start <= limit) {
        const size_t want = std::min(sizeof(buf), limit + 1 - (out.size() - start));
        const ssize_t n = read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool read_exactly(int fd, char* dst, size_t len) {
    while (len > 0) {
        const ssize_t n = read(fd, dst, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = 0;
            return false;
        }
        dst += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool wait_until_served(const std::string& path, int region_fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!probe_once(path, region_fd)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kProbeRetry);
    }
    return true;
}

void print_error(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "zorvan-shm: %s\n", message.c_str());
}

}  // namespace zorvan_shm
