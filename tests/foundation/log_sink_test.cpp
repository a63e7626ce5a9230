// The log sink: the lines it receives, the way back to stdout, and a sink changed while other
// threads log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zorvan/ipc.h"
#include "zorvan/log.h"

namespace {

using Zorvan::ZorvanLogLevel;
using zorvan_test::StdoutCapture;

struct Received {
    unsigned level;
    std::string tag;
    std::string line;
    void* context;
};

// Collects what the sink receives.
struct Recorder {
    std::vector<Received> lines;
    std::string text() const {
        std::string all;
        for (const Received& r : lines) {
            all += r.line;
        }
        return all;
    }
};

void record(ZorvanLogLevel level, const char* tag, const char* line, void* context) {
    static_cast<Recorder*>(context)->lines.push_back(
        {static_cast<unsigned>(level), tag, line, context});
}

// Every case leaves the log as it found it: no sink, threshold Info.
class LogSinkTest : public zorvan_test::FdLeakTest {
  protected:
    void TearDown() override {
        Zorvan::set_zorvan_log_sink(nullptr, nullptr);
        Zorvan::set_zorvan_log_level(Zorvan::Info);
        FdLeakTest::TearDown();
    }
};

struct LineCase {
    const char* what;
    unsigned level;
    std::string tag;
    std::string message;
    std::string expected;  // empty: dropped by the threshold
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.what;
}

class LogSinkLineTest : public LogSinkTest, public ::testing::WithParamInterface<LineCase> {};

// The sink gets the line stdout would have got, and stdout gets nothing.
TEST_P(LogSinkLineTest, ReceivesTheLineStdoutWouldHaveGot) {
    const LineCase& c = GetParam();
    Recorder recorder;
    Zorvan::set_zorvan_log_sink(&record, &recorder);
    StdoutCapture capture;
    Zorvan::zorvan_log(static_cast<ZorvanLogLevel>(static_cast<std::uint8_t>(c.level)),
                       c.tag.c_str(), "file.cpp", "func", 7, "%s", c.message.c_str());
    EXPECT_EQ(capture.stop(), "");
    if (c.expected.empty()) {
        EXPECT_TRUE(recorder.lines.empty());
        return;
    }
    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_EQ(recorder.lines[0].level, c.level);
    EXPECT_EQ(recorder.lines[0].tag, c.tag);
    EXPECT_EQ(recorder.lines[0].line, c.expected);
    EXPECT_EQ(recorder.lines[0].context, &recorder);
}

const std::string kLongMessage = std::string(4999, 'm') + "\n";
const std::string kLongTag(3000, 't');

INSTANTIATE_TEST_SUITE_P(
    Lines, LogSinkLineTest,
    ::testing::Values(
        LineCase{"error", 3, "Tag", "msg\n", "[Tag E] <file.cpp:7::func()> msg\n"},
        LineCase{"info", 1, "Tag", "msg\n", "[Tag I] <file.cpp:7::func()> msg\n"},
        LineCase{"no newline", 2, "T", "no newline", "[T W] <file.cpp:7::func()> no newline"},
        LineCase{"empty message", 3, "T", "", "[T E] <file.cpp:7::func()> "},
        LineCase{"level 9", 9, "Tag", "x\n", "[Tag E] <file.cpp:7::func()> x\n"},
        LineCase{"below the threshold", 0, "Tag", "dropped\n", ""},
        LineCase{"message cut at 1023 bytes", 3, "Tag", kLongMessage,
                 "[Tag E] <file.cpp:7::func()> " + kLongMessage.substr(0, 1023)},
        LineCase{"tag of 3000 bytes", 3, kLongTag, kLongMessage,
                 "[" + kLongTag + " E] <file.cpp:7::func()> " + kLongMessage.substr(0, 1023)}));

TEST_F(LogSinkTest, TheThresholdAppliesBeforeTheSink) {
    Recorder recorder;
    Zorvan::set_zorvan_log_sink(&record, &recorder);
    Zorvan::set_zorvan_log_level(Zorvan::Error);
    Zorvan::zorvan_log(Zorvan::Warning, "Tag", "f", "g", 1, "dropped\n");
    Zorvan::zorvan_log(Zorvan::Error, "Tag", "f", "g", 2, "kept\n");
    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_EQ(recorder.lines[0].line, "[Tag E] <f:2::g()> kept\n");
}

// The library's own lines reach the sink byte for byte as they reach stdout without one.
TEST_F(LogSinkTest, LibraryLinesAreTheStdoutLines) {
    StdoutCapture capture;
    EXPECT_EQ(Zorvan::IPC::AndroidAshmem::attach_ashmem(-1), nullptr);
    const std::string printed = capture.stop();
    ASSERT_EQ(zorvan_test::split_lines(printed).size(), 2u) << printed;

    Recorder recorder;
    Zorvan::set_zorvan_log_sink(&record, &recorder);
    StdoutCapture quiet;
    EXPECT_EQ(Zorvan::IPC::AndroidAshmem::attach_ashmem(-1), nullptr);
    EXPECT_EQ(quiet.stop(), "");
    ASSERT_EQ(recorder.lines.size(), 2u);
    EXPECT_EQ(recorder.text(), printed);
    for (const Received& r : recorder.lines) {
        EXPECT_EQ(r.level, static_cast<unsigned>(Zorvan::Error));
        EXPECT_EQ(r.tag, "AndroidAshmem");
    }
}

TEST_F(LogSinkTest, NullSendsLinesToStdoutAgain) {
    Recorder recorder;
    Zorvan::set_zorvan_log_sink(&record, &recorder);
    StdoutCapture capture;
    Zorvan::zorvan_log(Zorvan::Error, "Tag", "f", "g", 1, "to the sink\n");
    Zorvan::set_zorvan_log_sink(nullptr, &recorder);
    Zorvan::zorvan_log(Zorvan::Error, "Tag", "f", "g", 2, "to stdout\n");
    EXPECT_EQ(capture.stop(), "[Tag E] <f:2::g()> to stdout\n");
    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_EQ(recorder.lines[0].line, "[Tag E] <f:1::g()> to the sink\n");
}

void clobber_errno(ZorvanLogLevel, const char*, const char*, void*) {
    errno = EIO;
}

TEST_F(LogSinkTest, ErrnoSurvivesTheSink) {
    Zorvan::set_zorvan_log_sink(&clobber_errno, nullptr);
    errno = ENOENT;
    Zorvan::zorvan_log(Zorvan::Error, "Tag", "f", "g", 1, "x\n");
    EXPECT_EQ(errno, ENOENT);
}

// A sink that logs: its line goes to stdout rather than into the sink again.
void log_from_sink(ZorvanLogLevel, const char*, const char* line, void* context) {
    static_cast<Recorder*>(context)->lines.push_back({0, "", line, context});
    Zorvan::zorvan_log(Zorvan::Error, "Inner", "f", "g", 9, "from the sink\n");
}

TEST_F(LogSinkTest, ALineLoggedByTheSinkGoesToStdout) {
    Recorder recorder;
    Zorvan::set_zorvan_log_sink(&log_from_sink, &recorder);
    StdoutCapture capture;
    Zorvan::zorvan_log(Zorvan::Error, "Outer", "f", "g", 1, "x\n");
    EXPECT_EQ(capture.stop(), "[Inner E] <f:9::g()> from the sink\n");
    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_EQ(recorder.lines[0].line, "[Outer E] <f:1::g()> x\n");
}

// A sink that hands over to another from inside its own call.
void hand_over(ZorvanLogLevel, const char*, const char* line, void* context) {
    auto* recorders = static_cast<Recorder*>(context);
    recorders[0].lines.push_back({0, "", line, context});
    Zorvan::set_zorvan_log_sink(&record, &recorders[1]);
}

TEST_F(LogSinkTest, TheSinkMayReplaceItself) {
    Recorder recorders[2];
    Zorvan::set_zorvan_log_sink(&hand_over, recorders);
    Zorvan::zorvan_log(Zorvan::Error, "Tag", "f", "g", 1, "first\n");
    Zorvan::zorvan_log(Zorvan::Error, "Tag", "f", "g", 2, "second\n");
    ASSERT_EQ(recorders[0].lines.size(), 1u);
    EXPECT_EQ(recorders[0].lines[0].line, "[Tag E] <f:1::g()> first\n");
    ASSERT_EQ(recorders[1].lines.size(), 1u);
    EXPECT_EQ(recorders[1].lines[0].line, "[Tag E] <f:2::g()> second\n");
}

// Sinks set one after another while threads log. Each setting gets a context of its own, which
// is retired as soon as the next setting returns: no call may see a retired context, a context
// given with the other sink, or another call still running.
struct Context {
    char sink;  // 'A' or 'B': the sink it was set with
    std::atomic<bool> retired{false};
    std::atomic<int> calls{0};
};

std::atomic<int> running_calls{0};
std::atomic<int> faults{0};
std::mutex delivered_mutex;
std::vector<std::string> delivered;

template <char kSink>
void checking_sink(ZorvanLogLevel, const char*, const char* line, void* context) {
    auto* c = static_cast<Context*>(context);
    if (running_calls.fetch_add(1) != 0 || c->sink != kSink || c->retired.load()) {
        ++faults;
    }
    ++c->calls;
    std::this_thread::yield();  // widens the window in which a change could meet this call
    {
        std::lock_guard<std::mutex> lock(delivered_mutex);
        delivered.emplace_back(line);
    }
    running_calls.fetch_sub(1);
}

TEST_F(LogSinkTest, SinkChangedWhileOtherThreadsLog) {
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 3000;
    constexpr int kSettings = 300;
    std::vector<std::unique_ptr<Context>> contexts;
    std::atomic<bool> start{false};
    std::atomic<int> finished{0};

    // The loggers start once the first sink is set.
    auto first = std::make_unique<Context>();
    first->sink = 'A';
    Context* previous = first.get();
    contexts.push_back(std::move(first));
    StdoutCapture capture;
    Zorvan::set_zorvan_log_sink(&checking_sink<'A'>, previous);
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([t, &start, &finished] {
            while (!start.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kLinesPerThread; ++i) {
                Zorvan::zorvan_log(Zorvan::Info, "Worker", "w.cpp", "run", t, "line %d\n", i);
            }
            ++finished;
        });
    }
    start = true;
    for (int k = 1; k < kSettings || finished.load() < kThreads; ++k) {
        auto context = std::make_unique<Context>();
        context->sink = "AB"[k % 2];
        Context* next = context.get();
        contexts.push_back(std::move(context));
        if (k % 5 == 4) {
            Zorvan::set_zorvan_log_sink(nullptr, next);  // a spell on stdout
        } else if (next->sink == 'A') {
            Zorvan::set_zorvan_log_sink(&checking_sink<'A'>, next);
        } else {
            Zorvan::set_zorvan_log_sink(&checking_sink<'B'>, next);
        }
        previous->retired = true;
        previous = next;
        std::this_thread::yield();
    }
    for (auto& logger : loggers) {
        logger.join();
    }
    Zorvan::set_zorvan_log_sink(nullptr, nullptr);
    const std::vector<std::string> printed = zorvan_test::split_lines(capture.stop());

    EXPECT_EQ(faults.load(), 0);
    int sink_calls = 0;
    for (const auto& c : contexts) {
        sink_calls += c->calls.load();
    }
    EXPECT_GT(sink_calls, 0);
    // Every line arrived once, whole, in the sinks or on stdout.
    std::vector<std::string> all = delivered;
    all.insert(all.end(), printed.begin(), printed.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kLinesPerThread));
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLinesPerThread, false));
    for (const std::string& line : all) {
        int t = -1;
        int i = -1;
        char tail = '\0';
        const bool parsed = std::sscanf(line.c_str(), "[Worker I] <w.cpp:%d::run()> line %d%c", &t,
                                        &i, &tail) == 3 &&
                            tail == '\n' && t >= 0 && t < kThreads && i >= 0 && i < kLinesPerThread;
        ASSERT_TRUE(parsed) << line;
        EXPECT_EQ(line, "[Worker I] <w.cpp:" + std::to_string(t) + "::run()> line " +
                            std::to_string(i) + "\n");
        EXPECT_FALSE(seen[t][i]) << line;
        seen[t][i] = true;
    }
}

// A child forked while other threads are in the sink, or setting one, logs through the sink at
// once: no lock of the log's stays held in the child by a thread the child does not have.
void count_line(ZorvanLogLevel, const char*, const char*, void* context) {
    static_cast<std::atomic<long>*>(context)->fetch_add(1, std::memory_order_relaxed);
}

void other_count_line(ZorvanLogLevel level, const char* tag, const char* line, void* context) {
    count_line(level, tag, line, context);
}

// How a forked child ended: 0 after logging its line, -1 if it did not end within the settle
// limit (killed), else its exit status or signal.
int child_logs_once() {
    const pid_t child = fork();
    if (child < 0) {
        return -2;
    }
    if (child == 0) {
        Zorvan::zorvan_log(Zorvan::Info, "fork", "log_sink_test.cpp", "child", __LINE__,
                           "the child's line\n");
        Zorvan::set_zorvan_log_sink(nullptr, nullptr);
        _exit(0);
    }
    int status = 0;
    const bool ended =
        zorvan_test::settles([&] { return waitpid(child, &status, WNOHANG) == child; },
                             [] { return std::string("the child still runs"); });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(LogSinkTest, ChildForkedWhileOtherThreadsLogNeverHangs) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr) {
        // Under valgrind every child of a threaded process reports the threads' state as lost,
        // and 1,000 forks take minutes; the plain and sanitizer runs fork as many.
        GTEST_SKIP() << "not under valgrind";
    }
    constexpr int kForks = 1000;
    constexpr int kLoggers = 4;
    std::atomic<long> lines{0};
    Zorvan::set_zorvan_log_sink(count_line, &lines);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int i = 0; i < kLoggers; ++i) {
        loggers.emplace_back([&stop, &lines, i] {
            while (!stop.load(std::memory_order_relaxed)) {
                Zorvan::zorvan_log(Zorvan::Info, "fork", "log_sink_test.cpp", "logger",
                                   __LINE__, "a line from thread %d\n", i);
                if (i == 0) {
                    // One thread also changes the sink, so forks land in the setter too.
                    Zorvan::set_zorvan_log_sink(other_count_line, &lines);
                    Zorvan::set_zorvan_log_sink(count_line, &lines);
                }
            }
        });
    }
    int hung = 0;
    int failed = 0;
    int forks = 0;
    for (; forks < kForks && hung == 0; ++forks) {  // one hang is enough to tell
        const int result = child_logs_once();
        hung += result == -1 ? 1 : 0;
        failed += result > 0 || result == -2 ? 1 : 0;
    }
    stop.store(true);
    for (std::thread& t : loggers) {
        t.join();
    }
    EXPECT_EQ(hung, 0) << "a child hung at its first line, fork " << forks << " of " << kForks;
    EXPECT_EQ(failed, 0);
    EXPECT_GT(lines.load(), 0);
}

}  // namespace
