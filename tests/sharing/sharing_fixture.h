// The fixture of the descriptor-sharing tests that run a server in the test process.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sharing_support.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace zorvan_sharing {

constexpr char kServerFunc[] = "local_socket_th_func";
constexpr char kClientFunc[] = "connect_server";
constexpr char kStartMessage[] = "mmkv LLS thread start ... ...\n";
constexpr char kStopMessage[] = "mmkv LLS thread stop ... ...\n";

// What a failed connect_server must leave in the caller's integer (not an open descriptor).
constexpr int kUntouched = 4242;

inline std::string server_line(char level, const std::string& message) {
    return std::string("[AndroidAshmem ") + level + "] " + kServerFunc + ": " + message;
}

inline std::string client_line(char level, const std::string& message) {
    return std::string("[AndroidAshmem ") + level + "] " + kClientFunc + ": " + message;
}

// Repeats every failure on stderr: GoogleTest prints failures on stdout, which the tests
// capture while the library logs.
class StderrFailures : public ::testing::EmptyTestEventListener {
  public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.failed()) {
            std::fprintf(stderr, "%s:%d: Failure\n%s\n",
                         result.file_name() != nullptr ? result.file_name() : "?",
                         result.line_number(), result.message());
        }
    }
};

// Fails the test when a descriptor or a thread opened during it outlives it.
class SharingTest : public zorvan_test::FdLeakTest {
  protected:
    static void SetUpTestSuite() {
        static bool installed = false;
        if (!installed) {
            ::testing::UnitTest::GetInstance()->listeners().Append(new StderrFailures);
            installed = true;
        }
    }

    void SetUp() override {
        if (needs_background_closer()) {
            zorvan_test::TempDir warm_dir;
            ASSERT_TRUE(warm_background_closer(warm_dir.path()))
                << "the library's background closer could not be started";
        }
        zorvan_test::FdLeakTest::SetUp();
        // A sanitizer runtime may start a helper thread of its own with the first thread the
        // program makes: have it started before the count, and count once the thread made for
        // that is gone from /proc (join() can return a moment before).
        pid_t tid = 0;
        std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
        EXPECT_TRUE(wait_gone("/proc/self/task/" + std::to_string(tid)));
        threads_before_ = zorvan_test::thread_count();
    }

    // True for tests that make the library close something in the background: its closer is
    // then started before the count of threads and descriptors. Others leave the process
    // without that thread, so that children they fork may start threads of their own (which
    // ThreadSanitizer refuses after a fork from a threaded process).
    virtual bool needs_background_closer() const { return false; }

    void TearDown() override {
        EXPECT_TRUE(zorvan_test::threads_settle_to(threads_before_)) << "a thread was left behind";
        zorvan_test::FdLeakTest::TearDown();
    }

    static std::unique_ptr<Zorvan::IPC::AndroidAshmem> create(const std::string& name,
                                                              size_t size = 4096) {
        std::unique_ptr<Zorvan::IPC::AndroidAshmem> shm(
            Zorvan::IPC::AndroidAshmem::create_ashmem(name, size));
        EXPECT_NE(shm, nullptr) << "create_ashmem(" << name << ") failed";
        return shm;
    }

    static std::unique_ptr<Zorvan::IPC::AndroidAshmem> attach(const std::string& path) {
        return std::unique_ptr<Zorvan::IPC::AndroidAshmem>(
            Zorvan::IPC::AndroidAshmem::attach_ashmem(path));
    }

    static bool write(Zorvan::IPC::SharedMemory& shm, size_t offset, const std::string& text) {
        return shm.set_bytes(text.data(), text.size(), offset) == 0;
    }

    static std::string read(const Zorvan::IPC::SharedMemory& shm, size_t offset, size_t len) {
        std::string text(len, '\0');
        char* buf = text.data();
        if (shm.get_bytes(&buf, len, offset, true) != 0) {
            return "<refused>";
        }
        return text;
    }

    zorvan_test::TempDir dir_;
    size_t threads_before_ = 0;
};

// The "attached fd=N size=S name=NAME" line of a peer's output; fd -1 when absent.
struct Attached {
    int fd = -1;
    size_t size = 0;
    std::string name;
};

inline Attached parse_attached(const std::string& output) {
    Attached attached;
    for (const std::string& line : zorvan_test::split_lines(output)) {
        char name[256] = {};
        if (std::sscanf(line.c_str(), "attached fd=%d size=%zu name=%255s", &attached.fd,
                        &attached.size, name) == 3) {
            attached.name = name;
            return attached;
        }
    }
    return Attached{};
}

}  // namespace zorvan_sharing
