// The log line format, the threshold rules, the message buffer limit and base names.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "test_support.h"
#include "zorvan/log.h"

namespace {

using Zorvan::ZorvanLogLevel;
using zorvan_test::FdLeakTest;
using zorvan_test::StdoutCapture;

ZorvanLogLevel level_of(unsigned value) {
    return static_cast<ZorvanLogLevel>(static_cast<std::uint8_t>(value));
}

// Prints one line at `level` and returns what reached stdout.
std::string log_at(ZorvanLogLevel level, const char* message = "msg\n") {
    StdoutCapture capture;
    Zorvan::zorvan_log(level, "Tag", "file.cpp", "func", 7, "%s", message);
    return capture.stop();
}

// The threshold is process state: every case leaves it at its initial Info.
class LogTest : public FdLeakTest {
  protected:
    void TearDown() override {
        Zorvan::set_zorvan_log_level(Zorvan::Info);
        FdLeakTest::TearDown();
    }
};

TEST_F(LogTest, PrintsFieldsInLineOrderWithoutAddingANewline) {
    StdoutCapture capture;
    Zorvan::zorvan_log(Zorvan::Warning, "SomeTag", "some_file.cpp", "some_func", 1234,
                       "value %d and %s\n", -5, "text");
    Zorvan::zorvan_log(Zorvan::Error, "T", "f.cpp", "g", 0, "no newline");
    Zorvan::zorvan_log(Zorvan::Error, "T", "f.cpp", "g", -1, "%s", "");
    EXPECT_EQ(capture.stop(),
              "[SomeTag W] <some_file.cpp:1234::some_func()> value -5 and text\n"
              "[T E] <f.cpp:0::g()> no newline"
              "[T E] <f.cpp:-1::g()> ");
}

TEST_F(LogTest, MacroFillsBaseNameFunctionAndLine) {
    StdoutCapture capture;
    const int line = __LINE__ + 1;
    ZORVAN_LOG(Zorvan::Error, "MacroTag", "n=%d\n", 3);
    EXPECT_EQ(capture.stop(),
              "[MacroTag E] <log_test.cpp:" + std::to_string(line) + "::TestBody()> n=3\n");
}

// Runs before any set_zorvan_log_level in this process (each case is its own process).
TEST_F(LogTest, InitialThresholdIsInfo) {
    EXPECT_EQ(log_at(Zorvan::Debug), "");
    EXPECT_EQ(log_at(Zorvan::Info), "[Tag I] <file.cpp:7::func()> msg\n");
    EXPECT_EQ(log_at(Zorvan::Warning), "[Tag W] <file.cpp:7::func()> msg\n");
    EXPECT_EQ(log_at(Zorvan::Error), "[Tag E] <file.cpp:7::func()> msg\n");
    EXPECT_EQ(log_at(level_of(9)), "[Tag E] <file.cpp:7::func()> msg\n");
}

struct ThresholdCase {
    unsigned threshold;
    unsigned level;
    char letter;  // '\0': the line is dropped
};

void PrintTo(const ThresholdCase& c, std::ostream* os) {
    *os << "threshold " << c.threshold << ", level " << c.level;
}

class LogThresholdTest : public LogTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(LogThresholdTest, PrintsOnlyAtOrAboveTheThreshold) {
    const ThresholdCase& c = GetParam();
    Zorvan::set_zorvan_log_level(level_of(c.threshold));
    const std::string expected =
        c.letter == '\0' ? "" : std::string("[Tag ") + c.letter + "] <file.cpp:7::func()> msg\n";
    EXPECT_EQ(log_at(level_of(c.level)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LogThresholdTest,
    ::testing::Values(
        // Debug lets everything through, each level with its letter.
        ThresholdCase{0, 0, 'D'}, ThresholdCase{0, 1, 'I'}, ThresholdCase{0, 2, 'W'},
        ThresholdCase{0, 3, 'E'},
        // Error drops Info and Warning.
        ThresholdCase{3, 1, '\0'}, ThresholdCase{3, 2, '\0'}, ThresholdCase{3, 3, 'E'},
        // Thresholds above Error silence levels 0..3; a level at or above still prints "E".
        ThresholdCase{4, 0, '\0'}, ThresholdCase{4, 3, '\0'}, ThresholdCase{4, 4, 'E'},
        ThresholdCase{4, 9, 'E'}, ThresholdCase{200, 3, '\0'}, ThresholdCase{200, 199, '\0'},
        ThresholdCase{200, 200, 'E'}, ThresholdCase{255, 3, '\0'}, ThresholdCase{255, 254, '\0'},
        ThresholdCase{255, 255, 'E'},
        // Back to Info after a higher threshold.
        ThresholdCase{1, 0, '\0'}, ThresholdCase{1, 1, 'I'}));

struct LengthCase {
    size_t length;  // bytes of the message, its last byte a newline
    size_t printed;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.length << " bytes";
}

class LogLengthTest : public LogTest, public ::testing::WithParamInterface<LengthCase> {};

// Messages are cut to 1023 bytes; a cut newline is lost, so the next line runs on.
TEST_P(LogLengthTest, CutsMessagesTo1023Bytes) {
    const LengthCase& c = GetParam();
    std::string message(c.length - 1, 'x');
    for (size_t i = 0; i < message.size(); i += 100) {
        message[i] = static_cast<char>('0' + (i / 100) % 10);  // detects a shifted cut
    }
    message += '\n';
    StdoutCapture capture;
    Zorvan::zorvan_log(Zorvan::Error, "Tag", "file.cpp", "func", 7, "%s", message.c_str());
    Zorvan::zorvan_log(Zorvan::Error, "Tag", "file.cpp", "func", 8, "next\n");
    EXPECT_EQ(capture.stop(), "[Tag E] <file.cpp:7::func()> " + message.substr(0, c.printed) +
                                  "[Tag E] <file.cpp:8::func()> next\n");
}

INSTANTIATE_TEST_SUITE_P(Lengths, LogLengthTest,
                         ::testing::Values(LengthCase{1022, 1022}, LengthCase{1023, 1023},
                                           LengthCase{1024, 1023}, LengthCase{1025, 1023},
                                           LengthCase{5000, 1023}));

TEST_F(LogTest, FormattedArgumentsCountTowardTheLimit) {
    const std::string head(1020, 'h');
    StdoutCapture capture;
    Zorvan::zorvan_log(Zorvan::Error, "Tag", "f", "g", 1, "%s%d\n", head.c_str(), 123456);
    EXPECT_EQ(capture.stop(), "[Tag E] <f:1::g()> " + head + "123");
}

struct SrcNameCase {
    const char* path;
    size_t base_offset;  // where the base name starts inside `path`
};

void PrintTo(const SrcNameCase& c, std::ostream* os) {
    *os << '"' << c.path << '"';
}

class SrcNameTest : public ::testing::TestWithParam<SrcNameCase> {};

// The result points into `path` itself: nothing is copied.
TEST_P(SrcNameTest, PointsAtTheBaseNameInsideThePath) {
    const SrcNameCase& c = GetParam();
    EXPECT_EQ(Zorvan::zorvan_get_src_name(c.path), c.path + c.base_offset) << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SrcNameTest,
    ::testing::Values(SrcNameCase{"src/log/log.cpp", 8},       // after the last '/'
                      SrcNameCase{"/abs/path/x.h", 10},        //
                      SrcNameCase{"C:\\src\\win\\w.cpp", 11},  // backslashes only
                      SrcNameCase{"a/b\\c.cpp", 2},  // a '/' present: backslashes are not searched
                      SrcNameCase{"a\\b/c\\d.cpp", 4},  //
                      SrcNameCase{"plain.cpp", 0},      // no separator: the same pointer
                      SrcNameCase{"", 0},               //
                      SrcNameCase{"dir/", 4},           // trailing separator: the terminating zero
                      SrcNameCase{"dir\\", 4},          //
                      SrcNameCase{"/", 1}));

}  // namespace
