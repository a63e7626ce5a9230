// start_server, stop_server, attaches and deletion racing from several threads. Meant for
// ThreadSanitizer as much as for the plain build: nothing may crash, hang or be left behind.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using zorvan_test::FdLeakTest;
using zorvan_test::TempDir;

constexpr size_t kRegionSize = 2 * 4096;
constexpr int kToggles = 400 / zorvan_rel::kScale;
constexpr int kDeletions = 120 / zorvan_rel::kScale;

std::unique_ptr<AndroidAshmem> make_region(const char* name) {
    std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::create_ashmem(name, kRegionSize));
    if (shm) {
        zorvan_rel::fill_pattern(shm->get_shm_ptr(), kRegionSize);
    }
    return shm;
}

// Attaches until `stop`; every attach that succeeds must show the pattern.
struct Attacher {
    std::atomic<int> attached{0};
    std::atomic<int> broken{0};
    void run(const std::string& path, const std::atomic<bool>& stop) {
        while (!stop.load()) {
            std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::attach_ashmem(path));
            if (!shm) {
                continue;
            }
            if (shm->get_shm_info().shm_size != kRegionSize ||
                zorvan_rel::first_pattern_mismatch(shm->get_shm_ptr(), kRegionSize) !=
                    kRegionSize) {
                broken.fetch_add(1);
            }
            attached.fetch_add(1);
        }
    }
};

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class RaceTest : public FdLeakTest {
  protected:
    void SetUp() override {
        FdLeakTest::SetUp();
        // A sanitizer's runtime may start its own thread with the first thread made: let it
        // come before counting, and count once the thread made for that is gone from /proc
        // (join() can return a moment before).
        pid_t tid = 0;
        std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        ASSERT_TRUE(zorvan_test::settles([&] { return !exists(task); },
                                         [&] { return task + " is still listed\n"; }));
        threads_before_ = zorvan_test::thread_count();
    }
    void TearDown() override {
        EXPECT_TRUE(zorvan_test::threads_settle_to(threads_before_)) << "a thread was left behind";
        FdLeakTest::TearDown();
    }
    // Server lines that must never appear: a stop must not look like a failed accept, and
    // one server at a time per object never finds its own file in the way.
    static void expect_no_server_failure(const std::string& log) {
        for (const char* bad : {"LSS accept()", "LSS bind()", "LSS listen()", "is exist"}) {
            EXPECT_TRUE(zorvan_rel::lines_with(log, bad).empty()) << bad << " in:\n" << log;
        }
    }
    TempDir dir_;
    size_t threads_before_ = 0;
};

TEST_F(RaceTest, StartAndStopFromTwoThreadsWhileTwoThreadsAttach) {
    const std::string path = dir_.file("toggle.sock");
    std::unique_ptr<AndroidAshmem> region = make_region("toggle");
    ASSERT_TRUE(region);
    zorvan_rel::LiveStdout out;
    std::atomic<bool> stop{false};
    Attacher attacher;
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] { attacher.run(path, stop); });
    }
    std::vector<std::thread> togglers;
    for (int i = 0; i < 2; ++i) {
        togglers.emplace_back([&] {
            for (int n = 0; n < kToggles; ++n) {
                EXPECT_EQ(region->start_server(path), 0);
                std::this_thread::yield();
                region->stop_server();
            }
        });
    }
    for (std::thread& t : togglers) {
        t.join();
    }
    stop.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_FALSE(exists(path)) << "socket file left after the last stop";

    // A last start serves normally.
    ASSERT_EQ(region->start_server(path), 0);
    std::unique_ptr<AndroidAshmem> last;
    for (int tries = 0; tries < 100000 && !last; ++tries) {
        last.reset(AndroidAshmem::attach_ashmem(path));
    }
    ASSERT_TRUE(last) << "no attach after the races";
    EXPECT_EQ(zorvan_rel::first_pattern_mismatch(last->get_shm_ptr(), kRegionSize), kRegionSize);
    last.reset();
    region.reset();  // deleting the object stops its server
    EXPECT_FALSE(exists(path)) << "socket file left after deletion";
    EXPECT_EQ(attacher.broken.load(), 0);
    expect_no_server_failure(out.text());
}

TEST_F(RaceTest, DeletingAServedRegionWhileThreeThreadsAttach) {
    const std::string path = dir_.file("delete.sock");
    zorvan_rel::LiveStdout out;
    for (int round = 0; round < kDeletions; ++round) {
        std::unique_ptr<AndroidAshmem> region = make_region("deleted");
        ASSERT_TRUE(region);
        ASSERT_EQ(region->start_server(path), 0);
        std::atomic<bool> stop{false};
        Attacher attacher;
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] { attacher.run(path, stop); });
        }
        // Let at least one attach through every few rounds, so deletion also meets a server
        // in the middle of its work; the other rounds delete at once.
        if (round % 4 == 0) {
            zorvan_test::wait_until(
                [&] { return attacher.attached.load() != 0; },
                zorvan_test::Polling{std::chrono::seconds(30), std::chrono::microseconds(0)});
        }
        region.reset();
        EXPECT_FALSE(exists(path)) << "round " << round << ": socket file left after deletion";
        stop.store(true);
        for (std::thread& t : threads) {
            t.join();
        }
        ASSERT_EQ(attacher.broken.load(), 0) << "round " << round;
    }
    expect_no_server_failure(out.text());
}

TEST_F(RaceTest, ObjectsServingAndDeletedOnSeveralThreadsAtOnce) {
    std::atomic<int> failures{0};
    zorvan_rel::LiveStdout out;
    std::vector<std::thread> owners;
    for (int t = 0; t < 3; ++t) {
        owners.emplace_back([&, t] {
            const std::string path = dir_.file("owner-" + std::to_string(t) + ".sock");
            for (int n = 0; n < kDeletions / 2; ++n) {
                std::unique_ptr<AndroidAshmem> region = make_region("owned");
                if (!region || region->start_server(path) != 0) {
                    failures.fetch_add(1);
                    return;
                }
                std::unique_ptr<AndroidAshmem> peer;
                for (int tries = 0; tries < 100000 && !peer; ++tries) {
                    peer.reset(AndroidAshmem::attach_ashmem(path));
                }
                if (!peer || zorvan_rel::first_pattern_mismatch(peer->get_shm_ptr(), kRegionSize) !=
                                 kRegionSize) {
                    failures.fetch_add(1);
                }
                region.reset();
                if (exists(path)) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : owners) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    expect_no_server_failure(out.text());
}

}  // namespace
