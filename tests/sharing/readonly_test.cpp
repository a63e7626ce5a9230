// Read-only sharing across processes: the creator lowers its served region to PROT_READ and
// keeps writing through its own mapping, while a client in another process (the peer) can
// only read it, whatever it tries with the descriptor it received.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sharing_fixture.h"
#include "sharing_support.h"

namespace {

using zorvan_sharing::Peer;
using zorvan_sharing::PeerRun;

class ReadOnlySharingTest : public zorvan_sharing::SharingTest {};

// Waits until the peer has stored `round` in the acknowledgement region; false after a
// generous limit (the peer may have ended early: its output says why).
bool wait_for_ack(const std::uint32_t* ack, std::uint32_t round) {
    return zorvan_test::wait_until(
        [ack, round] { return __atomic_load_n(ack, __ATOMIC_ACQUIRE) == round; },
        zorvan_test::Polling{std::chrono::seconds(60), std::chrono::milliseconds(1)});
}

TEST_F(ReadOnlySharingTest, ClientCannotWriteWhileTheCreatorKeepsWriting) {
    constexpr size_t kSize = 4 * 4096;
    constexpr std::uint32_t kRounds = 5;
    auto creator = create("read-only-frames", kSize);
    ASSERT_TRUE(creator);
    // A pattern over the whole region shows any byte that a refused write changed after all.
    std::string pattern(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) {
        pattern[i] = static_cast<char>('A' + i % 26);
    }
    ASSERT_TRUE(write(*creator, 0, pattern));
    ASSERT_TRUE(write(*creator, 0, std::string("round 0", 8)));
    ASSERT_EQ(creator->set_prot(PROT_READ), 0);
    auto acks = create("acknowledgements", 4096);
    ASSERT_TRUE(acks);

    const std::string path = dir_.file("frames.sock");
    const std::string ack_path = dir_.file("acks.sock");
    ASSERT_EQ(creator->start_server(path), 0);
    ASSERT_EQ(acks->start_server(ack_path), 0);
    ASSERT_TRUE(zorvan_sharing::wait_listening(path));
    ASSERT_TRUE(zorvan_sharing::wait_listening(ack_path));

    // The peer acknowledges round 1 only once it has tried every way to write.
    Peer peer({"read-only", path, ack_path, std::to_string(kRounds)});
    ASSERT_TRUE(peer.started());
    const auto* ack = static_cast<const std::uint32_t*>(acks->get_shm_ptr());
    for (std::uint32_t round = 1; round <= kRounds; ++round) {
        if (!wait_for_ack(ack, round)) {
            ADD_FAILURE() << "the peer never reached round " << round;
            break;
        }
        const std::string text = "round " + std::to_string(round);
        ASSERT_TRUE(write(*creator, 0, std::string(text.c_str(), text.size() + 1)));
    }
    const PeerRun run = peer.wait();
    EXPECT_EQ(run.exit_code, zorvan_sharing::kPeerOk) << run.output;

    const auto attached = zorvan_sharing::parse_attached(run.output);
    EXPECT_EQ(attached.size, kSize);
    EXPECT_EQ(attached.name, "read-only-frames");
    for (const char* what :
         {"set_bytes", "a writable shared mmap of the descriptor",
          "mprotect of the read-only mapping to writing", "pwrite on the descriptor",
          "ftruncate to grow", "ftruncate to shrink", "punching a hole"}) {
        EXPECT_NE(run.output.find(std::string("refused: ") + what + " ("), std::string::npos)
            << what << "\n"
            << run.output;
    }
    // Reopening for writing may itself be allowed (root, or the file's mode); then what the
    // reopened descriptor can do is refused instead.
    const bool reopen_refused =
        run.output.find("refused: reopening for writing (") != std::string::npos;
    EXPECT_TRUE(reopen_refused ||
                (run.output.find("refused: a writable mmap of the reopened descriptor (") !=
                     std::string::npos &&
                 run.output.find("refused: pwrite on the reopened one (") != std::string::npos))
        << run.output;
    EXPECT_EQ(read(*creator, 16, kSize - 16), pattern.substr(16)) << "the peer changed a byte";
    EXPECT_TRUE(creator->is_writable());
    EXPECT_EQ(creator->get_shm_info().shm_size, kSize);

    creator->stop_server();
    acks->stop_server();
}

}  // namespace
