// zorvan-shm wait and notify, each run as its own process against a region that a background
// `zorvan-shm serve` holds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_process.h"
#include "flat_json.h"
#include "futex_waiters.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using zorvan_cli_test::BackgroundCli;
using zorvan_cli_test::CliResult;
using zorvan_cli_test::run_cli;
using zorvan_test::TempDir;

// Puts the exit status and both output streams into a failure message, so a failed expectation
// shows everything the process printed.
std::string describe(const CliResult& r) {
    return "status " + std::to_string(r.status) + ", stdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// True only when the text ends in its first and only newline: "a\n" gives true, while "", "a" and
// "a\nb\n" give false.
bool one_line(const std::string& text) {
    return !text.empty() && text.find('\n') == text.size() - 1;
}

// A served region of 4 KiB, and this process's own mapping of it to watch the waiters.
class CliWordTest : public ::testing::Test {
  protected:
    // Starts a server on a 4 KiB region and waits until it prints its "serving " line. Only then
    // does this process attach its own mapping, used to watch waiters and read words. The log
    // level is set to Warning here and put back to Info in TearDown.
    void SetUp() override {
        server_ = std::make_unique<BackgroundCli>(
            std::vector<std::string>{"serve", "--socket", socket_, "--size", "4K"});
        // A fatal failure here ends SetUp, and gtest then skips the test body; TearDown still runs
        // and stops whatever server was started.
        ASSERT_NE(server_->wait_for_line("serving "), "") << server_->err();
        Zorvan::set_zorvan_log_level(Zorvan::Warning);
        // region_ takes ownership of the pointer that attach_ashmem returns; a null result fails
        // the setup.
        region_.reset(Zorvan::IPC::AndroidAshmem::attach_ashmem(socket_));
        ASSERT_NE(region_, nullptr);
    }

    // Drops this process's mapping before stopping the server. The server is sent SIGTERM and must
    // exit normally with status 0, so a crash or a non-zero exit at shutdown fails the test.
    void TearDown() override {
        region_.reset();
        Zorvan::set_zorvan_log_level(Zorvan::Info);
        if (server_) {
            const int status = server_->stop(SIGTERM);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server_->err();
        }
    }

    // Points at the 32-bit word `offset` bytes into this process's mapping, the same word the CLI
    // processes act on; callers pass offsets that are multiples of 4 within the region, such as 8
    // and 12.
    const uint32_t* word(size_t offset) const {
        return reinterpret_cast<const uint32_t*>(static_cast<char*>(region_->get_shm_ptr()) +
                                                 offset);
    }

    // Inserts --socket and the served path right after the command word in args[0]:
    // {"notify","--offset","8"} becomes {"notify","--socket",path,"--offset","8"}. args must not
    // be empty.
    std::vector<std::string> with_socket(std::vector<std::string> args) const {
        args.insert(args.begin() + 1, {"--socket", socket_});
        return args;
    }

    TempDir dir_;
    // dir_ is declared first, so it is built before this initializer calls dir_.file.
    const std::string socket_ = dir_.file("region.sock");
    std::unique_ptr<BackgroundCli> server_;
    std::unique_ptr<Zorvan::IPC::SharedMemory> region_;
};

// Three wait processes block on the word at offset 8, set from 0 to 41. One notify adds one and
// wakes them all, so each waiter prints 42 and notify reports three woken.
TEST_F(CliWordTest, NotifyWakesEveryWaitingProcessWhichPrintsTheNewValue) {
    // One waiter with a limit, one with the longest the option takes, one with none (0).
    const std::vector<std::string> timeouts = {"50", "18446744073709551.615", "0"};
    const int kWaiters = static_cast<int>(timeouts.size());
    // fetch_add_word returns the old value, so 0 shows the word started at 0 before it became 41.
    ASSERT_EQ(region_->fetch_add_word(8, 41), 0);
    std::vector<CliResult> waits(kWaiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // run_cli blocks until its process exits, so each waiter runs on a thread of its own. Each
        // thread writes only its own slot in waits, which is sized beforehand.
        waiters.emplace_back([this, &waits, &timeouts, i] {
            waits[i] = run_cli(with_socket({"wait", "--offset", "8", "--timeout", timeouts[i]}));
        });
    }
    // notify must wait until all three processes sleep on the futex, or a waiter that arrives late
    // would miss the wake. asleep is checked only after the joins, so every thread is joined even
    // when this fails.
    const bool asleep = zorvan_test::wait_for_futex_waiters(word(8), kWaiters);
    const CliResult notify = run_cli(with_socket({"notify", "--offset", "8"}));
    for (std::thread& t : waiters) {
        t.join();
    }

    EXPECT_TRUE(asleep) << "the wait processes never slept on the word";
    ASSERT_TRUE(notify.exited_with(0)) << describe(notify);
    // 41 plus notify's one is 42.
    EXPECT_EQ(notify.out, "value=42 woken=3\n");
    EXPECT_EQ(notify.err, "");
    for (const CliResult& w : waits) {
        EXPECT_TRUE(w.exited_with(0)) << describe(w);
        EXPECT_EQ(w.out, "value=42\n");
        EXPECT_EQ(w.err, "");
    }
}

// Offset 4092 is the last whole word of the 4 KiB region. Each notify adds one even with nobody
// waiting, so two runs print 1 and then 2, and this process's mapping reads 2.
TEST_F(CliWordTest, NotifyWithNobodyWaitingStillAddsOne) {
    for (const char* expected : {"value=1 woken=0\n", "value=2 woken=0\n"}) {
        const CliResult r = run_cli(with_socket({"notify", "--offset", "4092"}));
        EXPECT_TRUE(r.exited_with(0)) << describe(r);
        EXPECT_EQ(r.out, expected);
    }
    uint32_t value = 0;
    ASSERT_EQ(region_->load_word(4092, &value), 0);
    EXPECT_EQ(value, 2u);
}

// The word at 0 is never changed, so the 0.2 s wait times out: status 1, nothing on stdout, and
// one stderr line giving the offset, the value and the timeout.
TEST_F(CliWordTest, WaitThatTimesOutExitsOneWithOneLineOnStderr) {
    const CliResult r = run_cli(with_socket({"wait", "--offset", "0", "--timeout", "0.2"}));
    EXPECT_TRUE(r.exited_with(1)) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zorvan-shm: timed out: the word at offset 0 still holds 0 after 0.2 s\n");
}

// wait --json and notify --json print one object each, read back by a JSON reader.
TEST_F(CliWordTest, JsonOutputOfWaitAndNotify) {
    // The word at 12 goes from 0 to 2, so the notify makes it 3.
    ASSERT_EQ(region_->fetch_add_word(12, 2), 0);
    CliResult wait;
    // The lambda captures by reference; wait is read only after join.
    std::thread waiter(
        [&] { wait = run_cli(with_socket({"wait", "--offset", "12", "--json", "--timeout", "50"})); });
    const bool asleep = zorvan_test::wait_for_futex_waiters(word(12), 1);
    const CliResult notify = run_cli(with_socket({"notify", "--offset", "12", "--json"}));
    waiter.join();
    EXPECT_TRUE(asleep) << "the wait process never slept on the word";

    ASSERT_TRUE(notify.exited_with(0)) << describe(notify);
    EXPECT_EQ(notify.err, "");
    const auto notified = zorvan_cli_test::parse_flat_json(notify.out);
    ASSERT_TRUE(notified.has_value()) << "not one JSON object: " << notify.out;
    // Exactly two fields, value and woken, where value is a JSON number and not a string.
    EXPECT_EQ(notified->size(), 2u) << notify.out;
    EXPECT_EQ(notified->at("value").text, "3");
    EXPECT_FALSE(notified->at("value").is_string);
    EXPECT_EQ(notified->at("woken").text, "1");

    ASSERT_TRUE(wait.exited_with(0)) << describe(wait);
    EXPECT_EQ(wait.err, "");
    const auto waited = zorvan_cli_test::parse_flat_json(wait.out);
    ASSERT_TRUE(waited.has_value()) << "not one JSON object: " << wait.out;
    // The wait object has only value.
    EXPECT_EQ(waited->size(), 1u) << wait.out;
    EXPECT_EQ(waited->at("value").text, "3");
}

// --server-uid on wait and notify: a server of another user is refused before anything is
// read or changed.
TEST_F(CliWordTest, WaitAndNotifyRefuseAServerOfAnotherUser) {
    // The test relies on uid 4242 not being its own, so both commands must be refused with status
    // 1 and print nothing on stdout.
    for (const char* command : {"wait", "notify"}) {
        const CliResult r = run_cli(
            with_socket({command, "--offset", "0", "--server-uid", "4242", "--timeout", "5"}));
        EXPECT_TRUE(r.exited_with(1)) << describe(r);
        EXPECT_EQ(r.err, "zorvan-shm: the server at " + socket_ + " runs as another user\n");
        EXPECT_EQ(r.out, "");
    }
    // value starts at 1, so the check passes only if load_word wrote 0, which shows the refused
    // notify left the word alone.
    uint32_t value = 1;
    ASSERT_EQ(region_->load_word(0, &value), 0);
    EXPECT_EQ(value, 0u) << "notify changed the word";
    // The same check passes with the test's own effective uid, and notify then raises word 0 from
    // 0 to 1.
    const CliResult ours = run_cli(with_socket(
        {"notify", "--offset", "0", "--server-uid", std::to_string(geteuid())}));
    EXPECT_TRUE(ours.exited_with(0)) << describe(ours);
    EXPECT_EQ(ours.out, "value=1 woken=0\n");
}

// `what` names the case and becomes the test's name; `args` starts with the command, and
// with_socket adds --socket after it.
struct WordRefusalCase {
    const char* what;
    std::vector<std::string> args;  // the command, then its options after --socket
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const WordRefusalCase& c, std::ostream* os) {
    *os << c.what;
}

// Reuses the served-region fixture, with one test per refusal case.
class CliWordRefusalTest : public CliWordTest,
                           public ::testing::WithParamInterface<WordRefusalCase> {};

TEST_P(CliWordRefusalTest, WordOutsideTheRegionFailsWithTheLibrarysReason) {
    const WordRefusalCase& c = GetParam();
    // All 4096 bytes are copied before the run and compared after it, which shows the refused
    // command changed nothing in the region.
    const std::string before(static_cast<char*>(region_->get_shm_ptr()), 4096);
    // The library's lines about the refusal show with -v only (see CliRefusedStepTest).
    std::vector<std::string> args = c.args;
    args.push_back("-v");
    const CliResult r = run_cli(with_socket(args));
    EXPECT_TRUE(r.exited_with(1)) << c.what << ": " << describe(r);
    EXPECT_EQ(r.out, "") << c.what;
    // stderr must hold the library's error tag, its reason, and the tool's own "cannot " line.
    EXPECT_NE(r.err.find("[SharedMemory E]"), std::string::npos) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("the input offset is invalid"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zorvan-shm: cannot "), std::string::npos) << r.err;
    EXPECT_EQ(std::string(static_cast<char*>(region_->get_shm_ptr()), 4096), before) << c.what;
}

// 4096 and 4K both name the first byte past the 4 KiB region, and 1G lies far beyond it.
INSTANTIATE_TEST_SUITE_P(
    Commands, CliWordRefusalTest,
    ::testing::Values(WordRefusalCase{"wait_at_the_size", {"wait", "--offset", "4096"}},
                      WordRefusalCase{"notify_at_the_size", {"notify", "--offset", "4K"}},
                      WordRefusalCase{"notify_far_out", {"notify", "--offset", "1G"}}),
    [](const auto& info) { return std::string(info.param.what); });

// `hint` is a substring the single stderr line must contain.
struct WordUsageCase {
    const char* what;
    std::vector<std::string> args;
    const char* hint;
};

void PrintTo(const WordUsageCase& c, std::ostream* os) {
    *os << c.what;
}

// No server runs here, so /tmp/s is never served; each case must exit 2 on its arguments alone.
class CliWordUsageTest : public ::testing::TestWithParam<WordUsageCase> {};

TEST_P(CliWordUsageTest, BadUsageExitsTwoWithAOneLineHint) {
    const WordUsageCase& c = GetParam();
    const CliResult r = run_cli(c.args);
    EXPECT_TRUE(r.exited_with(2)) << c.what << ": " << describe(r);
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(one_line(r.err)) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.hint), std::string::npos) << c.what << ": " << r.err;
}

// The cases are a missing option, offset 6 (not a multiple of 4), timeouts that are not numbers,
// negative, or finer than a millisecond, and a user name where --server-uid takes a number. Each
// rejected value is quoted back.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliWordUsageTest,
    ::testing::Values(
        WordUsageCase{"wait_without_offset", {"wait", "--socket", "/tmp/s"}, "missing --offset"},
        WordUsageCase{"notify_without_socket", {"notify", "--offset", "0"}, "missing --socket"},
        WordUsageCase{"misaligned_offset",
                      {"notify", "--socket", "/tmp/s", "--offset", "6"},
                      "multiple of 4"},
        WordUsageCase{"timeout_not_a_number",
                      {"wait", "--socket", "/tmp/s", "--offset", "0", "--timeout", "soon"},
                      "'soon'"},
        WordUsageCase{"negative_timeout",
                      {"wait", "--socket", "/tmp/s", "--offset", "0", "--timeout", "-1"},
                      "'-1'"},
        WordUsageCase{"timeout_finer_than_a_millisecond",
                      {"wait", "--socket", "/tmp/s", "--offset", "0", "--timeout", "0.0001"},
                      "'0.0001'"},
        WordUsageCase{"notify_timeout_not_a_number",
                      {"notify", "--socket", "/tmp/s", "--offset", "0", "--timeout", "1,5"},
                      "'1,5'"},
        WordUsageCase{"wait_server_uid_given_as_a_name",
                      {"wait", "--socket", "/tmp/s", "--offset", "0", "--server-uid", "root"},
                      "--server-uid: 'root'"}),
    [](const auto& info) { return std::string(info.param.what); });

// Each command's own --help must start with its usage line, and the top-level --help must list the
// command on a line starting with two spaces and ending the name with a space.
TEST(CliWordHelpTest, BothCommandsHaveHelpAndAreListed) {
    const CliResult list = run_cli({"--help"});
    for (const char* command : {"wait", "notify"}) {
        const CliResult r = run_cli({command, "--help"});
        EXPECT_TRUE(r.exited_with(0)) << describe(r);
        // rfind from position 0 returns 0 only when the output starts with the text.
        EXPECT_EQ(r.out.rfind(std::string("usage: zorvan-shm ") + command, 0), 0u) << r.out;
        EXPECT_NE(list.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    }
}

}  // namespace
