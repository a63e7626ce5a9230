// Descriptor-level helpers of zorvan-shm: whole reads and writes, and its own lines on stderr.
#pragma once

#include <cstddef>
#include <string>

namespace zorvan_shm {

// Writes all `len` bytes to `fd`, retrying short writes and EINTR. False with errno on error.
bool write_all(int fd, const void* data, size_t len);

// Writes a command's result on stdout; false (with a message on stderr) when it could not.
bool write_result(const std::string& text);

// Reads from `fd` until end of file or until more than `limit` bytes have arrived, appending
// to `out`. Returns false with errno on a read error. `out` ends up with at most limit + 1
// new bytes, so a caller tells "fits" from "too long" without reading everything.
bool read_up_to(int fd, size_t limit, std::string& out);

// Reads `len` bytes from `fd` into `dst` from its current position. False with errno on a
// read error; false with errno 0 when the file ended early.
bool read_exactly(int fd, char* dst, size_t len);

// Prints "zorvan-shm: MESSAGE" as one line on stderr: the reason the command fails, so that
// the time limit's watchdog stays silent from now on (see claim_last_word()).
void print_error(const std::string& message);

// Marks that stderr's cursor is in the middle of a line (a progress line being redrawn), or
// no longer. A line printed meanwhile begins on a fresh line.
void set_stderr_line_open(bool open);
// "\n" when stderr's cursor is in the middle of a line (and from then on it is not), else "".
const char* stderr_line_start();

}  // namespace zorvan_shm
