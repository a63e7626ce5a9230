/*
 * Moves bytes between a shared memory region and a descriptor in steps of kChunkBytes.
 * copy_region_to gets the requested span once and writes it out, while copy_into_region reads
 * input and stores each chunk with set_bytes at a growing offset. Each failure is reported with
 * one error line. A Progress line is drawn on a terminal stderr and finished before any error, so
 * the error starts a fresh line. Input longer than the room after the offset is refused before
 * writing when its size is known, and otherwise once it outgrows the room.
 */
#include "stream_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "cli_io.h"
#include "cli_log.h"
#include "os/retry.h"

namespace zorvan_shm {
namespace {

using Zorvan::platform::retry_on_eintr;

// 1 << 20 is 1048576 bytes.
constexpr std::uint64_t kMiB = 1 << 20;
// The progress line is redrawn each time this much more has been copied.
constexpr std::uint64_t kProgressStep = 16 * kMiB;

// One line on stderr, redrawn in place: "read 512 MiB of 2048 MiB (25%)".
class Progress {
  public:
    // `total` 0: not known in advance.
    Progress(const char* verb, std::uint64_t total)
        : verb_(verb), total_(total), terminal_(isatty(STDERR_FILENO) == 1 && !quiet()) {}
    // Finishing in the destructor closes an open line on every return path.
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void advance(std::uint64_t done) {
        done_ = done;
        // Only copies larger than kProgressAboveBytes are shown; when the total is 0 the bytes
        // done so far decide.
        const bool large = std::max(total_, done) > kProgressAboveBytes;
        // A draw happens when a step boundary is reached, or at a known total's last byte, so a
        // finished copy ends at 100%.
        if (terminal_ && large && (done >= next_ || (total_ != 0 && done == total_))) {
            draw();
            // Rounds down to a step and adds one: with done at 20 MiB, next_ becomes 32 MiB. A
            // chunk that crosses several steps therefore draws once.
            next_ = done - done % kProgressStep + kProgressStep;
        }
    }

    // Ends the redrawn line with a newline. Clearing shown_ first makes a second call, such as the
    // destructor's after an error, do nothing.
    void finish() {
        if (shown_) {
            shown_ = false;
            set_stderr_line_open(false);
            (void)write_all(STDERR_FILENO, "\n", 1);
        }
    }

  private:
    void draw() {
        // "\r" moves back to the line's start so each draw overwrites the last. The figures are
        // whole MiB and a truncated percentage: 512 MiB of 2048 MiB gives 25%.
        std::string line = std::string("\rzorvan-shm: ") + verb_ + " " +
                           std::to_string(done_ / kMiB) + " MiB";
        if (total_ != 0) {
            line += " of " + std::to_string(total_ / kMiB) + " MiB (" +
                    std::to_string(done_ * 100 / total_) + "%)";
        }
        shown_ = true;
        // The line is left without a newline, so it is marked open here and marked closed in
        // finish.
        set_stderr_line_open(true);
        (void)write_all(STDERR_FILENO, line.data(), line.size());
    }

    const char* verb_;
    std::uint64_t total_;
    bool terminal_;
    bool shown_ = false;
    std::uint64_t done_ = 0;
    // Holds the byte count at which the next draw is due; it starts at 0, so the first large
    // advance draws.
    std::uint64_t next_ = 0;
};

// The bytes left in `fd` from its position when it is a regular file; -1 when not known.
long long known_input_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0) {
        return -1;
    }
    // A position past the end gives 0 rather than a negative count.
    return st.st_size > position ? static_cast<long long>(st.st_size - position) : 0;
}

// Fills `buf` with up to `want` bytes from `fd`, stopping early only at the end of the input.
// The count read, or -1 with errno.
ssize_t read_chunk(int fd, char* buf, size_t want) {
    // Loops over short reads, such as a pipe's few kilobytes at a time; only the end of input (n
    // == 0) stops it early.
    size_t got = 0;
    while (got < want) {
        const ssize_t n = retry_on_eintr([&] { return read(fd, buf + got, want - got); });
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

std::string too_long(std::uint64_t room, size_t offset, size_t size, std::uint64_t written) {
    return "the input does not fit: more than " + std::to_string(room) + " bytes at offset " +
           std::to_string(offset) + " of a region of " + std::to_string(size) + " bytes; " +
           (written == 0 ? std::string("nothing was written")
                         : "the first " + std::to_string(written) + " bytes were written");
}

}  // namespace

bool copy_region_to(const Zorvan::IPC::SharedMemory& region, size_t offset, size_t len, int fd) {
    const size_t size = region.get_shm_info().shm_size;
    char* bytes = nullptr;
    // The whole span is obtained once as a pointer, and a failure gives one error line with the
    // offset and sizes.
    if (lines_only_on_success([&] { return region.get_bytes(&bytes, len, offset, false); }) < 0) {
        print_error("cannot read " + std::to_string(len) + " bytes at offset " +
                    std::to_string(offset) + " of a region of " + std::to_string(size) + " bytes");
        return false;
    }
    Progress progress("read", len);
    for (size_t done = 0; done < len;) {
        const size_t n = std::min(kChunkBytes, len - done);
        if (!write_all(fd, bytes + done, n)) {
            // errno is saved before finish, whose write could change it.
            const int err = errno;
            progress.finish();
            print_error(std::string("cannot write to stdout: ") + std::strerror(err));
            return false;
        }
        done += n;
        progress.advance(done);
    }
    return true;
}

bool copy_into_region(Zorvan::IPC::SharedMemory& region, size_t offset, int fd) {
    const size_t size = region.get_shm_info().shm_size;
    // Room is 0 when the offset is at or past the end; a size of 4096 with offset 4000 gives 96.
    const std::uint64_t room = offset < size ? size - offset : 0;
    const long long known = known_input_size(fd);
    // Input of known size that is too long is refused before any byte is written.
    if (known >= 0 && static_cast<std::uint64_t>(known) > room) {
        print_error("the input does not fit: " + std::to_string(known) + " bytes at offset " +
                    std::to_string(offset) + " of a region of " + std::to_string(size) +
                    " bytes; nothing was written");
        return false;
    }
    const std::unique_ptr<char[]> buf(new char[kChunkBytes]);
    // An unknown size gives a total of 0, so the line shows only the MiB done.
    Progress progress("written", known >= 0 ? static_cast<std::uint64_t>(known) : 0);
    std::uint64_t written = 0;
    for (;;) {
        // One byte more than fits is asked for, so input that is too long shows itself.
        const size_t want =
            static_cast<size_t>(std::min<std::uint64_t>(kChunkBytes, room + 1 - written));
        const ssize_t got = read_chunk(fd, buf.get(), want);
        if (got < 0) {
            const int err = errno;
            progress.finish();
            print_error(std::string("cannot read stdin: ") + std::strerror(err));
            return false;
        }
        const auto n = static_cast<size_t>(got);
        if (written + n > room) {
            progress.finish();
            print_error(too_long(room, offset, size, written));
            return false;
        }
        // An empty input is still checked against the region: the offset must lie in it.
        const size_t at = offset + static_cast<size_t>(written);
        // A zero-length set_bytes is made only on the first round, so an empty input still checks
        // the offset.
        if ((n > 0 || written == 0) &&
            lines_only_on_success([&] { return region.set_bytes(buf.get(), n, at); }) < 0) {
            progress.finish();
            print_error("cannot write at offset " + std::to_string(offset + written) +
                        " of a region of " + std::to_string(size) + " bytes");
            return false;
        }
        written += n;
        progress.advance(written);
        // read_chunk returns short only at the end of input. Input of exactly the room fits: room
        // 96, want 97, got 96 gives success.
        if (n < want) {
            return true;  // the input ended
        }
    }
}

}  // namespace zorvan_shm
