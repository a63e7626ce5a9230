// The word calls in one process: refusals, stale values, timeouts, wake counts, threads that
// wait through another mapping, signals during a wait, and an object mapped read-only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "futex_waiters.h"
#include "test_support.h"
#include "zorvan/ipc.h"

namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::SharedMemory;
using zorvan_test::futex_waiters;
using zorvan_test::is_log_line;
using zorvan_test::split_lines;
using zorvan_test::StdoutCapture;
using zorvan_test::wait_for_futex_waiters;

// The region is 64 bytes, so 60 is the last offset whose four bytes still fit.
constexpr size_t kSize = 64;
constexpr size_t kLastWord = kSize - 4;
constexpr size_t kSeq = 8;    // the word the waiting tests use
constexpr size_t kData = 32;  // where they put the data the word announces
// A limit on waits that should end long before it; it only turns a hang into a failure.
constexpr int kGuardMs = 60000;
constexpr auto kGuard = std::chrono::milliseconds(kGuardMs);

const char kTag[] = "SharedMemory";

// Each test gets a fresh 64-byte region, released in TearDown before the leak check so that its
// descriptors do not count as left open.
class WordTest : public zorvan_test::FdLeakTest {
  protected:
    void SetUp() override {
        FdLeakTest::SetUp();
        shm_.reset(AndroidAshmem::create_ashmem("words", kSize));
        ASSERT_NE(shm_, nullptr);
    }

    void TearDown() override {
        shm_.reset();
        FdLeakTest::TearDown();
    }

    // A raw pointer into the mapping, used only for counting sleepers with futex_waiters().
    const uint32_t* word(size_t offset) const {
        return reinterpret_cast<const uint32_t*>(static_cast<const char*>(shm_->get_shm_ptr()) +
                                                 offset);
    }

    // Writes the word in the machine's byte order through the byte call; an ASSERT here ends only
    // this helper, not the test.
    void set_word(size_t offset, uint32_t value) {
        ASSERT_EQ(shm_->set_bytes(reinterpret_cast<const char*>(&value), sizeof(value), offset), 0);
    }

    uint32_t load(size_t offset) const {
        uint32_t value = 0;
        EXPECT_EQ(shm_->load_word(offset, &value), 0);
        return value;
    }

    // A copy of the whole region, compared before and after a call to show that the call changed
    // nothing.
    std::string bytes() const {
        return std::string(static_cast<const char*>(shm_->get_shm_ptr()), kSize);
    }

    std::unique_ptr<SharedMemory> shm_;
};

// --- arguments ----------------------------------------------------------------------------

enum class Call { Load, FetchAdd, Wait, Wake };

// The same names appear in the library's log lines and in the parameterized test names.
const char* call_name(Call call) {
    switch (call) {
        case Call::Load:
            return "load_word";
        case Call::FetchAdd:
            return "fetch_add_word";
        case Call::Wait:
            return "wait_word";
        default:
            return "wake_word";
    }
}

struct WordCase {
    std::string label;
    Call call;
    size_t offset;
    // Load: nonzero for a null `value`. FetchAdd: the delta. Wait: the timeout. Wake: the count.
    int arg;
    std::string message;  // empty: accepted
};

// GoogleTest prints a failing case's parameter through this instead of dumping its bytes.
void PrintTo(const WordCase& c, std::ostream* os) {
    *os << call_name(c.call) << " at offset " << c.offset << ", argument " << c.arg;
}

// Example: range_message(64, 61) gives "... shm-size(64) < offset(61) + 4 \n", with the space
// before the newline included.
std::string range_message(size_t size, size_t offset) {
    return "the input offset is invalid. shm-size(" + std::to_string(size) + ") < offset(" +
           std::to_string(offset) + ") + 4 \n";
}

std::string misaligned_message(size_t offset) {
    return "the input offset is misaligned. offset(" + std::to_string(offset) + ") % 4 != 0 \n";
}

// Four calls times ten offsets make 40 cases. Nine more test null, timeout and count arguments,
// and which check wins when two of them fail.
std::vector<WordCase> word_cases() {
    struct Row {
        const char* label;
        size_t offset;
        std::string message;
    };
    // Offsets every call answers alike. The range is tested before the alignment.
    const Row offsets[] = {
        {"FirstWord", 0, ""},
        {"LastWord", kLastWord, ""},
        {"Offset1", 1, misaligned_message(1)},
        {"Offset2", 2, misaligned_message(2)},
        {"Offset3", 3, misaligned_message(3)},
        {"MisalignedNearTheEnd", kLastWord - 2, misaligned_message(kLastWord - 2)},
        {"WordCrossesTheEnd", kLastWord + 1, range_message(kSize, kLastWord + 1)},
        {"OffsetAtSize", kSize, range_message(kSize, kSize)},
        {"AlignedOffsetNearMax", SIZE_MAX - 3, range_message(kSize, SIZE_MAX - 3)},
        {"OffsetMax", SIZE_MAX, range_message(kSize, SIZE_MAX)},
    };
    // A harmless argument for each call: a wait whose expected value is already stale.
    const int good_arg[] = {0, 1, -1, INT_MAX};
    std::vector<WordCase> cases;
    // Offset 61 is both misaligned and past the end, and SIZE_MAX - 3 is aligned but would wrap
    // when 4 is added; both expect the range message.
    for (Call call : {Call::Load, Call::FetchAdd, Call::Wait, Call::Wake}) {
        for (const Row& row : offsets) {
            // good_arg is indexed by the enum's order: Load gets a non-null value, FetchAdd a
            // delta of 1, Wait no limit, and Wake INT_MAX.
            cases.push_back(
                {row.label, call, row.offset, good_arg[static_cast<int>(call)], row.message});
        }
    }
    const std::string null_message = "the input buffer is invalid. \n";
    cases.push_back({"NullValue", Call::Load, 0, 1, null_message});
    // A bad offset is reported before a null value.
    cases.push_back({"NullValueBadOffset", Call::Load, kSize, 1, range_message(kSize, kSize)});
    auto timeout_message = [](int t) {
        return "the input timeout is invalid. timeout_ms(" + std::to_string(t) + ") < -1 \n";
    };
    cases.push_back({"TimeoutMinus2", Call::Wait, 0, -2, timeout_message(-2)});
    cases.push_back({"TimeoutMin", Call::Wait, 0, INT_MIN, timeout_message(INT_MIN)});
    // Offset 6 and timeout -2 both fail; the alignment message wins.
    cases.push_back({"TimeoutMinus2Misaligned", Call::Wait, 6, -2, misaligned_message(6)});
    auto count_message = [](int n) {
        return "the input count is invalid. count(" + std::to_string(n) + ") < 1 \n";
    };
    cases.push_back({"Count0", Call::Wake, 0, 0, count_message(0)});
    cases.push_back({"CountMinus1", Call::Wake, 0, -1, count_message(-1)});
    cases.push_back({"CountMin", Call::Wake, 0, INT_MIN, count_message(INT_MIN)});
    // The offset is checked before the count.
    cases.push_back({"Count0BadOffset", Call::Wake, kSize, 0, range_message(kSize, kSize)});
    return cases;
}

class WordArgumentTest : public WordTest, public ::testing::WithParamInterface<WordCase> {};

TEST_P(WordArgumentTest, AcceptedOrRefusedWithOneErrorLineChangingNothing) {
    const WordCase& c = GetParam();
    // Only offsets that name a whole word get 41, the value every accepted call is checked
    // against.
    if (c.offset <= kLastWord && c.offset % 4 == 0) {
        set_word(c.offset, 41);
    }
    const std::string before = bytes();

    // 7 is a sentinel: a refused call must leave it as it was.
    uint32_t value = 7;
    // Cleared so that an errno left over from earlier cannot pass as EINVAL.
    errno = 0;
    // Started after set_word, so only the call under test is captured.
    StdoutCapture capture;
    int rc = 0;
    switch (c.call) {
        case Call::Load:
            rc = shm_->load_word(c.offset, c.arg != 0 ? nullptr : &value);
            break;
        case Call::FetchAdd:
            rc = shm_->fetch_add_word(c.offset, static_cast<uint32_t>(c.arg), &value);
            break;
        case Call::Wait:
            rc = shm_->wait_word(c.offset, 40, c.arg);  // the word holds 41: stale
            break;
        case Call::Wake:
            rc = shm_->wake_word(c.offset, c.arg);
            break;
    }
    // Saved before stop(), whose flush, dup2 and close could change errno.
    const int err = errno;
    const auto lines = split_lines(capture.stop());

    if (c.message.empty()) {
        EXPECT_EQ(rc, 0);
        // lines[0] is streamed only when the expectation fails, that is, only when a line exists.
        EXPECT_TRUE(lines.empty()) << lines[0];
        if (c.call == Call::Load || c.call == Call::FetchAdd) {
            EXPECT_EQ(value, 41u);  // the value, or the value before the add
        }
        // The add of 1 takes 41 to 42. Every other accepted call leaves every byte as it was,
        // including a wake of up to INT_MAX with nobody waiting.
        if (c.call == Call::FetchAdd) {
            EXPECT_EQ(load(c.offset), 42u);
        } else {
            EXPECT_EQ(bytes(), before);
        }
        return;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINVAL) << std::strerror(err);
    // A second stop() returns the same text for the failure message.
    ASSERT_EQ(lines.size(), 1u) << capture.stop();
    EXPECT_TRUE(is_log_line(lines[0], kTag, 'E', call_name(c.call), c.message)) << lines[0];
    EXPECT_EQ(bytes(), before) << "a refused call changed the region";
    EXPECT_EQ(value, 7u) << "a refused call stored a value";
}

INSTANTIATE_TEST_SUITE_P(Cases, WordArgumentTest, ::testing::ValuesIn(word_cases()),
                         [](const ::testing::TestParamInfo<WordCase>& info) {
                             return std::string(call_name(info.param.call)) + "_" +
                                    info.param.label;
                         });

// In a 3-byte region, offset 0 plus 4 exceeds 3. Each call is therefore refused with "shm-size(3)
// < offset(0) + 4", one line apiece in call order.
TEST(WordShortRegionTest, RegionShorterThanAWordHasNoWord) {
    std::unique_ptr<SharedMemory> shm(AndroidAshmem::create_ashmem("three bytes", 3));
    ASSERT_NE(shm, nullptr);
    uint32_t value = 0;
    StdoutCapture capture;
    EXPECT_EQ(shm->load_word(0, &value), -1);
    EXPECT_EQ(shm->fetch_add_word(0, 1, &value), -1);
    EXPECT_EQ(shm->wait_word(0, 0, 0), -1);
    EXPECT_EQ(shm->wake_word(0), -1);
    const auto lines = split_lines(capture.stop());
    ASSERT_EQ(lines.size(), 4u);
    const char* funcs[] = {"load_word", "fetch_add_word", "wait_word", "wake_word"};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(is_log_line(lines[i], kTag, 'E', funcs[i], range_message(3, 0))) << lines[i];
    }
}

// --- values -------------------------------------------------------------------------------

TEST_F(WordTest, FetchAddReturnsThePreviousValueWrapsAndTouchesOnlyItsWord) {
    // 0xfffffffe + 1 gives 0xffffffff, and adding 3 more wraps modulo 2^32 to 2.
    set_word(kSeq, 0xfffffffeu);
    uint32_t previous = 0;
    ASSERT_EQ(shm_->fetch_add_word(kSeq, 1, &previous), 0);
    EXPECT_EQ(previous, 0xfffffffeu);
    ASSERT_EQ(shm_->fetch_add_word(kSeq, 3), 0);  // no previous wanted
    EXPECT_EQ(load(kSeq), 2u);

    // The word is the region's 4 bytes in the machine's byte order; its neighbours are untouched.
    uint32_t raw = 0;
    char* dst = reinterpret_cast<char*>(&raw);
    ASSERT_EQ(shm_->get_bytes(&dst, 4, kSeq, true), 0);
    EXPECT_EQ(raw, 2u);
    // The expected image is all zeros except the word, so the rest of the new region must read as
    // zero.
    std::string expected(kSize, '\0');
    std::memcpy(&expected[kSeq], &raw, 4);
    EXPECT_EQ(bytes(), expected);
}

// --- waiting without being woken ------------------------------------------------------------

class WordStaleTest : public WordTest, public ::testing::WithParamInterface<int> {};

TEST_P(WordStaleTest, WaitOnAStaleValueReturnsAtOnce) {
    // The word holds 7 while the wait expects 6, so the expected value is already stale.
    set_word(kSeq, 7);
    StdoutCapture capture;
    // Were the stale value not noticed, a wait with a limit would end in ETIMEDOUT, and one
    // without a limit would never end.
    EXPECT_EQ(shm_->wait_word(kSeq, 6, GetParam()), 0);
    EXPECT_EQ(capture.stop(), "");
}

// The three limits are none, zero, and one far beyond the test, named NoLimit, Ms0 and Ms60000.
INSTANTIATE_TEST_SUITE_P(Timeouts, WordStaleTest, ::testing::Values(-1, 0, kGuardMs),
                         [](const auto& info) {
                             return info.param < 0 ? std::string("NoLimit")
                                                   : "Ms" + std::to_string(info.param);
                         });

class WordTimeoutTest : public WordTest, public ::testing::WithParamInterface<int> {};

TEST_P(WordTimeoutTest, WaitThatNobodyEndsTimesOutWithoutALogLine) {
    // The word holds the expected 7 and nothing changes it, so each wait can end only by its
    // timeout; 0 returns at once.
    set_word(kSeq, 7);
    StdoutCapture capture;
    errno = 0;
    EXPECT_EQ(shm_->wait_word(kSeq, 7, GetParam()), -1);
    EXPECT_EQ(errno, ETIMEDOUT) << std::strerror(errno);
    EXPECT_EQ(capture.stop(), "");
    EXPECT_EQ(load(kSeq), 7u);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, WordTimeoutTest, ::testing::Values(0, 1, 50),
                         [](const auto& info) { return "Ms" + std::to_string(info.param); });

// --- waking threads -------------------------------------------------------------------------

TEST_F(WordTest, WakesAThreadWaitingThroughAnotherMappingAndPublishesTheData) {
    // A second object of the same region, mapped at another address.
    const int fd = fcntl(shm_->get_shm_info().shm_fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    std::unique_ptr<SharedMemory> reader(AndroidAshmem::attach_ashmem(fd));
    ASSERT_NE(reader, nullptr);
    // With the two mappings at different addresses, the wake must reach the sleeper through the
    // shared page, not through the address.
    ASSERT_NE(reader->get_shm_ptr(), shm_->get_shm_ptr());

    int result = -2;
    uint32_t seen = 0;
    std::string data(7, '\0');
    // Waits on 0; after waking it reads the word and the data through its own mapping.
    std::thread waiter([&] {
        result = reader->wait_word(kSeq, 0, kGuardMs);
        reader->load_word(kSeq, &seen);
        char* dst = data.data();
        reader->get_bytes(&dst, data.size(), kData, true);
    });
    // Counted before anything is written, so the wait really sleeps instead of finding a stale
    // value.
    const bool queued = wait_for_futex_waiters(word(kSeq), 1);
    // Data, then the add, then the wake: the reader must see "payload" once it sees the word at 1.
    EXPECT_EQ(shm_->set_bytes("payload", 7, kData), 0);
    EXPECT_EQ(shm_->fetch_add_word(kSeq, 1), 0);
    const int woken = shm_->wake_word(kSeq);
    waiter.join();

    EXPECT_TRUE(queued) << "the thread never slept on the word";
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(data, "payload");
}

TEST_F(WordTest, WakeWakesAtMostCountWaitersAndSaysHowMany) {
    constexpr int kWaiters = 3;
    std::vector<int> results(kWaiters, -2);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] { results[i] = shm_->wait_word(kSeq, 0, kGuardMs); });
    }
    const bool queued = wait_for_futex_waiters(word(kSeq), kWaiters);
    // The word never changes: a wake-up alone ends a wait, with 0.
    const int first = shm_->wake_word(kSeq, 2);
    // Counted between the two wakes. A wake of 2 out of 3 leaves 1 asleep, and the wake of 5 then
    // finds only that one.
    const int left = futex_waiters(word(kSeq));
    const int second = shm_->wake_word(kSeq, 5);
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_TRUE(queued);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(results, std::vector<int>(kWaiters, 0));
    EXPECT_EQ(shm_->wake_word(kSeq), 0) << "nobody is left to wake";
}

// --- signals --------------------------------------------------------------------------------

std::atomic<int> signals_handled{0};

// True while `sig` is pending for thread `tid` of this process: sent, not yet delivered.
bool signal_pending(pid_t tid, int sig) {
    // SigPnd in the thread's status is a hex mask of signals pending for that thread alone, with
    // signal n at bit n - 1. SIGUSR1 sent by pthread_kill is pending there.
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "SigPnd:") {
            std::string mask;
            status >> mask;
            return ((std::stoull(mask, nullptr, 16) >> (sig - 1)) & 1) != 0;
        }
    }
    // Also false when the file cannot be read or has no SigPnd line.
    return false;
}

// Runs in the signal handler, so it only bumps an atomic counter.
void count_signal(int) {
    signals_handled.fetch_add(1);
}

// SIGUSR1 runs a handler installed without SA_RESTART, so every signal interrupts the wait's
// system call.
class WordSignalTest : public WordTest {
  protected:
    void SetUp() override {
        WordTest::SetUp();
        signals_handled = 0;
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        // The old action is kept in saved_ and put back in TearDown.
        ASSERT_EQ(sigaction(SIGUSR1, &action, &saved_), 0);
    }

    void TearDown() override {
        sigaction(SIGUSR1, &saved_, nullptr);
        WordTest::TearDown();
    }

    struct sigaction saved_;
};

// With no limit, and with a limit far beyond the test.
class WordSignalWakeTest : public WordSignalTest, public ::testing::WithParamInterface<int> {};

TEST_P(WordSignalWakeTest, SignalsDoNotEndAWaitThatIsThenWoken) {
    constexpr int kSignals = 20;
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    int result = -2;
    std::thread waiter([&] {
        // The id is stored before the wait, so once the waiter is seen asleep, tid already holds
        // it.
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        result = shm_->wait_word(kSeq, 0, GetParam());
        done = true;
    });
    bool interrupted_while_asleep = wait_for_futex_waiters(word(kSeq), 1);
    // One signal at a time, each sent while the waiter sleeps on the word. Once the kernel has
    // delivered it the waiter has left the word's queue, so finding it queued again shows that
    // the wait went on. (Delivery is watched in /proc rather than through the handler, which a
    // sanitizer may run later.)
    int sent = 0;
    for (; sent < kSignals && interrupted_while_asleep; ++sent) {
        // pthread_kill aims the signal at the waiter's thread, not at the whole process.
        pthread_kill(waiter.native_handle(), SIGUSR1);
        interrupted_while_asleep =
            zorvan_test::wait_until([&] { return !signal_pending(tid, SIGUSR1); },
                                    zorvan_test::Polling{kGuard, std::chrono::milliseconds(1)}) &&
            wait_for_futex_waiters(word(kSeq), 1);
    }
    // Read before the word changes, so only a signal could have ended the wait by now.
    const bool ended_early = done.load();
    // The add and the wake end the wait the normal way, with 0 and the word at 1.
    EXPECT_EQ(shm_->fetch_add_word(kSeq, 1), 0);
    const int woken = shm_->wake_word(kSeq);
    waiter.join();

    EXPECT_TRUE(interrupted_while_asleep) << "after " << sent << " signals";
    EXPECT_FALSE(ended_early) << "a signal ended the wait";
    EXPECT_GT(signals_handled.load(), 0);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(load(kSeq), 1u);
}

// The parameters are no limit and 60000 ms; the test names leave the number out.
INSTANTIATE_TEST_SUITE_P(Timeouts, WordSignalWakeTest, ::testing::Values(-1, kGuardMs),
                         [](const auto& info) {
                             return info.param < 0 ? std::string("NoLimit") : std::string("Limit");
                         });

TEST_F(WordSignalTest, SignalsDuringATimedWaitLeaveItOnlyTheTimeThatIsLeft) {
    // A stream of signals until the wait ends. A wait that started over with its whole
    // timeout after each signal would not end while the signals keep coming.
    constexpr int kTimeoutMs = 200;
    std::atomic<bool> done{false};
    int result = -2;
    int err = 0;
    std::thread waiter([&] {
        // The word holds 0, the expected value, so only the 200 ms timeout can end this wait.
        result = shm_->wait_word(kSeq, 0, kTimeoutMs);
        // errno is read at once in the waiting thread, where it was set.
        err = errno;
        done = true;
    });
    int sent = 0;
    const bool ended = zorvan_test::wait_until(
        [&] { return done.load(); },
        zorvan_test::Polling{std::chrono::seconds(30), std::chrono::milliseconds(1), [&] {
                                 // Runs after every look that found the wait still going, so a
                                 // signal arrives about every millisecond until the wait ends.
                                 pthread_kill(waiter.native_handle(), SIGUSR1);
                                 ++sent;
                             }});
    waiter.join();

    EXPECT_TRUE(ended) << "the wait outlived " << sent << " signals";
    EXPECT_GT(signals_handled.load(), 0);
    // The signals do not make the wait return early with another error: it times out, and the word
    // stays 0.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, ETIMEDOUT) << std::strerror(err);
    EXPECT_EQ(load(kSeq), 0u);
}

// --- a read-only object ---------------------------------------------------------------------

// A region object whose mapping cannot be written: any write through it would fault.
class ReadOnlyMapping : public SharedMemory {
  public:
    // Maps the given descriptor read-only and fills the base's fields itself; a failed mmap leaves
    // them untouched.
    ReadOnlyMapping(int fd, size_t size) {
        void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            shm_info.shm_ptr = p;
            shm_info.shm_size = size;
            shm_info.is_valid = true;
        }
        // Marked not writable, which fetch_add_word refuses with EACCES.
        shm_writable = false;
    }
    ~ReadOnlyMapping() override {
        if (shm_info.is_valid) {
            munmap(shm_info.shm_ptr, shm_info.shm_size);
        }
    }
    // Both byte calls refuse, so the word calls that succeed below reach the mapping without them.
    int get_bytes(char**, size_t, size_t, bool) const override { return -1; }
    int set_bytes(const char*, size_t, size_t) override { return -1; }
};

TEST_F(WordTest, ReadOnlyObjectLoadsWaitsAndWakesButDoesNotAdd) {
    // Maps shm_'s descriptor without taking it; the destructor only unmaps.
    ReadOnlyMapping ro(shm_->get_shm_info().shm_fd, kSize);
    ASSERT_TRUE(ro.get_shm_info().is_valid);
    ASSERT_FALSE(ro.is_writable());
    // The word at kSeq becomes 5 through the writable object.
    ASSERT_EQ(shm_->fetch_add_word(kSeq, 5), 0);

    uint32_t value = 0;
    EXPECT_EQ(ro.load_word(kSeq, &value), 0);
    EXPECT_EQ(value, 5u);

    uint32_t previous = 99;
    StdoutCapture capture;
    errno = 0;
    // Not writable: the add fails with EACCES and one log line, and previous stays at 99.
    EXPECT_EQ(ro.fetch_add_word(kSeq, 1, &previous), -1);
    EXPECT_EQ(errno, EACCES) << std::strerror(errno);
    errno = 0;
    // Offset 9 is misaligned, and that EINVAL comes before the writability check.
    EXPECT_EQ(ro.fetch_add_word(kSeq + 1, 1, &previous), -1);  // the offset is tested first
    EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
    EXPECT_EQ(ro.wait_word(kSeq, 4, -1), 0);  // stale
    // A timeout of 0 ms logs nothing, so only the two fetch_add_word lines appear.
    EXPECT_EQ(ro.wait_word(kSeq, 5, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT) << std::strerror(errno);
    const auto lines = split_lines(capture.stop());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(
        is_log_line(lines[0], kTag, 'E', "fetch_add_word", "the region is not writable. \n"))
        << lines[0];
    EXPECT_TRUE(is_log_line(lines[1], kTag, 'E', "fetch_add_word", misaligned_message(kSeq + 1)))
        << lines[1];
    EXPECT_EQ(previous, 99u);
    // Neither refused add touched the word.
    EXPECT_EQ(load(kSeq), 5u);

    // Waits through the read-only mapping, woken through the writable one.
    int ro_result = -2;
    uint32_t ro_seen = 0;
    std::thread ro_waiter([&] {
        // Sleeps on 5 through the read-only mapping; the writer's add makes it 6.
        ro_result = ro.wait_word(kSeq, 5, kGuardMs);
        ro.load_word(kSeq, &ro_seen);
    });
    const bool ro_queued = wait_for_futex_waiters(word(kSeq), 1);
    EXPECT_EQ(shm_->fetch_add_word(kSeq, 1), 0);
    const int woken_by_writer = shm_->wake_word(kSeq);
    ro_waiter.join();
    EXPECT_TRUE(ro_queued);
    EXPECT_EQ(woken_by_writer, 1);
    EXPECT_EQ(ro_result, 0);
    EXPECT_EQ(ro_seen, 6u);

    // Waits through the writable mapping, woken through the read-only one.
    int result = -2;
    // The word stays 6, so only the wake through the read-only object, which writes nothing, ends
    // this wait.
    std::thread waiter([&] { result = shm_->wait_word(kSeq, 6, kGuardMs); });
    const bool queued = wait_for_futex_waiters(word(kSeq), 1);
    const int woken_by_reader = ro.wake_word(kSeq);
    waiter.join();
    EXPECT_TRUE(queued);
    EXPECT_EQ(woken_by_reader, 1);
    EXPECT_EQ(result, 0);
}

}  // namespace
