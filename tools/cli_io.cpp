#include "cli_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/retry.h"

namespace zorvan_shm {

using Zorvan::platform::retry_on_eintr;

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
        const ssize_t n = retry_on_eintr([&] { return ::write(fd, p, len); });
        if (n < 0) {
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
        const ssize_t n = retry_on_eintr([&] { return read(fd, buf, want); });
        if (n < 0) {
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
        const ssize_t n = retry_on_eintr([&] { return read(fd, dst, len); });
        if (n < 0) {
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

void print_error(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "zorvan-shm: %s\n", message.c_str());
}

}  // namespace zorvan_shm
