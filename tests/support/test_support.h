// Helpers shared by the test suites: capturing what the library prints on stdout, watching
// the open descriptors and threads of a process, and waiting for them to settle.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "wait_until.h"

namespace zorvan_test {

// Redirects descriptor 1 into a temporary file until stop() (or destruction) and returns
// what was printed. stdio is flushed on both ends, so library lines land in the capture.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture and returns everything printed since it began.
    std::string stop();

  private:
    int saved_stdout_ = -1;
    int capture_fd_ = -1;
    std::string text_;
};

// Everything in the file behind `fd`, read from its start (the file offset is not moved).
std::string read_from_start(int fd);

// Splits captured text into lines, each with its "\n" (a last line may lack it).
std::vector<std::string> split_lines(const std::string& text);

// The numbers of the process's open descriptors.
std::set<int> open_fds();

// True when `fd` has FD_CLOEXEC set.
bool is_cloexec(int fd);

// The open descriptors of process `pid`, each with what /proc says it points at
// ("socket:[123]", "/tmp/dir", ...), as "N -> TARGET" lines.
std::string describe_fds(pid_t pid);

// Number of threads of this process (the entries of /proc/self/task).
size_t thread_count();

// Polls `done` as wait_until() does (by default until kSettleLimit passes). The failure says
// what `seen` described at the last look. For counts that lag behind what a test did: a
// joined thread can stay listed in /proc/self/task for a moment after join() returns, and a
// server closes a client's socket only after the client has its answer.
::testing::AssertionResult settles(const std::function<bool()>& done,
                                   const std::function<std::string()>& seen,
                                   const Polling& how = {});

// Waits until this process has `expected` threads.
::testing::AssertionResult threads_settle_to(size_t expected);

// Waits until this process's open descriptors are exactly `expected`.
::testing::AssertionResult fds_settle_to(const std::set<int>& expected);

// A test fixture that fails the test when a descriptor opened during it is still open at
// its end, or when one opened by the library is not close-on-exec (checked by
// expect_new_fds_cloexec()).
class FdLeakTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Expects every descriptor opened since SetUp to be close-on-exec.
    void expect_new_fds_cloexec() const;
    std::set<int> fds_before_;
};

// A fresh empty directory under the system's temporary directory, removed with its
// contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The library prints file names as base names; tests match lines without the line number
// through this: "[AndroidAshmem E] <" file ":" line "::func()> message", whatever the file.
// Returns true when `line` is a library line with this tag, letter, function and message.
bool is_log_line(const std::string& line, const std::string& tag, char letter,
                 const std::string& func, const std::string& message);

// Sends one zero byte with `fds` in one SCM_RIGHTS record, as the library's server sends its
// region, or as a foreign peer might send anything. True when the byte went out.
bool send_byte_with_fds(int sock, const std::vector<int>& fds);

}  // namespace zorvan_test
