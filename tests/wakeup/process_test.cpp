// Waiters and wakers in different processes, each attached by path to a region this process
// created and serves.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "futex_waiters.h"
#include "sharing_fixture.h"

namespace {

using zorvan_test::Program;
using zorvan_test::ProgramRun;
using zorvan_test::wait_for_futex_waiters;

// The sequence word sits at the region's start, and the data it announces sits 64 bytes in.
constexpr size_t kSeq = 0;
constexpr size_t kData = 64;
// A limit on waits in this process; it only turns a hang into a failure.
constexpr int kGuardMs = 60000;

// Counts lines that equal `line` in full; split_lines keeps each "\n", so the expected text must
// carry it.
int count_of(const std::string& text, const std::string& line) {
    int count = 0;
    for (const std::string& l : zorvan_test::split_lines(text)) {
        count += l == line ? 1 : 0;
    }
    return count;
}

class WakeupProcessTest : public zorvan_sharing::SharingTest {
  protected:
    void SetUp() override {
        SharingTest::SetUp();
        region_ = create("wakeup");
        ASSERT_NE(region_, nullptr);
        path_ = dir_.file("region.sock");
        ASSERT_EQ(region_->start_server(path_), 0);
        // Waited on so that a peer started next attaches to a listening socket.
        ASSERT_TRUE(zorvan_sharing::wait_listening(path_));
    }

    void TearDown() override {
        // The region and its server end before the base class's TearDown.
        region_.reset();
        SharingTest::TearDown();
    }

    // A pointer into this process's mapping. futex_waiters() on it also counts sleepers in peers,
    // whose mappings share the page.
    const uint32_t* word(size_t offset) const {
        return reinterpret_cast<const uint32_t*>(static_cast<char*>(region_->get_shm_ptr()) +
                                                 offset);
    }

    // A peer that waits on the sequence word from `threads` threads, then prints `data_len`
    // bytes at kData.
    std::unique_ptr<Program> waiting_peer(int threads, size_t data_len) {
        return std::make_unique<Program>(std::vector<std::string>{
            ZORVAN_WAKEUP_PEER, "wait", path_, std::to_string(kSeq), std::to_string(threads),
            std::to_string(kData), std::to_string(data_len)});
    }

    std::unique_ptr<Zorvan::IPC::AndroidAshmem> region_;
    std::string path_;
};

TEST_F(WakeupProcessTest, PeerIsWokenAndSeesTheDataWrittenBeforeTheAdd) {
    const auto peer = waiting_peer(1, 5);
    // The data goes in after the peer sleeps, then the add, then the wake. The peer's "data=fresh"
    // line therefore shows that bytes written before the add are seen after waking.
    const bool queued = wait_for_futex_waiters(word(kSeq), 1);
    EXPECT_TRUE(write(*region_, kData, "fresh"));
    EXPECT_EQ(region_->fetch_add_word(kSeq, 1), 0);
    // wake_word with no count wakes every waiter; here there is one.
    EXPECT_EQ(region_->wake_word(kSeq), 1);
    const ProgramRun run = peer->wait();

    EXPECT_TRUE(queued) << "the peer never slept on the word";
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(count_of(run.output, "woke result=0 value=1\n"), 1) << run.output;
    EXPECT_EQ(count_of(run.output, "data=fresh\n"), 1) << run.output;
}

TEST_F(WakeupProcessTest, WaiterHereIsWokenByAPeer) {
    int result = -2;
    uint32_t seen = 0;
    std::thread waiter([&] {
        // The peer's add takes the word from 0 to 1, which this waiter loads after waking.
        result = region_->wait_word(kSeq, 0, kGuardMs);
        region_->load_word(kSeq, &seen);
    });
    const bool queued = wait_for_futex_waiters(word(kSeq), 1);
    const ProgramRun run =
        Program({ZORVAN_WAKEUP_PEER, "notify", path_, std::to_string(kSeq)}).wait();
    waiter.join();

    EXPECT_TRUE(queued);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(count_of(run.output, "value=1 woken=1\n"), 1) << run.output;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen, 1u);
}

TEST_F(WakeupProcessTest, OneWakeReachesEightWaitersInThreeProcesses) {
    const int threads[] = {3, 3, 2};
    std::vector<std::unique_ptr<Program>> peers;
    for (int n : threads) {
        peers.push_back(waiting_peer(n, 4));
    }
    // The three peers run 3 + 3 + 2 threads, giving eight sleepers on one word, counted across the
    // processes before the add.
    const bool queued = wait_for_futex_waiters(word(kSeq), 8);
    EXPECT_TRUE(write(*region_, kData, "news"));
    EXPECT_EQ(region_->fetch_add_word(kSeq, 1), 0);
    // One wake with no count reaches all eight, whichever process each one sleeps in.
    EXPECT_EQ(region_->wake_word(kSeq), 8);

    EXPECT_TRUE(queued) << "not all eight waiters slept on the word";
    for (size_t i = 0; i < peers.size(); ++i) {
        const ProgramRun run = peers[i]->wait();
        EXPECT_EQ(run.exit_code, 0) << run.output;
        // Each peer prints one woke line per thread, then one data line.
        EXPECT_EQ(count_of(run.output, "woke result=0 value=1\n"), threads[i]) << run.output;
        EXPECT_EQ(count_of(run.output, "data=news\n"), 1) << run.output;
    }
}

}  // namespace
