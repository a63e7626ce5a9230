// One server, sixteen client processes, a share of them misbehaving at random.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "reliability_support.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using zorvan_test::FdLeakTest;
using zorvan_test::TempDir;

// Each client index i owns the 64-byte slot at i * kSlotBytes, where its good attaches write their
// running count.
constexpr int kClients = 16;
// Integer division: 5000 / 16 = 312 rounds per client when kScale is 1, so 4992 rounds in all;
// with a kScale of 4 it is 78.
constexpr int kRoundsPerClient = 5000 / kClients / zorvan_rel::kScale;
constexpr size_t kRegionSize = 64 * 1024;
// 16 slots of 64 bytes end at byte 1024, below the pattern start at 4096, so slot writes never
// touch the bytes the clients check.
static_assert(kClients * zorvan_rel::kSlotBytes <= zorvan_rel::kPatternStart,
              "every client needs its slot");

// Mirrors the result file of rel_client stress: six counts on one line, then the first failure's
// text on the next.
struct ClientResult {
    unsigned good = 0, connect_close = 0, reset = 0, never_read = 0, killed = 0, failures = 0;
    std::string first_failure;
};

bool read_result(const std::string& file, ClientResult& r) {
    std::ifstream in(file);
    // False when the six counts cannot be parsed, as when the client died before it wrote its
    // file.
    if (!(in >> r.good >> r.connect_close >> r.reset >> r.never_read >> r.killed >> r.failures)) {
        return false;
    }
    // Skips the newline after the counts so that getline reads the failure line, which is empty
    // when no attach failed.
    in.ignore(1);
    std::getline(in, r.first_failure);
    return true;
}

// Attaches in this process until the server answers; the guard only stops a hang.
bool wait_until_served(const std::string& path) {
    return zorvan_test::wait_until(
        [&] {
            // The probe's mapping is released at once, so polling leaves no region mapped in this
            // process.
            return std::unique_ptr<AndroidAshmem>(AndroidAshmem::attach_ashmem(path)) != nullptr;
        },
        zorvan_test::Polling{std::chrono::seconds(30), std::chrono::milliseconds(5)});
}

class StressTest : public FdLeakTest {};

TEST_F(StressTest, ServerOutlivesMisbehavingClientsAndEveryGoodClientAttaches) {
    TempDir dir;
    const std::string path = dir.file("stress.sock");
    std::unique_ptr<AndroidAshmem> region(AndroidAshmem::create_ashmem("stress", kRegionSize));
    ASSERT_TRUE(region);
    zorvan_rel::fill_pattern(region->get_shm_ptr(), kRegionSize);

    zorvan_rel::LiveStdout out;
    // Taken before start_server, so serving_fds can look for exactly two new descriptors: the
    // listening socket and its directory.
    const std::set<int> idle = zorvan_test::open_fds();
    ASSERT_EQ(region->start_server(path), 0);
    ASSERT_TRUE(wait_until_served(path));
    const std::set<int> serving = zorvan_rel::serving_fds(idle);

    std::vector<pid_t> pids;
    std::vector<std::string> results;
    for (int i = 0; i < kClients; ++i) {
        results.push_back(dir.file("client-" + std::to_string(i)));
        pids.push_back(zorvan_rel::spawn_client(
            {"stress", path, std::to_string(kRegionSize), std::to_string(i),
             std::to_string(kRoundsPerClient), std::to_string(1000 + i), results.back()}));
        ASSERT_GT(pids.back(), 0) << "cannot start client " << i;
    }

    ClientResult total;
    // Reads the slots through the creator's own mapping, not through an attach.
    const auto* slots = static_cast<const unsigned char*>(region->get_shm_ptr());
    for (int i = 0; i < kClients; ++i) {
        const zorvan_test::ChildEnd end =
            zorvan_test::wait_child(pids[i], std::chrono::seconds(600));
        ClientResult r;
        // The result is read before the exit is checked, so a bad exit can show the client's first
        // failure.
        const bool have = read_result(results[i], r);
        EXPECT_TRUE(end.exited_with(0))
            << "client " << i << ": " << end.describe() << " " << r.first_failure;
        ASSERT_TRUE(have) << "client " << i << " wrote no result";
        EXPECT_EQ(r.failures, 0u) << "client " << i << ": " << r.first_failure;
        // Each good attach wrote its running count into the client's slot: the last one
        // must be what this process sees through its own mapping.
        uint32_t last = 0;
        std::memcpy(&last, slots + i * zorvan_rel::kSlotBytes, sizeof(last));
        EXPECT_EQ(last, r.good) << "client " << i << "'s writes did not reach the creator";
        total.good += r.good;
        total.connect_close += r.connect_close;
        total.reset += r.reset;
        total.never_read += r.never_read;
        total.killed += r.killed;
        total.failures += r.failures;
    }
    const unsigned misbehaving =
        total.connect_close + total.reset + total.never_read + total.killed;
    // A failed good attach counts only in failures, so this sum also falls short when any attach
    // failed.
    EXPECT_EQ(total.good + misbehaving, static_cast<unsigned>(kClients * kRoundsPerClient));
    // At 70, 8, 8, 8 and 6 percent over about 4992 rounds, each kind of round is expected at least
    // once.
    EXPECT_GT(total.good, 0u);
    EXPECT_GT(total.connect_close, 0u);
    EXPECT_GT(total.reset, 0u);
    EXPECT_GT(total.never_read, 0u);
    EXPECT_GT(total.killed, 0u);

    // Still serving, with the descriptors it had before the clients came.
    EXPECT_TRUE(wait_until_served(path));
    // A descriptor the server leaked while serving a misbehaving client would keep this set from
    // settling.
    EXPECT_TRUE(zorvan_test::fds_settle_to(serving)) << "the server's descriptors changed";
    region->stop_server();
    struct stat st;
    // lstat must fail: stopping the server removes its socket file.
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "socket file left behind";

    const std::string log = out.text();
    EXPECT_TRUE(zorvan_rel::lines_with(log, "mmkv LLS thread stop").size() == 1)
        << "the server stopped before it was asked to:\n"
        << log;
    EXPECT_TRUE(zorvan_rel::lines_with(log, "LSS accept()").empty()) << log;
    // Send failures are only reported here; clients that close early may cause them.
    std::fprintf(stderr,
                 "stress: %d clients, good attaches %u, misbehaving rounds %u (connect-close %u, "
                 "reset %u, never-read %u, killed mid-attach %u), server send failures %zu\n",
                 kClients, total.good, misbehaving, total.connect_close, total.reset,
                 total.never_read, total.killed,
                 zorvan_rel::lines_with(log, "LSS SendFd failed").size());
}

}  // namespace
