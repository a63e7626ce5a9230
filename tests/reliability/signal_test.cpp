// Attaches by path while signals without SA_RESTART keep interrupting the client threads and
// the server: every blocking step is retried, so every attach succeeds.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zorvan/ipc.h"
#include "zorvan/log.h"

namespace {

using Zorvan::IPC::AndroidAshmem;

constexpr int kClients = 4;
constexpr int kAttaches = 1000;

std::atomic<unsigned> signals_caught{0};

void count_signal(int) {
    signals_caught.fetch_add(1, std::memory_order_relaxed);
}

// Installs a handler for SIGUSR1 without SA_RESTART, so interrupted system calls fail with
// EINTR; the old action comes back at destruction.
class InterruptingHandler {
  public:
    InterruptingHandler() {
        struct sigaction action {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        installed_ = sigaction(SIGUSR1, &action, &saved_) == 0;
    }
    ~InterruptingHandler() {
        if (installed_) {
            sigaction(SIGUSR1, &saved_, nullptr);
        }
    }
    bool installed() const { return installed_; }

  private:
    struct sigaction saved_ {};
    bool installed_ = false;
};

class SignalStormTest : public zorvan_test::FdLeakTest {
  protected:
    void TearDown() override {
        Zorvan::set_zorvan_log_level(Zorvan::Info);
        FdLeakTest::TearDown();
    }
};

TEST_F(SignalStormTest, EveryAttachByPathSucceeds) {
    InterruptingHandler handler;
    ASSERT_TRUE(handler.installed());
    zorvan_test::TempDir dir;
    const std::string path = dir.file("storm.sock");
    std::unique_ptr<AndroidAshmem> region(AndroidAshmem::create_ashmem("storm", 4096));
    ASSERT_NE(region, nullptr);
    ASSERT_EQ(region->set_bytes("storm", 5, 0), 0);
    // Only failures are of interest: the milestones of 1,000 attaches would flood the output.
    Zorvan::set_zorvan_log_level(Zorvan::Warning);
    zorvan_test::StdoutCapture capture;
    ASSERT_EQ(region->start_server(path), 0);
    ASSERT_EQ(access(path.c_str(), F_OK), 0) << "start_server returned before listening";

    std::atomic<int> next{0};
    std::atomic<int> attached{0};
    std::atomic<int> running{kClients};
    std::atomic<int> ready{0};
    std::vector<pthread_t> clients(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            clients[i] = pthread_self();
            ready.fetch_add(1);
            while (next.fetch_add(1) < kAttaches) {
                std::unique_ptr<AndroidAshmem> shm(AndroidAshmem::attach_ashmem(path));
                char word[5] = {};
                char* buf = word;
                if (shm && shm->get_bytes(&buf, 5, 0, true) == 0 &&
                    std::string(word, 5) == "storm") {
                    attached.fetch_add(1);
                }
            }
            running.fetch_sub(1);
        });
    }
    // The storm, until the attaches are done: each client thread in turn, and the process as a
    // whole, which the kernel may hand to the server's thread. The clients go on without it,
    // so the limits only keep a hang from stalling the run.
    const bool all_ready = zorvan_test::wait_until(
        [&] { return ready.load() == kClients; },
        zorvan_test::Polling{zorvan_test::kSettleLimit, std::chrono::microseconds(0)});
    unsigned sent = 0;
    const auto storm = [&] {
        for (int i = 0; i < kClients; ++i) {
            if (pthread_kill(clients[i], SIGUSR1) == 0) {
                ++sent;
            }
        }
        kill(getpid(), SIGUSR1);
    };
    const bool all_done =
        all_ready &&
        zorvan_test::wait_until(
            [&] { return running.load() == 0; },
            zorvan_test::Polling{std::chrono::minutes(5), std::chrono::microseconds(50), storm});
    for (auto& t : threads) {
        t.join();
    }
    region->stop_server();
    const std::string output = capture.stop();

    ASSERT_TRUE(all_ready) << "the client threads did not start";
    EXPECT_TRUE(all_done) << "the attaches were still going on after 5 minutes";
    EXPECT_EQ(attached.load(), kAttaches);
    EXPECT_TRUE(output.empty()) << "failures were logged, first: " << output.substr(0, 300);
    EXPECT_GT(sent, 0u);
    EXPECT_GT(signals_caught.load(), 0u);
}

}  // namespace
