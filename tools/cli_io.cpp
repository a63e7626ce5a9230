/*
 * Moves bytes between descriptors and onto stderr for the tool. write_all and the two readers loop
 * over partial transfers, retrying EINTR. write_result and print_error build on write_all, and
 * print_error reads the shared stderr_line_open flag that set_stderr_line_open raises while a
 * progress line is drawn.
 */
#include "cli_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command_timer.h"
#include "os/retry.h"

namespace zorvan_shm {

using Zorvan::platform::retry_on_eintr;

namespace {

std::atomic<bool> stderr_line_open{false};

}  // namespace

bool write_result(const std::string& text) {
    if (!write_all(STDOUT_FILENO, text.data(), text.size())) {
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
        // Never asks for more than limit + 1 bytes in total: with limit 10 and 8 already read,
        // want is 3, and the loop ends at 11.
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
    claim_last_word();
    const std::string line = stderr_line_start() + std::string("zorvan-shm: ") + message + "\n";
    // Flushes buffered stdout first, so text printed before the error appears before it when both
    // go to one terminal.
    std::fflush(stdout);
    (void)write_all(STDERR_FILENO, line.data(), line.size());
}

void set_stderr_line_open(bool open) {
    stderr_line_open.store(open);
}

const char* stderr_line_start() {
    // exchange clears the flag as it reads it, so only the first line after a progress line gets
    // the extra newline.
    return stderr_line_open.exchange(false) ? "\n" : "";
}

}  // namespace zorvan_shm
