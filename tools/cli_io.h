// Descriptor-level helpers of zorvan-shm: the data channel on stdout and whole reads and
// writes.
#pragma once

#include <cstddef>
#include <string>

namespace zorvan_shm {

// Keeps data apart from the library's log lines, which the library prints on descriptor 1.
// On construction the current descriptor 1 is duplicated (close-on-exec) as the data channel
// and descriptor 1 is pointed at stderr (or /dev/null if stderr is closed), so every later log
// line lands there. Data written with write() goes to the original stdout.
class DataOutput {
  public:
    DataOutput();
    ~DataOutput();
    DataOutput(const DataOutput&) = delete;
    DataOutput& operator=(const DataOutput&) = delete;

    // False when the original stdout could not be kept; the reason was printed on stderr.
    bool ok() const { return fd_ >= 0; }
    // Writes all of `data`; false (with a message on stderr) when it could not.
    bool write(const void* data, size_t len);
    bool write(const std::string& text) { return write(text.data(), text.size()); }

  private:
    int fd_ = -1;
};

// Writes all `len` bytes to `fd`, retrying short writes and EINTR. False with errno on error.
bool write_all(int fd, const void* data, size_t len);

// Reads from `fd` until end of file or until more than `limit` bytes have arrived, appending
// to `out`. Returns false with errno on a read error. `out` ends up with at most limit + 1
// new bytes, so a caller tells "fits" from "too long" without reading everything.
bool read_up_to(int fd, size_t limit, std::string& out);

// Reads `len` bytes from `fd` into `dst` from its current position. False with errno on a
// read error; false with errno 0 when the file ended early.
bool read_exactly(int fd, char* dst, size_t len);

// Prints "zorvan-shm: MESSAGE" as one line on stderr.
void print_error(const std::string& message);

}  // namespace zorvan_shm
