// zorvan-shm pub and sub end to end: a publisher in the background fed through its stdin,
// subscribers in the background (and, where a test needs one that never reads, one of the
// library's own in this process), their output read back line by line.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zorvan/ipc.h>

#include "cli_process.h"
#include "flat_json.h"
#include "test_support.h"

namespace {

using zorvan_cli_test::BackgroundCli;
using zorvan_cli_test::CliResult;
using zorvan_cli_test::run_cli;
using zorvan_test::TempDir;

// Bounds the waits of the in-process subscriber; it only keeps a broken build from hanging.
constexpr int kPeekLimitMs = 30000;

bool path_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool exited_with(int status, int code) {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::string describe(const BackgroundCli& cli) {
    return "stdout:\n" + cli.out() + "\nstderr:\n" + cli.err();
}

// The state letter of /proc/PID/stat ('T' once stopped); 0 when it cannot be read.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(") ");
    return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

// Standard base64 (with padding) back to bytes; nullopt for anything else.
std::optional<std::string> from_base64(const std::string& text) {
    static const std::string kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        unsigned group = 0;
        size_t pads = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            const size_t digit = kDigits.find(c);
            if (c == '=' && j >= 2 && i + 4 == text.size() && (j == 3 || text[i + 3] == '=')) {
                ++pads;
            } else if (digit == std::string::npos || c == '\0' || pads != 0) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<unsigned>(c == '=' ? 0 : digit);
        }
        out += static_cast<char>(group >> 16);
        if (pads < 2) {
            out += static_cast<char>(group >> 8 & 0xff);
        }
        if (pads < 1) {
            out += static_cast<char>(group & 0xff);
        }
    }
    return out;
}

// One message as `sub --json` prints it.
struct JsonMessage {
    unsigned long long seq = 0;
    unsigned long long size = 0;
    std::string data;  // decoded
};

// Reads every line of `out` as `sub --json` prints a message: exactly the fields seq, size and
// data, in that order, data valid base64. A failure names the line that is not.
void read_json_messages(const std::string& out, std::vector<JsonMessage>& messages) {
    for (const std::string& line : zorvan_test::split_lines(out)) {
        const auto fields = zorvan_cli_test::parse_flat_json(line);
        ASSERT_TRUE(fields) << line;
        ASSERT_EQ(fields->size(), 3U) << line;
        const size_t seq_at = line.find("\"seq\":");
        const size_t size_at = line.find(",\"size\":");
        const size_t data_at = line.find(",\"data\":");
        ASSERT_TRUE(seq_at == 1 && seq_at < size_at && size_at < data_at &&
                    data_at != std::string::npos)
            << "fields out of order: " << line;
        ASSERT_FALSE(fields->at("seq").is_string) << line;
        ASSERT_FALSE(fields->at("size").is_string) << line;
        ASSERT_TRUE(fields->at("data").is_string) << line;
        const auto data = from_base64(fields->at("data").text);
        ASSERT_TRUE(data) << "not base64: " << line;
        messages.push_back(JsonMessage{std::stoull(fields->at("seq").text),
                                       std::stoull(fields->at("size").text), *data});
    }
}

// A channel served by `zorvan-shm pub` at a socket in a fresh directory, under a name no other
// test uses at the same time.
class ChannelCliTest : public ::testing::Test {
  protected:
    // Starts pub with `extra` options, its stdin a pipe the test feeds; waits until it serves.
    void start_pub(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"pub", "--socket", socket_, "--name", name_};
        args.insert(args.end(), extra.begin(), extra.end());
        pub_ = std::make_unique<BackgroundCli>(args, true);
        serving_line_ = pub_->wait_for_line("serving channel ");
        ASSERT_NE(serving_line_, "") << "pub did not start; " << describe(*pub_);
    }

    // Starts `zorvan-shm sub` on the channel with `extra` options; waits until it has
    // subscribed, so that it receives everything published from then on.
    std::unique_ptr<BackgroundCli> start_sub(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"sub", "--socket", socket_};
        args.insert(args.end(), extra.begin(), extra.end());
        auto sub = std::make_unique<BackgroundCli>(args);
        EXPECT_TRUE(zorvan_cli_test::wait_until_subscribed(sub->pid(), name_))
            << "sub did not subscribe; " << describe(*sub);
        return sub;
    }

    // pub's stdout from start to end: the channel's `settings` as its first line gives them, and
    // how its last line ends after "after " ("3 messages (end of input)"; "" for no last line).
    std::string pub_transcript(const std::string& settings, const std::string& stop) const {
        return "serving channel '" + name_ + "' at " + socket_ + " (" + settings + ")\n" +
               (stop.empty() ? "" : "stopped serving at " + socket_ + " after " + stop + "\n");
    }

    TempDir dir_;
    const std::string socket_ = dir_.file("c.sock");
    const std::string name_ = "cli-channel-" + std::to_string(getpid());
    std::unique_ptr<BackgroundCli> pub_;
    std::string serving_line_;
};

constexpr char kDefaults[] = "message size 4096, capacity 64, overflow block";

// --- publishing lines ------------------------------------------------------------------------

// A line of stdin and how sub's text output shows it: escaped as the tool escapes names, so
// that no message can break a line or forge one.
struct LineCase {
    std::string sent;
    std::string shown;
};

TEST_F(ChannelCliTest, EveryLineReachesEverySubscriberAsTextAndAsJsonUntilStdinEnds) {
    const std::vector<LineCase> lines = {
        {"hello", "hello"},
        {"", ""},
        {"tab\tthere", "tab\\tthere"},
        {"cr\rzorvan-shm: forged", "cr\\rzorvan-shm: forged"},
        {"esc\x1b[31mred", "esc\\x1b[31mred"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xff", "bad\\xff"},
        // CSI as UTF-8 and a right-to-left override.
        {"c1\xc2\x9b bidi\xe2\x80\xae", "c1\\u009b bidi\\u202e"},
        // The last line has no newline: it is a message all the same.
        {"last", "last"},
    };
    ASSERT_NO_FATAL_FAILURE(start_pub());
    auto text = start_sub();
    auto json = start_sub({"--json"});
    std::string input;
    std::string shown;
    for (const LineCase& line : lines) {
        input += (input.empty() ? "" : "\n") + line.sent;
        shown += line.shown + "\n";
    }
    ASSERT_TRUE(pub_->feed(input));
    pub_->close_stdin();

    EXPECT_TRUE(exited_with(pub_->wait_exit(), 0)) << describe(*pub_);
    EXPECT_EQ(pub_->out(), pub_transcript(kDefaults, "11 messages (end of input)"));
    EXPECT_EQ(pub_->err(), "");
    EXPECT_FALSE(path_exists(socket_)) << "pub left its socket file";

    // Both end by themselves once the publisher is gone and they have printed everything.
    EXPECT_TRUE(exited_with(text->wait_exit(), 0)) << describe(*text);
    EXPECT_EQ(text->out(), shown);
    EXPECT_EQ(text->err(), "");
    EXPECT_TRUE(exited_with(json->wait_exit(), 0)) << describe(*json);
    EXPECT_EQ(json->err(), "");
    std::vector<JsonMessage> messages;
    ASSERT_NO_FATAL_FAILURE(read_json_messages(json->out(), messages));
    ASSERT_EQ(messages.size(), lines.size()) << json->out();
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(messages[i].seq, i) << json->out();
        EXPECT_EQ(messages[i].size, lines[i].sent.size()) << "message " << i;
        EXPECT_EQ(messages[i].data, lines[i].sent) << "message " << i;
    }
}

// stdin is read 64 KiB at a time: a longer line is gathered whole, and the line after it starts
// where it ends.
TEST_F(ChannelCliTest, ALineLongerThanOneReadIsOneMessage) {
    std::string long_line;
    for (size_t i = 0; i < 200000; ++i) {
        long_line += static_cast<char>('a' + i % 26);
    }
    ASSERT_NO_FATAL_FAILURE(start_pub({"--message-size", "256K"}));
    auto json = start_sub({"--json"});
    ASSERT_TRUE(pub_->feed(long_line + "\nafter\n"));
    pub_->close_stdin();
    EXPECT_TRUE(exited_with(pub_->wait_exit(), 0)) << describe(*pub_);
    EXPECT_TRUE(exited_with(json->wait_exit(), 0)) << json->err();
    std::vector<JsonMessage> messages;
    ASSERT_NO_FATAL_FAILURE(read_json_messages(json->out(), messages));
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].size, long_line.size());
    EXPECT_TRUE(messages[0].data == long_line) << "the long line came back otherwise";
    EXPECT_EQ(messages[1].data, "after");
}

// With --binary the input goes out as it came, newlines and all, in messages of at most the
// message size.
TEST_F(ChannelCliTest, BinaryInputIsPublishedExactlyInMessagesOfAtMostTheMessageSize) {
    std::string input;
    for (int i = 0; i < 300; ++i) {
        input += static_cast<char>(i % 5 == 0 ? '\n' : (i * 37) & 0xff);
    }
    ASSERT_NO_FATAL_FAILURE(start_pub({"--binary", "--message-size", "16"}));
    auto json = start_sub({"--json"});
    ASSERT_TRUE(pub_->feed(input));
    pub_->close_stdin();
    EXPECT_TRUE(exited_with(pub_->wait_exit(), 0)) << describe(*pub_);
    EXPECT_TRUE(exited_with(json->wait_exit(), 0)) << describe(*json);
    std::vector<JsonMessage> messages;
    ASSERT_NO_FATAL_FAILURE(read_json_messages(json->out(), messages));
    std::string received;
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].seq, i);
        EXPECT_EQ(messages[i].size, messages[i].data.size()) << "message " << i;
        EXPECT_GE(messages[i].size, 1U) << "message " << i;
        EXPECT_LE(messages[i].size, 16U) << "message " << i;
        received += messages[i].data;
    }
    EXPECT_EQ(received, input);
    EXPECT_NE(pub_->out().find("after " + std::to_string(messages.size()) +
                               " messages (end of "
                               "input)\n"),
              std::string::npos)
        << pub_->out();
}

struct TooLongCase {
    const char* what;
    std::string input;
    bool input_ends;        // stdin is closed after the input
    std::string published;  // what a subscriber printed
    int line;               // the line pub names
};

void PrintTo(const TooLongCase& c, std::ostream* os) {
    *os << c.what;
}

class ChannelTooLongTest : public ChannelCliTest,
                           public ::testing::WithParamInterface<TooLongCase> {};

// A line of exactly the message size goes out; a longer one stops pub with exit 1 and one line,
// even before the line ends; subscribers keep what came before it and end.
TEST_P(ChannelTooLongTest, ALineLongerThanTheMessageSizeStopsPubWithExitOne) {
    const TooLongCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_pub({"--message-size", "8"}));
    auto sub = start_sub();
    ASSERT_TRUE(pub_->feed(c.input));
    if (c.input_ends) {
        pub_->close_stdin();
    }
    EXPECT_TRUE(exited_with(pub_->wait_exit(), 1)) << describe(*pub_);
    EXPECT_EQ(pub_->err(), "zorvan-shm: line " + std::to_string(c.line) +
                               " is longer than a message holds (8 bytes, see --message-size); "
                               "the lines before it were published\n");
    EXPECT_EQ(pub_->out(), pub_transcript("message size 8, capacity 64, overflow block", ""));
    EXPECT_FALSE(path_exists(socket_));
    EXPECT_TRUE(exited_with(sub->wait_exit(), 0)) << describe(*sub);
    EXPECT_EQ(sub->out(), c.published);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelTooLongTest,
    ::testing::Values(TooLongCase{"ended_by_a_newline", "short\n12345678\n123456789\nafter\n", true,
                                  "short\n12345678\n", 3},
                      TooLongCase{"before_the_line_ends", "short\n123456789", false, "short\n", 2}),
    [](const auto& info) { return std::string(info.param.what); });

// --- sub's ways to end ---------------------------------------------------------------------------

TEST_F(ChannelCliTest, CountEndsSubAfterThatManyMessagesWhilePubGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start_pub());
    auto two = start_sub({"--count", "2"});
    auto all = start_sub();
    ASSERT_TRUE(pub_->feed("one\ntwo\nthree\n"));
    EXPECT_TRUE(exited_with(two->wait_exit(), 0)) << describe(*two);
    EXPECT_EQ(two->out(), "one\ntwo\n");
    EXPECT_EQ(two->err(), "");
    pub_->close_stdin();
    EXPECT_TRUE(exited_with(pub_->wait_exit(), 0)) << describe(*pub_);
    EXPECT_EQ(pub_->out(), pub_transcript(kDefaults, "3 messages (end of input)"));
    EXPECT_TRUE(exited_with(all->wait_exit(), 0)) << describe(*all);
    EXPECT_EQ(all->out(), "one\ntwo\nthree\n");
}

// Nothing is published: the limit passes whatever the machine's speed.
TEST_F(ChannelCliTest, TimeoutWithoutAMessageExitsOneWithOneLine) {
    ASSERT_NO_FATAL_FAILURE(start_pub());
    const CliResult r = run_cli({"sub", "--socket", socket_, "--timeout", "0.2"});
    EXPECT_TRUE(r.exited_with(1)) << r.status << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zorvan-shm: timed out: no message within 0.2 s\n");
    pub_->close_stdin();
    EXPECT_TRUE(exited_with(pub_->wait_exit(), 0)) << describe(*pub_);
}

// A subscriber that was stopped while the ring (of one message) went round: it reads the one
// message still there, numbered as published, and says how many it lost.
TEST_F(ChannelCliTest, JsonSeqShowsTheMessagesOverwrittenBeforeSubReadThem) {
    ASSERT_NO_FATAL_FAILURE(start_pub({"--capacity", "1", "--overflow", "overwrite"}));
    auto sub = start_sub({"--json"});
    ASSERT_EQ(kill(sub->pid(), SIGSTOP), 0);
    ASSERT_TRUE(zorvan_test::wait_until([&] { return process_state(sub->pid()) == 'T'; }))
        << "sub did not stop";
    ASSERT_TRUE(pub_->feed("1\n2\n3\n"));
    pub_->close_stdin();
    EXPECT_TRUE(exited_with(pub_->wait_exit(), 0)) << describe(*pub_);
    EXPECT_EQ(pub_->out(), pub_transcript("message size 4096, capacity 1, overflow overwrite",
                                          "3 messages (end of input)"));
    ASSERT_EQ(kill(sub->pid(), SIGCONT), 0);
    EXPECT_TRUE(exited_with(sub->wait_exit(), 0)) << describe(*sub);
    EXPECT_EQ(sub->out(), "{\"seq\":2,\"size\":1,\"data\":\"Mw==\"}\n");
    EXPECT_EQ(sub->err(),
              "zorvan-shm: 2 messages were overwritten before this subscriber read "
              "them\n");
}

struct AttachFailureCase {
    const char* what;
    bool region_served;  // a region (no channel) is served at the path
    std::string reason;  // after "zorvan-shm: ", PATH for the socket path
};

void PrintTo(const AttachFailureCase& c, std::ostream* os) {
    *os << c.what;
}

class ChannelAttachFailureTest : public ::testing::TestWithParam<AttachFailureCase> {};

TEST_P(ChannelAttachFailureTest, SubThatCannotSubscribeExitsOneWithOneLine) {
    const AttachFailureCase& c = GetParam();
    TempDir dir;
    const std::string socket = dir.file("s");
    std::unique_ptr<BackgroundCli> server;
    if (c.region_served) {
        server = std::make_unique<BackgroundCli>(
            std::vector<std::string>{"serve", "--socket", socket, "--size", "4K"});
        ASSERT_NE(server->wait_for_line("serving "), "") << server->err();
    }
    const CliResult r = run_cli({"sub", "--socket", socket, "--timeout", "10"});
    EXPECT_TRUE(r.exited_with(1)) << c.what << ": " << r.status << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    std::string reason = c.reason;
    reason.replace(reason.find("PATH"), 4, socket);
    EXPECT_EQ(r.err, "zorvan-shm: " + reason + "\n") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelAttachFailureTest,
    ::testing::Values(AttachFailureCase{"nothing_there", false, "nothing at PATH"},
                      AttachFailureCase{"a_region_served", true,
                                        "what is served at PATH is no channel this tool can "
                                        "read"}),
    [](const auto& info) { return std::string(info.param.what); });

// pub takes 16 subscribers, the channel's default; this process holds them all.
TEST_F(ChannelCliTest, SubTurnedAwayByAFullChannelSaysSo) {
    ASSERT_NO_FATAL_FAILURE(start_pub());
    std::vector<std::unique_ptr<Zorvan::IPC::Subscriber>> taken;
    for (int i = 0; i < 16; ++i) {
        taken.push_back(Zorvan::IPC::Subscriber::attach(socket_));
        ASSERT_NE(taken.back(), nullptr) << "subscriber " << i << ": " << std::strerror(errno);
    }
    const CliResult r = run_cli({"sub", "--socket", socket_});
    EXPECT_TRUE(r.exited_with(1)) << r.status << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zorvan-shm: the channel at " + socket_ + " has all the subscribers it takes\n");
    pub_->close_stdin();
    EXPECT_TRUE(exited_with(pub_->wait_exit(), 0)) << describe(*pub_);
}

// --- pub's ways to end -----------------------------------------------------------------------

struct StopCase {
    int signal;
    const char* name;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class ChannelStopTest : public ChannelCliTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ChannelStopTest, SignalStopsPubCleanlyAndEndsItsSubscribers) {
    ASSERT_NO_FATAL_FAILURE(start_pub());
    auto sub = start_sub();
    ASSERT_TRUE(pub_->feed("before\n"));
    const int status = pub_->stop(GetParam().signal);
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status << "; " << describe(*pub_);
    // The line fed may or may not have been read before the signal; once published, it reaches
    // the subscriber before the end does.
    const std::string name = GetParam().name;
    const bool published = pub_->out() == pub_transcript(kDefaults, "1 message (" + name + ")");
    if (!published) {
        EXPECT_EQ(pub_->out(), pub_transcript(kDefaults, "0 messages (" + name + ")"));
    }
    EXPECT_FALSE(path_exists(socket_));
    EXPECT_TRUE(exited_with(sub->wait_exit(), 0)) << describe(*sub);
    EXPECT_EQ(sub->out(), published ? "before\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ChannelStopTest,
                         ::testing::Values(StopCase{SIGTERM, "SIGTERM"}, StopCase{SIGINT, "SIGINT"},
                                           StopCase{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A full ring: a subscriber of this process takes the first message of a ring of one and
// holds it, so the second finds the ring full.
struct OverflowCase {
    const char* policy;
    bool stop_with_sigterm;  // pub waits for room until stopped
    int exit_code;
    std::string stop;  // how pub's last stdout line ends, after "after "; "" for none
    std::string err;
};

void PrintTo(const OverflowCase& c, std::ostream* os) {
    *os << c.policy;
}

class ChannelOverflowTest : public ChannelCliTest,
                            public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(ChannelOverflowTest, AFullRingDoesWhatOverflowSays) {
    const OverflowCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_pub({"--capacity", "1", "--overflow", c.policy}));
    const auto holder = Zorvan::IPC::Subscriber::attach(socket_);
    ASSERT_NE(holder, nullptr) << std::strerror(errno);
    ASSERT_TRUE(pub_->feed("1\n"));
    size_t size = 0;
    const void* first = holder->peek(&size, kPeekLimitMs);
    ASSERT_NE(first, nullptr) << std::strerror(errno);
    EXPECT_EQ(std::string(static_cast<const char*>(first), size), "1");
    ASSERT_TRUE(pub_->feed("2\n3\n"));
    int status = -1;
    if (c.stop_with_sigterm) {
        status = pub_->stop(SIGTERM);
    } else {
        pub_->close_stdin();
        status = pub_->wait_exit();
    }
    EXPECT_TRUE(exited_with(status, c.exit_code)) << "status " << status << "; " << describe(*pub_);
    EXPECT_EQ(
        pub_->out(),
        pub_transcript(std::string("message size 4096, capacity 1, overflow ") + c.policy, c.stop));
    EXPECT_EQ(pub_->err(), c.err);
    EXPECT_FALSE(path_exists(socket_));
}

INSTANTIATE_TEST_SUITE_P(
    Policies, ChannelOverflowTest,
    ::testing::Values(OverflowCase{"block", true, 0, "1 message (SIGTERM)", ""},
                      OverflowCase{"fail", false, 1, "",
                                   "zorvan-shm: the ring is full: a subscriber has not read its "
                                   "oldest message (--overflow fail); 1 message was published\n"},
                      OverflowCase{"overwrite", false, 0, "3 messages (end of input)", ""}),
    [](const auto& info) { return std::string(info.param.policy); });

}  // namespace
