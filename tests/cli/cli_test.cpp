// zorvan-shm end to end: the tool runs as a child process, a server in the background.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zorvan/ipc.h>

#include "child_process.h"
#include "cli_process.h"
#include "flat_json.h"
#include "test_support.h"

namespace {

using zorvan_cli_test::BackgroundCli;
using zorvan_cli_test::CliResult;
using zorvan_cli_test::make_stale_socket;
using zorvan_cli_test::run_cli;
using zorvan_cli_test::run_cli_as;
using zorvan_test::TempDir;

// Uses lstat rather than stat, so a symbolic link counts as present even when its target is gone,
// and a socket file is seen as a file of its own rather than followed. TearDown and the stop tests
// rely on this to prove the socket file itself was removed.
bool path_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Folds a finished run into one failure message: the status as CliResult holds it, then all of
// stdout and all of stderr. It is streamed after a failed expectation, so a passing test never
// builds the text's output.
std::string describe(const CliResult& r) {
    return "status " + std::to_string(r.status) + ", stdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// The lines the tool printed itself on stderr (the library's lines start with '[').
std::vector<std::string> tool_lines(const std::string& err) {
    // Lines are collected in the order they were printed, so a test that expects one tool line
    // also proves it was not printed twice.
    std::vector<std::string> lines;
    for (const std::string& line : zorvan_test::split_lines(err)) {
        if (line.rfind("zorvan-shm", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Bytes that include zero bytes and every other value.
std::string binary_bytes(size_t n, unsigned seed) {
    // Each call starts a fresh generator, so two calls with the same seed and length return
    // identical strings; tests pass different seeds so data from one step never matches another by
    // chance.
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = (i % 7 == 0) ? '\0' : static_cast<char>(gen() & 0xff);
    }
    return bytes;
}

// Opens in binary mode so no byte is translated. The temporary stream is flushed and closed at the
// end of the statement, before the tool is started on the file. An empty string makes an empty
// file.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

// Closes the descriptor it was given.
class OwnedFd {
  public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // Copying is deleted so that exactly one object closes a given descriptor.
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// --- usage ---------------------------------------------------------------------------------

struct UsageCase {
    const char* what;
    std::vector<std::string> args;
    const char* hint;  // a fragment of the one-line hint on stderr
};

// GoogleTest prints a failing parameter through this overload; printing only the description keeps
// the output short and free of control bytes that some cases carry.
void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.what;
}

class CliUsageTest : public ::testing::TestWithParam<UsageCase> {};

// A usage error must exit with 2, print nothing on stdout, and print exactly one line on stderr
// that contains the hint and points to --help.
TEST_P(CliUsageTest, BadUsageExitsTwoWithAOneLineHint) {
    const UsageCase& c = GetParam();
    const CliResult r = run_cli(c.args);
    EXPECT_TRUE(r.exited_with(2)) << c.what << ": " << describe(r);
    EXPECT_EQ(r.out, "") << c.what;
    ASSERT_FALSE(r.err.empty()) << c.what;
    // The only newline must be the last byte. A message with no newline at all also fails, since
    // find returns npos, which never equals size minus one.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": more than one line:\n" << r.err;
    EXPECT_NE(r.err.find(c.hint), std::string::npos) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << c.what << ": " << r.err;
}

// "/tmp/" is 5 bytes and the 103 'p's bring it to 108, the size of sun_path on Linux, which leaves
// no room for the terminating zero; the case expects the hint to name 108 bytes.
const std::string kLongPath = "/tmp/" + std::string(103, 'p');  // 108 bytes

// Several values sit just past a limit: 18446744073709551616 is 2^64, one past the largest
// unsigned 64-bit offset; 8589934592G is 2^33 times 2^30, that is 2^63 bytes, one past the largest
// signed 64-bit file size; the timeout 18446744073709551.616 s is 2^64 ms; 2M is 2097152 = 2^21,
// twice the largest ring of 1048576; 1025M is one mebibyte past 1073741824.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsageTest,
    ::testing::Values(
        UsageCase{"no command", {}, "no command given"},
        UsageCase{"unknown command", {"serv"}, "unknown command 'serv' (did you mean 'serve'?)"},
        UsageCase{"misspelt command", {"notfy"}, "unknown command 'notfy' (did you mean 'notify'?)"},
        UsageCase{"unknown command near nothing",
                  {"frobnicate"},
                  "unknown command 'frobnicate' (see 'zorvan-shm --help')"},
        UsageCase{"help about an unknown command",
                  {"help", "sbu"},
                  "unknown command 'sbu' (did you mean 'sub'?)"},
        UsageCase{"help about two commands", {"help", "info", "read"}, "help takes one COMMAND"},
        UsageCase{"misspelt option",
                  {"info", "--sokcet", "/tmp/s"},
                  "zorvan-shm info: unknown option --sokcet (did you mean --socket?) (see "
                  "'zorvan-shm info --help')"},
        // What the hint quotes is escaped: it stays one line that shows every byte.
        UsageCase{"unknown command with a line break",
                  {"x\n[forged"},
                  "unknown command 'x\\n[forged'"},
        UsageCase{"size with C1 and bidirectional controls",
                  {"serve", "--socket", "/tmp/s", "--size", "1\xc2\x9b\x9b\xe2\x80\xae"},
                  "--size: '1\\u009b\\x9b\\u202e'"},
        UsageCase{"serve without a socket", {"serve", "--size", "1K"}, "missing --socket"},
        UsageCase{
            "serve without a size or file", {"serve", "--socket", "/tmp/s"}, "--size or --file"},
        UsageCase{"serve with both size and file",
                  {"serve", "--socket", "/tmp/s", "--size", "1K", "--file", "/etc/hostname"},
                  "--size or --file"},
        UsageCase{"bad size suffix", {"serve", "--socket", "/tmp/s", "--size", "12Q"}, "'12Q'"},
        UsageCase{"negative size", {"serve", "--socket", "/tmp/s", "--size", "-1"}, "'-1'"},
        UsageCase{"zero size", {"serve", "--socket", "/tmp/s", "--size", "0"}, "--size"},
        UsageCase{"size beyond the largest file",
                  {"serve", "--socket", "/tmp/s", "--size", "8589934592G"},
                  "--size"},
        UsageCase{"empty socket path", {"info", "--socket", ""}, "--socket"},
        UsageCase{"socket path too long", {"info", "--socket", kLongPath}, "108 bytes"},
        UsageCase{"bad offset", {"read", "--socket", "/tmp/s", "--offset", "1.5"}, "'1.5'"},
        UsageCase{"bad length", {"read", "--socket", "/tmp/s", "--length", "x"}, "'x'"},
        UsageCase{"offset overflow",
                  {"write", "--socket", "/tmp/s", "--offset", "18446744073709551616"},
                  "--offset"},
        UsageCase{"option of another command",
                  {"info", "--socket", "/tmp/s", "--offset", "1"},
                  "unknown option --offset"},
        UsageCase{"positional argument", {"info", "/tmp/s"}, "unexpected argument"},
        UsageCase{"missing value", {"read", "--socket"}, "needs a value"},
        UsageCase{"bad log level", {"demo", "--log-level", "verbose"}, "'verbose'"},
        UsageCase{"user name given as an allowed uid",
                  {"serve", "--socket", "/tmp/s", "--size", "1K", "--allow-uid", "1", "--allow-uid",
                   "alice"},
                  "--allow-uid: 'alice'"},
        UsageCase{"unknown user name",
                  {"serve", "--socket", "/tmp/s", "--size", "1K", "--allow-user",
                   "zorvan-no-such-user"},
                  "--allow-user: no user named 'zorvan-no-such-user'"},
        UsageCase{"unknown group name",
                  {"pub", "--socket", "/tmp/s", "--allow-group", "zorvan-no-such-group"},
                  "--allow-group: no group named 'zorvan-no-such-group'"},
        UsageCase{"unknown server user",
                  {"read", "--socket", "/tmp/s", "--server-user", "zorvan-no-such-user"},
                  "--server-user: no user named 'zorvan-no-such-user'"},
        UsageCase{"server user and uid together",
                  {"info", "--socket", "/tmp/s", "--server-user", "root", "--server-uid", "0"},
                  "--server-uid and --server-user exclude each other"},
        UsageCase{"negative allowed gid",
                  {"serve", "--socket", "/tmp/s", "--size", "1K", "--allow-gid", "-5"},
                  "--allow-gid: '-5'"},
        UsageCase{"mode beyond the permission bits",
                  {"serve", "--socket", "/tmp/s", "--size", "1K", "--mode", "1000"},
                  "--mode: '1000'"},
        UsageCase{"mode with set-user-id, set-group-id and sticky bits",
                  {"serve", "--socket", "/tmp/s", "--size", "1K", "--mode", "7777"},
                  "--mode: '7777'"},
        UsageCase{"mode with a non-octal digit",
                  {"serve", "--socket", "/tmp/s", "--size", "1K", "--mode", "680"},
                  "--mode: '680'"},
        UsageCase{"mode zero",
                  {"serve", "--socket", "/tmp/s", "--size", "1K", "--mode", "0"},
                  "--mode: '0'"},
        UsageCase{"repeated mode",
                  {"serve", "--socket", "/tmp/s", "--size", "1K", "--mode", "600", "--mode", "644"},
                  "--mode given twice"},
        UsageCase{"timeout finer than a millisecond",
                  {"info", "--socket", "/tmp/s", "--timeout", "1.0005"},
                  "--timeout: '1.0005'"},
        UsageCase{"negative timeout",
                  {"read", "--socket", "/tmp/s", "--timeout", "-1"},
                  "--timeout: '-1'"},
        UsageCase{"timeout beyond what milliseconds hold",
                  {"write", "--socket", "/tmp/s", "--timeout", "18446744073709551.616"},
                  "--timeout: '18446744073709551.616'"},
        UsageCase{"notify timeout with a unit",
                  {"notify", "--socket", "/tmp/s", "--offset", "0", "--timeout", "1s"},
                  "--timeout: '1s'"},
        UsageCase{"verbose and quiet together", {"info", "--socket", "/tmp/s", "-v", "-q"},
                  "exclude each other"},
        UsageCase{"quiet and a log level together",
                  {"read", "--socket", "/tmp/s", "--log-level", "error", "-q"},
                  "exclude each other"},
        UsageCase{"json where there is none", {"read", "--socket", "/tmp/s", "--json"},
                  "unknown option --json"},
        UsageCase{"server uid given as a name",
                  {"info", "--socket", "/tmp/s", "--server-uid", "root"},
                  "--server-uid: 'root'"},
        UsageCase{"server uid repeated",
                  {"info", "--socket", "/tmp/s", "--server-uid", "0", "--server-uid", "1"},
                  "--server-uid given twice"},
        UsageCase{"pub without a socket", {"pub"}, "missing --socket"},
        UsageCase{"unknown overflow policy",
                  {"pub", "--socket", "/tmp/s", "--overflow", "drop"},
                  "--overflow: 'drop' is not one of block, fail, overwrite"},
        UsageCase{"capacity not a power of two",
                  {"pub", "--socket", "/tmp/s", "--capacity", "100"},
                  "--capacity: 100 is not a power of two"},
        UsageCase{"capacity zero", {"pub", "--socket", "/tmp/s", "--capacity", "0"},
                  "--capacity: 0 is not a power of two"},
        UsageCase{"capacity beyond the largest ring",
                  {"pub", "--socket", "/tmp/s", "--capacity", "2M"},
                  "--capacity: 2097152 is not a power of two from 1 to 1048576"},
        UsageCase{"message size zero", {"pub", "--socket", "/tmp/s", "--message-size", "0"},
                  "--message-size: a message holds 1 to"},
        UsageCase{"message size beyond a gibibyte",
                  {"pub", "--socket", "/tmp/s", "--message-size", "1025M"},
                  "--message-size: a message holds 1 to 1073741824 bytes"},
        UsageCase{"pub mode with a non-octal digit",
                  {"pub", "--socket", "/tmp/s", "--mode", "9"},
                  "--mode: '9'"},
        UsageCase{"binary with a value", {"pub", "--socket", "/tmp/s", "--binary=yes"},
                  "--binary takes no value"},
        UsageCase{"count zero", {"sub", "--socket", "/tmp/s", "--count", "0"},
                  "--count: '0' is not a number of messages"},
        UsageCase{"count with a sign", {"sub", "--socket", "/tmp/s", "--count", "+3"},
                  "--count: '+3'"},
        UsageCase{"sub timeout with a unit",
                  {"sub", "--socket", "/tmp/s", "--timeout", "2s"},
                  "--timeout: '2s'"},
        UsageCase{"sub with a publisher's option",
                  {"sub", "--socket", "/tmp/s", "--overflow", "block"},
                  "unknown option --overflow"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) {
        // Builds the test name from the description because GoogleTest names take only letters,
        // digits and underscores: every other byte becomes '_', so "no command" becomes
        // "no_command". Each description must therefore map to a distinct name.
        std::string name = info.param.what;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// Parameterised by command name; each instance asks that command for its help.
class CliHelpTest : public ::testing::TestWithParam<const char*> {};

// A command's help must succeed, go to stdout alone, start with its own usage line and list
// --log-level among its options.
TEST_P(CliHelpTest, HelpGoesToStdoutAndExitsZero) {
    const std::string command = GetParam();
    const CliResult r = run_cli({command, "--help"});
    EXPECT_TRUE(r.exited_with(0)) << describe(r);
    // rfind with position 0 only matches at the very start, so this checks that the help begins
    // with the usage line rather than merely containing it.
    EXPECT_EQ(r.out.rfind("usage: zorvan-shm " + command, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--log-level"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// Seven commands; wait, notify and ls are covered by the help-forms test below instead.
INSTANTIATE_TEST_SUITE_P(Commands, CliHelpTest,
                         ::testing::Values("serve", "info", "read", "write", "demo", "pub",
                                           "sub"));

// Each command must appear at the start of an indented line of the program's help, followed by a
// space, so "sub" cannot be matched inside a longer word.
TEST(CliProgramHelpTest, ListsEveryCommand) {
    const CliResult r = run_cli({"--help"});
    EXPECT_TRUE(r.exited_with(0)) << describe(r);
    for (const char* command : {"serve", "info", "read", "write", "demo", "pub", "sub"}) {
        // The pattern is a newline, two spaces, the command and a space, the shape of a row in the
        // command list.
        EXPECT_NE(r.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    }
    EXPECT_NE(r.out.find("\n  --version "), std::string::npos) << r.out;
}

// Every way of asking prints the same help, on stdout, with exit status 0.
TEST(CliHelpFormsTest, ShortLongAndHelpCommandAgree) {
    // The output of the plain --help is the reference that every other way of asking for the
    // program's help must reproduce byte for byte.
    const CliResult program = run_cli({"--help"});
    ASSERT_TRUE(program.exited_with(0)) << describe(program);
    // Four further forms: the short option, the help command alone, and the help command given its
    // own --help or -h.
    for (const std::vector<std::string>& form : std::vector<std::vector<std::string>>{
             {"-h"}, {"help"}, {"help", "--help"}, {"help", "-h"}}) {
        const CliResult r = run_cli(form);
        EXPECT_TRUE(r.exited_with(0)) << form[0] << ": " << describe(r);
        // The failure message gives the number of words and the first word, enough to tell the
        // four forms apart.
        EXPECT_EQ(r.out, program.out) << form.size() << " words from " << form[0];
        EXPECT_EQ(r.err, "");
    }
    // Ten commands, each checked in three forms: COMMAND --help, COMMAND -h and help COMMAND.
    for (const char* command : {"serve", "info", "read", "write", "wait", "notify", "pub", "sub",
                                "ls", "demo"}) {
        const CliResult long_form = run_cli({command, "--help"});
        // Each command's long-form help is the reference for its other two forms, so it must
        // itself succeed first.
        ASSERT_TRUE(long_form.exited_with(0)) << command << ": " << describe(long_form);
        EXPECT_EQ(long_form.out.rfind(std::string("usage: zorvan-shm ") + command, 0), 0u)
            << long_form.out;
        // Each command's help must list its own -h, --help row.
        EXPECT_NE(long_form.out.find("-h, --help"), std::string::npos) << long_form.out;
        // The short option and the help command must give the very same text as the long option,
        // with nothing on stderr.
        for (const std::vector<std::string>& form :
             std::vector<std::vector<std::string>>{{command, "-h"}, {"help", command}}) {
            const CliResult r = run_cli(form);
            EXPECT_TRUE(r.exited_with(0)) << form[0] << " " << form[1] << ": " << describe(r);
            EXPECT_EQ(r.out, long_form.out) << form[0] << " " << form[1];
            EXPECT_EQ(r.err, "") << form[0] << " " << form[1];
        }
    }
}

// The man page and the bash completion, which the tool prints from the command table its
// parser reads: the page renders without a warning, and both name every option each
// command's help names; the completion offers the commands and a command's options.
class CliReferencePagesTest : public ::testing::Test {
  protected:
    // Both texts are generated once per test and also written to files in the test's own
    // directory: groff reads the page from a file and bash sources the completion from one.
    void SetUp() override {
        const CliResult man = run_cli({"man-page"});
        const CliResult completion = run_cli({"bash-completion"});
        // Either generator failing stops the test before an empty page or completion could make
        // later checks pass or fail misleadingly.
        ASSERT_TRUE(man.exited_with(0)) << describe(man);
        ASSERT_TRUE(completion.exited_with(0)) << describe(completion);
        man_ = man.out;
        completion_ = completion.out;
        std::ofstream(dir_.file("zorvan-shm.1")) << man_;
        std::ofstream(dir_.file("zorvan-shm.bash")) << completion_;
    }

    // What bash's completion function offers for the words given (the last one being
    // completed).
    std::string offered(const std::string& words) {
        // The script sources the completion, sets COMP_WORDS from the given shell words (so '' is
        // an empty word), points COMP_CWORD at the last one, calls _zorvan_shm and prints each
        // COMPREPLY entry on its own line. For "zorvan-shm serve --so", COMP_WORDS holds three
        // words and COMP_CWORD is 2.
        const std::string script = "source " + dir_.file("zorvan-shm.bash") +
                                   "; COMP_WORDS=(" + words +
                                   "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zorvan_shm; "
                                   "for word in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$word\"; done";
        // --norc keeps any startup file from defining completions or functions that would change
        // what is offered.
        zorvan_test::Program bash({"/bin/bash", "--norc", "-c", script});
        const zorvan_test::ProgramRun run = bash.wait();
        // A failing script is reported but its output is still returned, so the caller's own
        // comparison also shows what was offered.
        EXPECT_TRUE(run.exited_with(0)) << run.describe() << run.output;
        return run.output;
    }

    zorvan_test::TempDir dir_;
    std::string man_;
    std::string completion_;
};

// Skipped where groff is absent, since the page itself is checked elsewhere against the help.
TEST_F(CliReferencePagesTest, TheManPageRendersWithoutWarnings) {
    if (access("/usr/bin/groff", X_OK) != 0) {
        GTEST_SKIP() << "groff is not installed";
    }
    // -z discards the formatted output and -wall turns on every warning category, so any text the
    // run captures is a warning about the page.
    zorvan_test::Program groff(
        {"/usr/bin/groff", "-man", "-Tutf8", "-wall", "-z", dir_.file("zorvan-shm.1")});
    const zorvan_test::ProgramRun run = groff.wait();
    EXPECT_TRUE(run.exited_with(0)) << run.describe();
    EXPECT_EQ(run.output, "") << "groff warned";
}

// For each of the ten commands, reads the options the completion offers for it and checks that
// every long option its help lists is offered there and appears in the man page, under a
// subsection for that command.
TEST_F(CliReferencePagesTest, NameEveryOptionEachCommandsHelpNames) {
    for (const char* command : {"serve", "info", "read", "write", "wait", "notify", "pub", "sub",
                                "ls", "demo"}) {
        const CliResult help = run_cli({command, "--help"});
        ASSERT_TRUE(help.exited_with(0)) << command;
        // The completion holds, per command, a case branch of the form ` serve) options="..."`;
        // the text between the quotes is the command's option list.
        const std::string marker = " " + std::string(command) + ") options=\"";
        const size_t from = completion_.find(marker);
        ASSERT_NE(from, std::string::npos) << command << " has no options in the completion";
        const size_t start = from + marker.size();
        // Takes everything from after the opening quote to the next quote, for example "--socket
        // --size --file" for a command with those three options.
        const std::string options = completion_.substr(start, completion_.find('"', start) - start);
        // Each command has a .SS subsection heading of its own in the page.
        EXPECT_NE(man_.find(".SS " + std::string(command) + "\n"), std::string::npos) << command;
        // The options a help lists, each at the start of a line of its own.
        for (size_t at = help.out.find("\n  --"); at != std::string::npos;
             at = help.out.find("\n  --", at + 1)) {
            // Skips the newline and the two spaces, so at now points at the first '-'.
            at += 3;
            // Starts scanning after the two dashes; letters, digits and hyphens make up the
            // option's name.
            size_t end = at + 2;
            while (end < help.out.size() &&
                   (std::isalnum(static_cast<unsigned char>(help.out[end])) ||
                    help.out[end] == '-')) {
                ++end;
            }
            // For a row "  --socket PATH ..." this yields "--socket".
            const std::string option = help.out.substr(at, end - at);
            // Moving at past the option makes the next search start after it.
            at = end;
            // A bare "--" with no name after it is not an option to look for.
            if (option.size() <= 2) {
                continue;
            }
            // Padding the list and the option with spaces matches whole words only, so "--size" is
            // not found inside a longer option that starts the same way.
            EXPECT_NE((" " + options + " ").find(" " + option + " "), std::string::npos)
                << command << ": " << option << " is not completed";
            // roff source writes each hyphen of an option as "\-", so "--socket" is searched for
            // as "\-\-socket".
            std::string in_roff;
            for (const char c : option) {
                in_roff += c == '-' ? "\\-" : std::string(1, c);
            }
            EXPECT_NE(man_.find(in_roff), std::string::npos)
                << command << ": " << option << " is not in the man page";
        }
    }
}

// An empty current word offers the commands; a partial option offers only the options of the
// command already typed that start with it; an unknown command offers nothing.
TEST_F(CliReferencePagesTest, TheCompletionOffersCommandsThenOptions) {
    const std::string commands = offered("zorvan-shm ''");
    for (const char* command : {"serve", "info", "read", "write", "pub", "sub", "ls"}) {
        EXPECT_NE(commands.find(std::string(command) + "\n"), std::string::npos) << command;
    }
    EXPECT_EQ(offered("zorvan-shm serve --so"), "--socket\n");
    // offered returns an empty string when COMPREPLY is empty, so nothing at all may be offered
    // here.
    EXPECT_EQ(offered("zorvan-shm no-such-command --"), "");
}

// --- a served region -----------------------------------------------------------------------

// A `zorvan-shm serve` in the background, stopped with SIGTERM at the end of the test, which
// must then exit 0 and leave no socket file behind.
class ServedRegionTest : public ::testing::Test {
  protected:
    // Starts serve with the given source options and an optional name, then waits for its "serving
    // " line; an empty line means serve never got that far, and the failure shows both of its
    // streams.
    void serve(const std::vector<std::string>& source, const std::string& name = "") {
        std::vector<std::string> args = {"serve", "--socket", socket_};
        args.insert(args.end(), source.begin(), source.end());
        if (!name.empty()) {
            args.insert(args.end(), {"--name", name});
        }
        // The server is kept in server_ so that TearDown stops it and checks how it ended.
        server_ = std::make_unique<BackgroundCli>(args);
        const std::string line = server_->wait_for_line("serving ");
        ASSERT_NE(line, "") << "serve did not start; stdout:\n"
                            << server_->out() << "\nstderr:\n"
                            << server_->err();
        // The serving line must name the socket after " at ", so it can tell a user where to
        // connect.
        EXPECT_NE(line.find(" at " + socket_), std::string::npos) << line;
    }

    // Tests that never call serve leave server_ empty and have nothing to stop.
    void TearDown() override {
        if (!server_) {
            return;
        }
        const int status = server_->stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "serve ended with status " << status << "\nstderr:\n"
            << server_->err();
        // Checked after the stop, since a server that exited on SIGTERM is expected to remove its
        // socket file.
        EXPECT_FALSE(path_exists(socket_)) << "socket file left behind";
    }

    // Copies of data get no time limit unless a test gives one: a loaded machine (or a
    // sanitizer) may take longer than the default 10 s to move many mebibytes.
    static std::vector<std::string> unlimited(const std::vector<std::string>& args) {
        if (std::find(args.begin(), args.end(), "--timeout") != args.end()) {
            return args;
        }
        std::vector<std::string> with = args;
        with.insert(with.end(), {"--timeout", "0"});
        return with;
    }

    // Extra words come after the socket, for example {"--offset", "7"}; with none it reads the
    // whole region.
    CliResult read(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"read", "--socket", socket_};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_cli(unlimited(args));
    }

    // The input is the command's stdin; with no --offset it lands at offset 0.
    CliResult write(const std::string& input, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"write", "--socket", socket_};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_cli(unlimited(args), input);
    }

    // dir_ is declared before socket_ so that it is made first and socket_ can name a file inside
    // it.
    TempDir dir_;
    const std::string socket_ = dir_.file("region.sock");
    std::unique_ptr<BackgroundCli> server_;
};

// One way of setting the log threshold and whether the library's Info lines should then show.
struct VerbosityCase {
    const char* what;
    std::vector<std::string> flags;
    bool info_lines;  // the library's Info lines appear on stderr
};

void PrintTo(const VerbosityCase& c, std::ostream* os) {
    *os << c.what;
}

class CliVerbosityTest : public ServedRegionTest,
                         public ::testing::WithParamInterface<VerbosityCase> {};

// Whatever the threshold, stdout holds the result alone; the library's lines go to stderr,
// Info lines only with -v.
TEST_P(CliVerbosityTest, InfoPrintsOneLineOnStdoutAndLibraryLinesOnlyOnStderr) {
    // The name and the size 64K (65536 bytes) are fixed so the expected info line can be spelled
    // out in full.
    const VerbosityCase& c = GetParam();
    serve({"--size", "64K"}, "frames");
    std::vector<std::string> args = {"info", "--socket", socket_};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const CliResult r = run_cli(args);
    ASSERT_TRUE(r.exited_with(0)) << describe(r);
    // The same single line on stdout whatever the flags, so scripts can read it at any threshold.
    EXPECT_EQ(r.out, "name=frames size=65536 writable=yes\n");
    bool logged = false;
    // Looks for the library's Info line, logged by connect_server, that names the socket path; one
    // matching line is enough.
    for (const std::string& line : zorvan_test::split_lines(r.err)) {
        logged = logged || zorvan_test::is_log_line(line, "AndroidAshmem", 'I', "connect_server",
                                                    "LSC: sun_path is " + socket_ + "\n");
    }
    EXPECT_EQ(logged, c.info_lines) << r.err;
    // Below Info, stderr must be wholly empty, with no tool line and no other library line.
    if (!c.info_lines) {
        EXPECT_EQ(r.err, "");
    }
}

// Info lines are expected with -v and with --log-level info; the last case also checks the
// "--log-level=error" form with an equals sign.
INSTANTIATE_TEST_SUITE_P(Flags, CliVerbosityTest,
                         ::testing::Values(VerbosityCase{"default", {}, false},
                                           VerbosityCase{"verbose", {"-v"}, true},
                                           VerbosityCase{"quiet", {"-q"}, false},
                                           VerbosityCase{"log_level_info", {"--log-level", "info"},
                                                         true},
                                           VerbosityCase{"log_level_error",
                                                         {"--log-level=error"},
                                                         false}),
                         [](const auto& info) { return std::string(info.param.what); });

// A failure shows the library's own lines with -v; without, only the tool's line; with -q the
// tool's line still says why.
TEST(CliVerbosityFailureTest, LibraryLinesOfAFailedAttachOnlyWithVerbose) {
    // A path in a fresh directory where nothing exists, so attaching fails at once.
    TempDir dir;
    const std::string socket = dir.file("nobody");
    const std::string line = "zorvan-shm: nothing at " + socket + "\n";
    // The empty flag stands for the default threshold and is not added to the command line.
    for (const char* flag : {"", "-q"}) {
        std::vector<std::string> args = {"info", "--socket", socket};
        if (flag[0] != '\0') {
            args.push_back(flag);
        }
        const CliResult r = run_cli(args);
        EXPECT_TRUE(r.exited_with(1)) << describe(r);
        EXPECT_EQ(r.err, line) << flag;
        EXPECT_EQ(r.out, "") << flag;
    }
    // With -v the library's own line about the failed connect appears, and the tool's line still
    // appears exactly once.
    const CliResult verbose = run_cli({"info", "--socket", socket, "-v"});
    EXPECT_TRUE(verbose.exited_with(1)) << describe(verbose);
    EXPECT_NE(verbose.err.find("LSC connect(): error info: No such file or directory"),
              std::string::npos)
        << verbose.err;
    EXPECT_EQ(tool_lines(verbose.err), std::vector<std::string>{line});
    EXPECT_EQ(verbose.out, "");
}

// A request the region refuses: the library logs why, and the tool says it in one line of its
// own. At the default threshold, and with -q, that line is all stderr holds; -v adds the
// library's.
struct RefusedStepCase {
    const char* what;
    std::vector<std::string> serve;  // serve's options but --socket
    std::vector<std::string> args;   // the command, then its options but --socket
    std::string line;                // the tool's line, after "zorvan-shm: "
    const char* library_line;        // a part of the library's line
};

void PrintTo(const RefusedStepCase& c, std::ostream* os) {
    *os << c.what;
}

class CliRefusedStepTest : public ServedRegionTest,
                           public ::testing::WithParamInterface<RefusedStepCase> {};

// Each case must exit with 1 and print nothing on stdout under all three thresholds.
TEST_P(CliRefusedStepTest, OnlyTheToolsLineExplainsUnlessVerbose) {
    const RefusedStepCase& c = GetParam();
    serve(c.serve);
    const std::string line = "zorvan-shm: " + c.line + "\n";
    for (const std::string flag : {"", "-q", "-v"}) {
        // The command word comes first, then --socket, then the case's remaining words.
        std::vector<std::string> args = {c.args[0], "--socket", socket_};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        if (!flag.empty()) {
            args.push_back(flag);
        }
        const CliResult r = run_cli(args);
        EXPECT_TRUE(r.exited_with(1)) << c.what << " " << flag << ": " << describe(r);
        EXPECT_EQ(r.out, "") << c.what << " " << flag;
        // Only -v lets the library's line through, and the tool's line must still be there, alone
        // among the tool's lines.
        if (flag == "-v") {
            EXPECT_NE(r.err.find(c.library_line), std::string::npos) << c.what << ":\n" << r.err;
            EXPECT_EQ(tool_lines(r.err), std::vector<std::string>{line}) << c.what;
        } else {
            EXPECT_EQ(r.err, line) << c.what << " " << flag;
        }
    }
}

// 60 + 5 = 65 bytes run past a 64-byte region; offset 65 is past the end even for an empty write;
// a word at offset 64 would start at the end; notify on a read-only serve is refused as not
// writable.
INSTANTIATE_TEST_SUITE_P(
    Requests, CliRefusedStepTest,
    ::testing::Values(
        RefusedStepCase{"read_past_the_end",
                        {"--size", "64"},
                        {"read", "--offset", "60", "--length", "5"},
                        "cannot read 5 bytes at offset 60 of a region of 64 bytes",
                        "::get_bytes()> the input len is invalid."},
        RefusedStepCase{"empty_write_past_the_end",
                        {"--size", "64"},
                        {"write", "--offset", "65"},
                        "cannot write at offset 65 of a region of 64 bytes",
                        "::set_bytes()> the input offset is invalid."},
        RefusedStepCase{"notify_on_a_read_only_region",
                        {"--size", "64", "--read-only"},
                        {"notify", "--offset", "0"},
                        "cannot add to the word at offset 0 of a region of 64 bytes: "
                        "Permission denied",
                        "::fetch_add_word()> the region is not writable."},
        RefusedStepCase{"notify_past_the_end",
                        {"--size", "64"},
                        {"notify", "--offset", "64"},
                        "cannot add to the word at offset 64 of a region of 64 bytes: "
                        "Invalid argument",
                        "::fetch_add_word()> the input offset is invalid."},
        RefusedStepCase{"wait_past_the_end",
                        {"--size", "64"},
                        {"wait", "--offset", "64", "--timeout", "5"},
                        "cannot read the word at offset 64 of a region of 64 bytes: "
                        "Invalid argument",
                        "::load_word()> the input offset is invalid."}),
    [](const auto& info) { return std::string(info.param.what); });

// A range to write and read back: where it starts and how many bytes it holds.
struct RoundTripCase {
    const char* what;
    size_t offset;
    size_t length;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.what;
}

class CliRoundTripTest : public ServedRegionTest,
                         public ::testing::WithParamInterface<RoundTripCase> {};

// Writes a range, reads the same range back at the most talkative level, then reads the whole
// region to check nothing outside the range changed.
TEST_P(CliRoundTripTest, WrittenBytesReadBackExactlyWithNoLogLinesOnStdout) {
    // The size 4K that serve is given below, 4096 bytes.
    constexpr size_t kSize = 4096;
    const RoundTripCase& c = GetParam();
    serve({"--size", "4K"});
    // Seeding with the offset plus one gives each case different bytes.
    const std::string data = binary_bytes(c.length, static_cast<unsigned>(c.offset + 1));
    // A model of the fresh region: all zeros, then the written range spliced in. For "middle",
    // bytes 1000 through 1512 come from the data.
    std::string region(kSize, '\0');
    region.replace(c.offset, c.length, data);

    // -v lets write's Info lines out on stderr while stdout must stay empty.
    const CliResult w = write(data, {"--offset", std::to_string(c.offset), "-v"});
    ASSERT_TRUE(w.exited_with(0)) << describe(w);
    EXPECT_EQ(w.out, "");
    EXPECT_NE(w.err.find("[AndroidAshmem I]"), std::string::npos) << w.err;

    // The most talkative level must still leave stdout to the data alone.
    const CliResult slice = read({"--offset", std::to_string(c.offset), "--length",
                                  std::to_string(c.length), "--log-level", "debug"});
    ASSERT_TRUE(slice.exited_with(0)) << describe(slice);
    // Compares with == rather than EXPECT_EQ so that a mismatch prints only a size, not kilobytes
    // of binary.
    EXPECT_TRUE(slice.out == data) << "read back " << slice.out.size() << " bytes";
    EXPECT_NE(slice.err.find("[AndroidAshmem I]"), std::string::npos) << slice.err;

    // With no offset or length the read covers all 4096 bytes, so bytes outside the written range
    // are checked too.
    const CliResult whole = read();
    ASSERT_TRUE(whole.exited_with(0)) << describe(whole);
    EXPECT_TRUE(whole.out == region) << "the whole region differs";
}

// "up_to_the_end" ends at 4000 + 96 = 4096 and "last_byte" at 4095 + 1 = 4096, both exactly at the
// size; "nothing" writes and reads zero bytes at offset 10.
INSTANTIATE_TEST_SUITE_P(Ranges, CliRoundTripTest,
                         ::testing::Values(RoundTripCase{"start", 0, 100},
                                           RoundTripCase{"middle", 1000, 513},
                                           RoundTripCase{"up_to_the_end", 4000, 96},
                                           RoundTripCase{"whole_region", 0, 4096},
                                           RoundTripCase{"last_byte", 4095, 1},
                                           RoundTripCase{"nothing", 10, 0}),
                         [](const auto& info) { return std::string(info.param.what); });

// A sparse region of more than 4 GiB is served and attached with its exact size, and its
// last byte can be written and read back.
TEST_F(ServedRegionTest, RegionPastFourGiBKeepsItsExactSize) {
    // 5G is 5 × 2^30 = 5368709120 bytes, beyond the 4294967296 that 32 bits can count.
    serve({"--size", "5G"}, "big");
    const CliResult info = run_cli({"info", "--socket", socket_});
    EXPECT_EQ(info.out, "name=big size=5368709120 writable=yes\n") << describe(info);
    // 5368709119 is the size minus one, the last byte; an offset truncated to 32 bits would land
    // elsewhere or be refused.
    ASSERT_TRUE(write("!", {"--offset", "5368709119"}).exited_with(0));
    const CliResult last = read({"--offset", "5368709119"});
    EXPECT_EQ(last.out, "!") << describe(last);
}

// 1 << 20 bytes, the served file's whole contents; with no --name the region takes the default
// name shown in the info line.
TEST_F(ServedRegionTest, FileOfOneMebibyteIsServedAndReplacedThroughStdin) {
    const std::string original = binary_bytes(1 << 20, 1);
    const std::string file = dir_.file("data.bin");
    write_file(file, original);
    serve({"--file", file});

    const CliResult info = run_cli({"info", "--socket", socket_});
    EXPECT_EQ(info.out, "name=zorvan-shm size=1048576 writable=yes\n") << describe(info);
    const CliResult first = read();
    ASSERT_TRUE(first.exited_with(0)) << describe(first);
    EXPECT_TRUE(first.out == original) << "read " << first.out.size() << " bytes";

    const std::string replacement = binary_bytes(1 << 20, 2);
    // The replacement is exactly the region's size, so it overwrites every byte of the original.
    const CliResult w = write(replacement);
    ASSERT_TRUE(w.exited_with(0)) << describe(w);
    const CliResult second = read();
    ASSERT_TRUE(second.exited_with(0)) << describe(second);
    EXPECT_TRUE(second.out == replacement) << "read " << second.out.size() << " bytes";
}

TEST_F(ServedRegionTest, StreamGivenAsFileIsReadWholeBeforeTheRegionIsMade) {
    // A FIFO has no size to read up front: the tool must take everything that arrives.
    const std::string fifo = dir_.file("stream");
    // Opening a FIFO for writing blocks until a reader has opened it, so serve is started first
    // and opens the FIFO as its file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    server_ = std::make_unique<BackgroundCli>(
        std::vector<std::string>{"serve", "--socket", socket_, "--file", fifo});
    const std::string data = binary_bytes(200000, 3);
    {
        // 200000 bytes, more than a pipe usually holds at once, so serve must keep reading while
        // the test writes.
        std::ofstream writer(fifo, std::ios::binary);
        writer.write(data.data(), static_cast<long>(data.size()));
    }
    ASSERT_NE(server_->wait_for_line("serving "), "") << server_->err();
    const CliResult r = read();
    ASSERT_TRUE(r.exited_with(0)) << describe(r);
    EXPECT_TRUE(r.out == data) << "read " << r.out.size() << " bytes";
}

// A request against a 64-byte region that must be refused, with the stdin it is given.
struct RefusalCase {
    const char* what;
    std::vector<std::string> args;
    std::string input;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.what;
}

class CliRefusalTest : public ServedRegionTest,
                       public ::testing::WithParamInterface<RefusalCase> {};

// The region is first filled with known bytes so that any change a refused request made would show
// in the final read.
TEST_P(CliRefusalTest, OutOfRangeRequestsFailAndLeaveTheRegionAsItWas) {
    const RefusalCase& c = GetParam();
    serve({"--size", "64"});
    const std::string before = binary_bytes(64, 9);
    ASSERT_TRUE(write(before).exited_with(0));

    std::vector<std::string> args = {c.args[0], "--socket", socket_};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const CliResult r = run_cli(args, c.input);
    EXPECT_TRUE(r.exited_with(1)) << c.what << ": " << describe(r);
    // Only a refused read has its stdout checked; write prints nothing there in any case shown.
    if (c.args[0] == "read") {
        EXPECT_EQ(r.out, "") << c.what;
    }
    EXPECT_NE(r.err, "") << c.what << ": no reason given";

    const CliResult after = read();
    EXPECT_TRUE(after.out == before) << c.what << ": the region changed";
}

// 65 bytes into 64; 60 + 5 = 65; one byte at offset 64; an empty write at 64; 1G far past the end;
// reads at offset 64, over 60 + 5, and of length 65.
INSTANTIATE_TEST_SUITE_P(
    Requests, CliRefusalTest,
    ::testing::Values(
        RefusalCase{"one_byte_too_many", {"write"}, std::string(65, 'x')},
        RefusalCase{"past_the_end_from_an_offset", {"write", "--offset", "60"}, "12345"},
        RefusalCase{"write_at_the_size", {"write", "--offset", "64"}, "x"},
        RefusalCase{"empty_write_at_the_size", {"write", "--offset", "64"}, ""},
        RefusalCase{"write_far_out", {"write", "--offset", "1G"}, "x"},
        RefusalCase{"read_at_the_size", {"read", "--offset", "64"}, ""},
        RefusalCase{"read_past_the_end", {"read", "--offset", "60", "--length", "5"}, ""},
        RefusalCase{"read_too_long", {"read", "--length", "65"}, ""}),
    [](const auto& info) { return std::string(info.param.what); });

// Whether serve fills the read-only region from a file or leaves it zero-filled from --size.
struct ReadOnlyServeCase {
    const char* what;
    bool from_file;  // else --size, zero-filled
};

void PrintTo(const ReadOnlyServeCase& c, std::ostream* os) {
    *os << c.what;
}

class CliReadOnlyTest : public ServedRegionTest,
                        public ::testing::WithParamInterface<ReadOnlyServeCase> {};

// serve --read-only fills the region first; clients then see writable=no, read its bytes, and
// a write fails with one line on stderr and changes nothing.
TEST_P(CliReadOnlyTest, ServedRegionIsFilledThenCannotBeWritten) {
    // 1000 bytes, so the info line names an exact size that is not a power of two.
    constexpr size_t kSize = 1000;
    std::string contents(kSize, '\0');
    if (GetParam().from_file) {
        contents = binary_bytes(kSize, 4);
        const std::string file = dir_.file("contents.bin");
        write_file(file, contents);
        serve({"--file", file, "--read-only"}, "fixed");
    } else {
        serve({"--size", std::to_string(kSize), "--read-only"}, "fixed");
    }

    const CliResult info = run_cli({"info", "--socket", socket_});
    ASSERT_TRUE(info.exited_with(0)) << describe(info);
    EXPECT_EQ(info.out, "name=fixed size=1000 writable=no\n");
    const CliResult before = read();
    ASSERT_TRUE(before.exited_with(0)) << describe(before);
    EXPECT_TRUE(before.out == contents) << "read " << before.out.size() << " bytes";

    // The first and the last byte of the region; both are refused with the same one line.
    for (const char* offset : {"0", "999"}) {
        const CliResult w = write("x", {"--offset", offset});
        EXPECT_TRUE(w.exited_with(1)) << describe(w);
        EXPECT_EQ(std::count(w.err.begin(), w.err.end(), '\n'), 1) << w.err;
        EXPECT_EQ(w.err,
                  "zorvan-shm: the region at " + socket_ + " is read-only; nothing was written\n");
    }
    const CliResult after = read();
    EXPECT_TRUE(after.out == contents) << "the region changed";
}

INSTANTIATE_TEST_SUITE_P(Sources, CliReadOnlyTest,
                         ::testing::Values(ReadOnlyServeCase{"zero_filled", false},
                                           ReadOnlyServeCase{"from_a_file", true}),
                         [](const auto& info) { return std::string(info.param.what); });

// After three clients have come and gone, the server must hold exactly stdin, stdout, stderr and
// three descriptors of its own, each close-on-exec.
TEST_F(ServedRegionTest, ServerHoldsOnlyItsRegionAndSocketAllCloseOnExec) {
    serve({"--size", "1K"});
    // Three attaches, so that a descriptor leaked per client would show up as extra entries.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(run_cli({"info", "--socket", socket_}).exited_with(0));
    }
    const std::string fd_dir = "/proc/" + std::to_string(server_->pid()) + "/fd";
    // The server closes a client's connection just after the client has its answer: wait for
    // the last one to go before looking.
    const auto fd_count = [&fd_dir] {
        const std::filesystem::directory_iterator entries(fd_dir);
        return std::distance(begin(entries), end(entries));
    };
    // 3 + 3: the three standard streams plus the region, the listening socket and the socket's
    // directory; the second lambda describes the descriptors when the count never settles.
    ASSERT_TRUE(zorvan_test::settles([&] { return fd_count() == 3 + 3; },
                                     [&] { return zorvan_test::describe_fds(server_->pid()); }))
        << "the server should hold stdin, stdout, stderr, its region, socket and directory";
    std::vector<std::string> extra;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
        // Each entry's file name is the descriptor number.
        const int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2) {
            continue;
        }
        // The symlink target names what the descriptor refers to, for example "socket:[12345]".
        extra.push_back(std::filesystem::read_symlink(entry.path()).string());
        std::ifstream fdinfo("/proc/" + std::to_string(server_->pid()) + "/fdinfo/" +
                             std::to_string(fd));
        std::string key;
        std::string flags;
        // Skips tokens up to "flags:"; the next token holds the descriptor's flags.
        while (fdinfo >> key && key != "flags:") {
        }
        fdinfo >> flags;
        // The flags are written in octal, hence base 8.
        EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u)
            << "descriptor " << fd << " (" << extra.back() << ") is not close-on-exec";
    }
    // The region, the listening socket and the directory the socket is bound in.
    ASSERT_EQ(extra.size(), 3u) << "descriptors beyond the region, its socket and its directory";
    int regions = 0, sockets = 0, dirs = 0;
    for (const std::string& target : extra) {
        // Counts each kind by the prefix of its link target: a memfd or an ashmem device, a
        // socket, and exactly the test's directory.
        regions += target.rfind("/memfd:", 0) == 0 || target.rfind("/dev/ashmem", 0) == 0;
        sockets += target.rfind("socket:", 0) == 0;
        dirs += target == dir_.path();
    }
    EXPECT_EQ(regions, 1);
    EXPECT_EQ(sockets, 1);
    EXPECT_EQ(dirs, 1);
}

// --- structured output ------------------------------------------------------------------------

struct JsonNameCase {
    // A name to serve with, and what the JSON name field must hold once unescaped.
    const char* what;
    std::string name;      // given to serve --name
    std::string expected;  // the name field once unescaped
};

void PrintTo(const JsonNameCase& c, std::ostream* os) {
    *os << c.what;
}

class CliJsonInfoTest : public ServedRegionTest,
                        public ::testing::WithParamInterface<JsonNameCase> {};

// info --json is one object a JSON reader takes whole, whatever bytes the name holds; the
// plain line stays one line too.
TEST_P(CliJsonInfoTest, InfoJsonCarriesEveryFieldExactly) {
    // Served read-only so that writable comes out false, a value distinct from the default.
    const JsonNameCase& c = GetParam();
    serve({"--size", "4K", "--read-only"}, c.name);
    const CliResult r = run_cli({"info", "--socket", socket_, "--json"});
    ASSERT_TRUE(r.exited_with(0)) << describe(r);
    EXPECT_EQ(r.err, "");
    // Parses one flat JSON object into a map from key to its text and whether it was a string.
    const auto fields = zorvan_cli_test::parse_flat_json(r.out);
    ASSERT_TRUE(fields.has_value()) << "not one JSON object: " << r.out;
    // Exactly four fields: socket, name, size and writable.
    ASSERT_EQ(fields->size(), 4u) << r.out;
    EXPECT_EQ(fields->at("socket").text, socket_);
    EXPECT_TRUE(fields->at("socket").is_string);
    EXPECT_EQ(fields->at("name").text, c.expected) << r.out;
    EXPECT_EQ(fields->at("size").text, "4096");
    // The size is a bare number and writable a bare literal, not quoted strings.
    EXPECT_FALSE(fields->at("size").is_string);
    EXPECT_EQ(fields->at("writable").text, "false");
    EXPECT_FALSE(fields->at("writable").is_string);

    // The same name through the plain output must still make a single line.
    const CliResult plain = run_cli({"info", "--socket", socket_});
    ASSERT_TRUE(plain.exited_with(0)) << describe(plain);
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 1) << plain.out;
}

INSTANTIATE_TEST_SUITE_P(
    Names, CliJsonInfoTest,
    ::testing::Values(JsonNameCase{"plain", "frames", "frames"},
                      JsonNameCase{"quote_and_backslash", "a\"b\\c", "a\"b\\c"},
                      JsonNameCase{"control_characters", "line\nbreak\ttab\x01", "line\nbreak\ttab\x01"},
                      JsonNameCase{"utf8", "caf\xc3\xa9", "caf\xc3\xa9"},
                      // JSON is UTF-8: a byte that is not becomes U+FFFD.
                      JsonNameCase{"invalid_utf8", "x\xffy", "x\xef\xbf\xbdy"}),
    [](const auto& info) { return std::string(info.param.what); });

// A name with a line break cannot forge a second line of the plain output.
TEST_F(ServedRegionTest, InfoEscapesControlCharactersInTheName) {
    // The name holds a real line break followed by text that looks like a field.
    serve({"--size", "1K"}, "x\nwritable=no");
    const CliResult r = run_cli({"info", "--socket", socket_});
    ASSERT_TRUE(r.exited_with(0)) << describe(r);
    // The break comes out as a backslash and an 'n', so the only real newline is the last byte and
    // writable=yes is the true field.
    EXPECT_EQ(r.out, "name=x\\nwritable=no size=1024 writable=yes\n");
}

// --- large data ----------------------------------------------------------------------------

// The tool moves data a mebibyte at a time; these sizes straddle that.
constexpr size_t kChunk = 1 << 20;

TEST_F(ServedRegionTest, RegionOfSeveralChunksRoundTripsThroughStdinAndStdout) {
    // 3 × 1048576 + 5 = 3145733 bytes; writing size − 7 bytes from offset 7 fills the region
    // exactly to its end, across three chunk boundaries.
    const size_t size = 3 * kChunk + 5;
    serve({"--size", std::to_string(size)});
    const std::string data = binary_bytes(size - 7, 11);
    const CliResult w = write(data, {"--offset", "7"});
    ASSERT_TRUE(w.exited_with(0)) << describe(w);
    const CliResult r = read({"--offset", "7"});
    ASSERT_TRUE(r.exited_with(0)) << describe(r);
    EXPECT_TRUE(r.out == data) << "read back " << r.out.size() << " bytes";
    // Neither stream is a terminal here, so no progress is drawn on either command's stderr.
    EXPECT_EQ(r.err, "");
    // Not on a terminal: no progress.
    EXPECT_EQ(w.err, "");
}

// Input reaches the region as it arrives, before it has ended: write does not hold it all.
TEST_F(ServedRegionTest, WriteCopiesItsInputBeforeTheInputEnds) {
    serve({"--size", std::to_string(4 * kChunk)});
    // The writer's stdin stays open for the test to feed and close.
    BackgroundCli writer({"write", "--socket", socket_, "--timeout", "0"}, true);
    const std::string first = binary_bytes(2 * kChunk, 12);
    // Two mebibytes, two whole chunks, given while the input is still open.
    ASSERT_TRUE(writer.feed(first));
    // Library lines of the test's own attach are kept down to warnings for the attach alone, then
    // the level is put back.
    Zorvan::set_zorvan_log_level(Zorvan::Warning);
    const std::unique_ptr<Zorvan::IPC::SharedMemory> region(
        Zorvan::IPC::AndroidAshmem::attach_ashmem(socket_));
    Zorvan::set_zorvan_log_level(Zorvan::Info);
    ASSERT_NE(region, nullptr);
    // The test maps the same region, so it sees the writer's bytes as soon as they land.
    const char* bytes = static_cast<const char*>(region->get_shm_ptr());
    // The stdin pipe is still open; the first chunk must land anyway.
    EXPECT_TRUE(zorvan_test::wait_until(
        [&] { return std::memcmp(bytes, first.data(), kChunk) == 0; },
        zorvan_test::Polling{std::chrono::seconds(60), std::chrono::milliseconds(10)}))
        << "nothing reached the region while the input was open";
    // Half a chunk more, so the whole input is 2.5 MiB.
    const std::string rest = binary_bytes(kChunk / 2, 13);
    ASSERT_TRUE(writer.feed(rest));
    // Closing stdin gives the writer end of file, which lets it finish and exit.
    writer.close_stdin();
    const int status = writer.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\nstderr:\n" << writer.err();
    // first + rest is 2621440 bytes from offset 0, the whole input in order.
    EXPECT_EQ(std::string(bytes, first.size() + rest.size()), first + rest);
}

struct StuckPipeCase {
    const char* what;
    const char* command;
    const char* message;
};

void PrintTo(const StuckPipeCase& c, std::ostream* os) {
    *os << c.what;
}

class CliStuckPipeTest : public ServedRegionTest,
                         public ::testing::WithParamInterface<StuckPipeCase> {};

// --timeout bounds the copying too: a stdout nobody drains, a stdin that never ends.
TEST_P(CliStuckPipeTest, TimeoutEndsACopyThatCannotGoOn) {
    const StuckPipeCase& c = GetParam();
    // 4 MiB is far more than a pipe buffers, so the reader's writes to stdout must block.
    serve({"--size", std::to_string(4 * kChunk)});
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Both ends stay open for the whole test: the read end keeps read's writes blocking instead of
    // failing, and the write end keeps write's stdin from reaching end of file.
    const OwnedFd read_end(fds[0]);
    const OwnedFd write_end(fds[1]);
    const bool reads = std::string(c.command) == "read";
    // read writes to a pipe nobody reads; write reads a pipe nobody writes or closes.
    const CliResult r = zorvan_cli_test::run_cli_reading(
        {c.command, "--socket", socket_, "--timeout", "0.5"}, reads ? -1 : read_end.get(),
        reads ? write_end.get() : -1);
    EXPECT_TRUE(r.exited_with(1)) << c.what << ": " << describe(r);
    EXPECT_EQ(r.err, std::string("zorvan-shm: ") + c.message + "\n") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CliStuckPipeTest,
    ::testing::Values(
        StuckPipeCase{"read", "read", "timed out after 0.5 s while writing to stdout"},
        StuckPipeCase{"write", "write", "timed out after 0.5 s while copying stdin into the region"}),
    [](const auto& info) { return std::string(info.param.what); });

// A file given as stdin: its size, where its offset stands, and whether what is left fits.
struct FileInputCase {
    const char* what;
    size_t file_size;
    off_t position;  // where stdin's offset stands when the tool starts
    bool fits;
};

void PrintTo(const FileInputCase& c, std::ostream* os) {
    *os << c.what;
}

class CliFileInputTest : public ServedRegionTest,
                         public ::testing::WithParamInterface<FileInputCase> {};

// A file on stdin has a known size: too large for the room left is refused before anything
// is read (its offset does not move); what is left of it from its offset is what counts.
TEST_P(CliFileInputTest, FileTooLargeIsRefusedBeforeItIsRead) {
    // The region is 2 MiB and the write starts at offset 16, leaving 2097152 − 16 = 2097136 bytes
    // of room.
    const FileInputCase& c = GetParam();
    constexpr size_t kSize = 2 * kChunk;
    serve({"--size", std::to_string(kSize)});
    const std::string before = binary_bytes(kSize, 14);
    ASSERT_TRUE(write(before).exited_with(0));
    const std::string contents = binary_bytes(c.file_size, 15);
    const std::string file = dir_.file("input.bin");
    write_file(file, contents);
    // The descriptor is handed to the tool as its stdin and shares its file offset, so the test
    // can see afterwards whether anything was read.
    const OwnedFd in(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(in.get(), 0);
    // Where the tool starts reading; the part of the file before it does not count.
    ASSERT_EQ(lseek(in.get(), c.position, SEEK_SET), c.position);

    const CliResult r = zorvan_cli_test::run_cli_reading(
        unlimited({"write", "--socket", socket_, "--offset", "16"}), in.get());
    const std::string after = read().out;
    if (c.fits) {
        EXPECT_TRUE(r.exited_with(0)) << c.what << ": " << describe(r);
        std::string expected = before;
        // The expected region: what was there before, with the file's bytes from its offset placed
        // at 16.
        expected.replace(16, contents.size() - c.position, contents.substr(c.position));
        EXPECT_TRUE(after == expected) << c.what << ": the region differs";
        return;
    }
    EXPECT_TRUE(r.exited_with(1)) << c.what << ": " << describe(r);
    // The count named is what is left from the offset: 2097137 for "one_byte_too_many", one more
    // than the room.
    EXPECT_EQ(r.err, "zorvan-shm: the input does not fit: " +
                         std::to_string(c.file_size - c.position) +
                         " bytes at offset 16 of a region of " + std::to_string(kSize) +
                         " bytes; nothing was written\n");
    // The offset has not moved, so the tool refused before reading a byte.
    EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), c.position) << c.what << ": the input was read";
    EXPECT_TRUE(after == before) << c.what << ": the region changed";
}

// "exactly_the_room" is 2097136 bytes; from offset 16 a 2 MiB file leaves 2097136, which fits;
// from 15 it leaves 2097137, which does not.
INSTANTIATE_TEST_SUITE_P(
    Files, CliFileInputTest,
    ::testing::Values(FileInputCase{"one_byte_too_many", 2 * kChunk - 15, 0, false},
                      FileInputCase{"many_chunks_too_many", 5 * kChunk, 0, false},
                      FileInputCase{"exactly_the_room", 2 * kChunk - 16, 0, true},
                      FileInputCase{"too_large_but_the_rest_fits", 2 * kChunk, 16, true},
                      FileInputCase{"rest_still_too_large", 2 * kChunk, 15, false}),
    [](const auto& info) { return std::string(info.param.what); });

// A pipe's size shows only as it arrives: once more than fits has come, the tool stops and
// says how much it wrote.
TEST_F(ServedRegionTest, PipeTooLongPastTheFirstChunkSaysHowMuchWasWritten) {
    // A pipe gives no size up front; kSize + 1 bytes are sent, one more than the region holds.
    constexpr size_t kSize = 2 * kChunk;
    serve({"--size", std::to_string(kSize)});
    const std::string input = binary_bytes(kSize + 1, 16);
    const CliResult r = write(input);
    EXPECT_TRUE(r.exited_with(1)) << describe(r);
    // The tool can only say "more than" the region, since it stops once the excess arrives, and it
    // names the bytes it already wrote.
    EXPECT_EQ(r.err, "zorvan-shm: the input does not fit: more than " + std::to_string(kSize) +
                         " bytes at offset 0 of a region of " + std::to_string(kSize) +
                         " bytes; the first " + std::to_string(kSize) + " bytes were written\n");
    // What was written stays: the region holds the first kSize bytes of the input.
    EXPECT_TRUE(read().out == input.substr(0, kSize));
}

// A command on a terminal, the size of stdout it should produce, and the progress state it should
// end on.
struct ProgressCase {
    const char* what;
    std::vector<std::string> args;  // command first, --socket added
    size_t out_mib;                 // what stdout carries
    const char* last_progress;      // the last state drawn; nullptr: none
};

void PrintTo(const ProgressCase& c, std::ostream* os) {
    *os << c.what;
}

class CliProgressTest : public ServedRegionTest,
                        public ::testing::WithParamInterface<ProgressCase> {};

// More than 64 MiB shows progress on a terminal's stderr; stdout carries the data alone.
TEST_P(CliProgressTest, LargeCopiesShowProgressOnATerminal) {
    // 65M is one mebibyte over the 64 MiB threshold.
    const ProgressCase& c = GetParam();
    serve({"--size", "65M"});
    std::vector<std::string> args = {c.args[0], "--socket", socket_};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    // write reads a sparse file of the region's size: its size is known up front.
    const std::string input = dir_.file("input.bin");
    // Made empty, then extended to 65 << 20 = 68157440 bytes, so it holds only zeros and its size
    // is known.
    write_file(input, "");
    ASSERT_EQ(truncate(input.c_str(), off_t{65} << 20), 0) << std::strerror(errno);
    const OwnedFd in(open(input.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(in.get(), 0);
    // Runs the command with the file as stdin and a terminal for stderr; read leaves stdin unread.
    const CliResult r = zorvan_cli_test::run_cli_on_terminal(unlimited(args), in.get());
    ASSERT_TRUE(r.exited_with(0)) << c.what << ": status " << r.status << ", stderr:\n" << r.err;
    // read's stdout carries the data; write's carries nothing, so 0 << 20 is 0.
    EXPECT_EQ(r.out.size(), c.out_mib << 20) << c.what;
    if (c.last_progress == nullptr) {
        EXPECT_EQ(r.err, "") << c.what;
        return;
    }
    // The terminal turns "\n" into "\r\n".
    const std::string end = std::string("\rzorvan-shm: ") + c.last_progress + "\r\n";
    ASSERT_GE(r.err.size(), end.size()) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end) << c.what << ": " << r.err;
    // An intermediate state at 16 MiB must also have been drawn, with "read" or "written" by
    // command.
    EXPECT_NE(r.err.find("\rzorvan-shm: " + std::string(c.args[0] == "read" ? "read" : "written") +
                         " 16 MiB"),
              std::string::npos)
        << c.what << ": " << r.err;
}

// -q hides progress; exactly 64 MiB is not more than the threshold, so none is drawn; --log-level
// error does not hide progress, which is not a log line.
INSTANTIATE_TEST_SUITE_P(
    Commands, CliProgressTest,
    ::testing::Values(ProgressCase{"read", {"read"}, 65, "read 65 MiB of 65 MiB (100%)"},
                      ProgressCase{"read_quiet", {"read", "-q"}, 65, nullptr},
                      ProgressCase{"read_64_MiB_only", {"read", "--length", "64M"}, 64, nullptr},
                      ProgressCase{"write_from_a_file", {"write", "--log-level", "error"}, 0,
                                   "written 65 MiB of 65 MiB (100%)"}),
    [](const auto& info) { return std::string(info.param.what); });

// --- serve's start and stop -------------------------------------------------------------------

struct StopCase {
    // A stop signal and the name serve prints for it.
    int signal;
    const char* name;  // as serve's last line gives it
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class CliStopTest : public ::testing::TestWithParam<StopCase> {};

// Each signal must end serve with exit 0, remove the socket file and leave the two lines on
// stdout.
TEST_P(CliStopTest, SignalStopsTheServerCleanly) {
    TempDir dir;
    const std::string socket = dir.file("s");
    BackgroundCli server({"serve", "--socket", socket, "--size", "4K"});
    ASSERT_NE(server.wait_for_line("serving "), "") << server.err();
    ASSERT_TRUE(path_exists(socket));
    const int status = server.stop(GetParam().signal);
    // Status 0 from a normal exit; a death by signal fails this.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_FALSE(path_exists(socket));
    // stdout has serve's own two lines; at the default threshold the library said nothing.
    EXPECT_EQ(server.out(), "serving region 'zorvan-shm' of 4096 bytes at " + socket +
                                "\nstopped serving at " + socket + " (" + GetParam().name +
                                ")\n");
    EXPECT_EQ(server.err(), "");
    // Nobody serves there any more.
    EXPECT_TRUE(run_cli({"info", "--socket", socket}).exited_with(1));
}

INSTANTIATE_TEST_SUITE_P(Signals, CliStopTest,
                         ::testing::Values(StopCase{SIGTERM, "SIGTERM"}, StopCase{SIGINT, "SIGINT"},
                                           StopCase{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started with SIGHUP ignored, as nohup starts it, serve serves on through a hang-up.
TEST(CliServeTest, HangUpIgnoredAtTheStartKeepsItServing) {
    TempDir dir;
    const std::string socket = dir.file("s");
    // An ignored disposition is inherited across fork and kept across exec, so serve starts with
    // SIGHUP ignored, as under nohup.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    // The test's own disposition is saved so that only serve's start sees it ignored.
    struct sigaction before = {};
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
    auto server = std::make_unique<BackgroundCli>(
        std::vector<std::string>{"serve", "--socket", socket, "--size", "4K"});
    // Restored right after the start, so the rest of the test process handles SIGHUP as before.
    ASSERT_EQ(sigaction(SIGHUP, &before, nullptr), 0);
    ASSERT_NE(server->wait_for_line("serving "), "") << server->err();
    // The hang-up goes to a serve that ignores it, so the info below must still succeed.
    ASSERT_EQ(kill(server->pid(), SIGHUP), 0);
    const CliResult info = run_cli({"info", "--socket", socket});
    EXPECT_TRUE(info.exited_with(0)) << describe(info);
    // Had the hang-up been waited for, serve would have stopped on it (a pending SIGHUP comes
    // before SIGTERM).
    const int status = server->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_NE(server->out().find("\nstopped serving at " + socket + " (SIGTERM)\n"),
              std::string::npos)
        << server->out();
    EXPECT_FALSE(path_exists(socket));
}

TEST(CliServeTest, StaleSocketFileIsReplaced) {
    TempDir dir;
    const std::string socket = dir.file("s");
    {
        // Bind creates a socket file; closing the socket leaves the file with nothing listening
        // behind it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zeroed and at most size − 1 bytes are copied, so sun_path keeps a
        // terminating zero.
        std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        close(fd);  // the file stays, nobody listens
    }
    BackgroundCli server({"serve", "--socket", socket, "--size", "4K", "--name", "fresh"});
    ASSERT_NE(server.wait_for_line("serving "), "") << server.err();
    // The name "fresh" proves the new serve answers at the path.
    EXPECT_EQ(run_cli({"info", "--socket", socket}).out, "name=fresh size=4096 writable=yes\n");
    // Compared to 0 directly: a normal exit with status 0.
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A serve that cannot start: the socket's name in a fresh directory, whether a regular file sits
// there first, and the region's source.
struct ServeFailureCase {
    const char* what;
    std::string socket_name;  // under a fresh directory
    bool make_regular_file;   // put a regular file at the path first
    std::vector<std::string> source;
};

void PrintTo(const ServeFailureCase& c, std::ostream* os) {
    *os << c.what;
}

class CliServeFailureTest : public ::testing::TestWithParam<ServeFailureCase> {};

// Each case must exit with 1, print nothing on stdout and one line on stderr naming the path and a
// reason, and leave a regular file at the path unchanged.
TEST_P(CliServeFailureTest, FailsWithExitOneAndTouchesNothing) {
    const ServeFailureCase& c = GetParam();
    TempDir dir;
    const std::string socket = dir.file(c.socket_name);
    if (c.make_regular_file) {
        write_file(socket, "keep me");
    }
    std::vector<std::string> args = {"serve", "--socket", socket};
    for (const std::string& s : c.source) {
        // "DIR" stands for the test's own directory, given as --file for the directory case.
        args.push_back(s == "DIR" ? dir.path() : s);
    }
    const CliResult r = run_cli(args);
    EXPECT_TRUE(r.exited_with(1)) << c.what << ": " << describe(r);
    EXPECT_EQ(r.out, "") << c.what;
    // One line, with the library's own lines about the failure left out.
    const std::string start = "zorvan-shm: cannot serve at " + socket + ": ";
    // The line must start with this prefix and carry a reason after it.
    EXPECT_EQ(r.err.rfind(start, 0), 0u) << c.what << ": " << r.err;
    EXPECT_GT(r.err.size(), start.size() + 1) << c.what << ": no reason given";
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": " << r.err;
    if (c.make_regular_file) {
        // The first line of the kept file must still be the text written before serve ran.
        std::ifstream kept(socket);
        std::string text;
        std::getline(kept, text);
        EXPECT_EQ(text, "keep me") << c.what;
    }
}

// /dev/null gives an empty file, and "missing/s" puts the socket in a directory that does not
// exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliServeFailureTest,
    ::testing::Values(ServeFailureCase{"path_is_a_regular_file", "f", true, {"--size", "1K"}},
                      ServeFailureCase{"directory_missing", "missing/s", false, {"--size", "1K"}},
                      ServeFailureCase{
                          "file_missing", "s", false, {"--file", "/nonexistent/zorvan"}},
                      ServeFailureCase{"file_is_empty", "s", false, {"--file", "/dev/null"}},
                      ServeFailureCase{"file_is_a_directory", "s", false, {"--file", "DIR"}}),
    [](const auto& info) { return std::string(info.param.what); });

// A second serve at a live server's path must fail with EADDRINUSE and leave the first serving.
TEST(CliServeTest, LiveServerAtThePathKeepsServingAndTheSecondFails) {
    TempDir dir;
    const std::string socket = dir.file("s");
    BackgroundCli first({"serve", "--socket", socket, "--size", "4K", "--name", "first"});
    ASSERT_NE(first.wait_for_line("serving "), "") << first.err();

    const CliResult second = run_cli({"serve", "--socket", socket, "--size", "4K"});
    EXPECT_TRUE(second.exited_with(1)) << describe(second);
    EXPECT_EQ(second.out, "");
    // The reason is the system's text for EADDRINUSE, as strerror gives it.
    EXPECT_EQ(second.err,
              "zorvan-shm: cannot serve at " + socket + ": " + std::strerror(EADDRINUSE) + "\n");

    // The name "first" shows the original server still answers.
    EXPECT_EQ(run_cli({"info", "--socket", socket}).out, "name=first size=4096 writable=yes\n");
    const int status = first.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A client command and what sits at its path, with the one line it must print.
struct NobodyServesCase {
    const char* what;
    const char* command;
    const char* put_there;  // "nothing", "file", "dir", "stale", "dangling_link"
    const char* message;    // PATH stands for the path
};

void PrintTo(const NobodyServesCase& c, std::ostream* os) {
    *os << c.what;
}

class CliNobodyServesTest : public ::testing::TestWithParam<NobodyServesCase> {};

// What is at the path decides the one line, for every client command.
TEST_P(CliNobodyServesTest, AttachingSaysWhatIsAtThePath) {
    const NobodyServesCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("p");
    const std::string kind = c.put_there;
    if (kind == "file") {
        write_file(path, "x");
    } else if (kind == "dir") {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (kind == "stale") {
        make_stale_socket(path);
    } else if (kind == "dangling_link") {
        ASSERT_EQ(symlink(dir.file("gone").c_str(), path.c_str()), 0);
    }
    std::vector<std::string> args = {c.command, "--socket", path};
    // wait and notify need an offset, so one is added for them.
    if (std::string(c.command) == "wait" || std::string(c.command) == "notify") {
        args.insert(args.end(), {"--offset", "0"});
    }
    // stdin holds "x" so that write has input and fails on the path, not for lack of data.
    const CliResult r = run_cli(args, "x");
    EXPECT_TRUE(r.exited_with(1)) << c.what << ": " << describe(r);
    std::string line = std::string("zorvan-shm: ") + c.message + "\n";
    // "PATH" is replaced by the real path, for example "nothing at /tmp/.../p".
    line.replace(line.find("PATH"), 4, path);
    EXPECT_EQ(r.err, line) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliNobodyServesTest,
    ::testing::Values(
        NobodyServesCase{"info_nothing", "info", "nothing", "nothing at PATH"},
        NobodyServesCase{"read_nothing", "read", "nothing", "nothing at PATH"},
        NobodyServesCase{"write_nothing", "write", "nothing", "nothing at PATH"},
        NobodyServesCase{"wait_nothing", "wait", "nothing", "nothing at PATH"},
        NobodyServesCase{"notify_nothing", "notify", "nothing", "nothing at PATH"},
        NobodyServesCase{"link_to_nothing", "info", "dangling_link", "nothing at PATH"},
        NobodyServesCase{"info_regular_file", "info", "file", "PATH is not a socket"},
        NobodyServesCase{"write_regular_file", "write", "file", "PATH is not a socket"},
        NobodyServesCase{"wait_directory", "wait", "dir", "PATH is not a socket"},
        NobodyServesCase{"info_stale", "info", "stale",
                         "no server is listening at PATH (the socket file is stale)"},
        NobodyServesCase{"read_stale", "read", "stale",
                         "no server is listening at PATH (the socket file is stale)"},
        NobodyServesCase{"notify_stale", "notify", "stale",
                         "no server is listening at PATH (the socket file is stale)"}),
    [](const auto& info) { return std::string(info.param.what); });

// --- who may attach, and which server a client trusts -----------------------------------------

// Ids no process of the test runs as.
const std::string kOtherUid = "4242";
const std::string kOtherGid = "4243";

// Effective ids as text, ready for the command line.
std::string our_uid() {
    return std::to_string(geteuid());
}

std::string our_gid() {
    return std::to_string(getegid());
}

// The name of the test's user and of its group, as getpwuid and getgrgid give them; the id
// itself when there is none.
std::string our_user() {
    // getpwuid gives null for an id with no passwd entry; the numeric id is then used instead.
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : our_uid();
}

std::string our_group() {
    const group* gr = getgrgid(getegid());
    return gr != nullptr ? gr->gr_name : our_gid();
}

// Replaces the placeholders UID, GID, USER, GROUP, OTHER_UID and OTHER_GID with ids or names.
std::vector<std::string> with_ids(const std::vector<std::string>& words) {
    // Replaces whole words only, in order; any other word passes through unchanged. With an
    // effective uid of 1000, {"--allow-uid", "UID"} becomes {"--allow-uid", "1000"}.
    std::vector<std::string> out;
    for (const std::string& w : words) {
        out.push_back(w == "UID"         ? our_uid()
                      : w == "GID"       ? our_gid()
                      : w == "USER"      ? our_user()
                      : w == "GROUP"     ? our_group()
                      : w == "OTHER_UID" ? kOtherUid
                      : w == "OTHER_GID" ? kOtherGid
                                         : w);
    }
    return out;
}

// A --mode argument as typed and the permission bits it must produce.
struct ModeCase {
    const char* text;
    mode_t mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.text;
}

class CliSocketModeTest : public ServedRegionTest,
                          public ::testing::WithParamInterface<ModeCase> {};

// Masking with 07777 keeps the set-user-id, set-group-id and sticky bits, so they must be absent
// too.
TEST_P(CliSocketModeTest, SocketFileHasExactlyTheMode) {
    serve({"--size", "1K", "--mode", GetParam().text});
    struct stat st;
    ASSERT_EQ(lstat(socket_.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The actual bits are printed in octal to read against the typed mode.
    EXPECT_EQ(st.st_mode & 07777, GetParam().mode) << std::oct << (st.st_mode & 07777);
}

// 0666 is wider than the usual umask lets a file be made.
INSTANTIATE_TEST_SUITE_P(Modes, CliSocketModeTest,
                         ::testing::Values(ModeCase{"600", 0600}, ModeCase{"0666", 0666}),
                         [](const auto& info) { return std::string("mode_") + info.param.text; });

// Only other ids are listed, so this client must be refused.
TEST_F(ServedRegionTest, ClientOutsideTheAllowListsGetsNoRegion) {
    serve(with_ids({"--size", "1K", "--allow-uid", "OTHER_UID", "--allow-gid", "OTHER_GID"}));
    const CliResult r = run_cli({"info", "--socket", socket_});
    EXPECT_TRUE(r.exited_with(1)) << describe(r);
    EXPECT_EQ(r.out, "");
    // The tool prints exactly one line of its own, naming the socket.
    EXPECT_EQ(tool_lines(r.err), std::vector<std::string>{"zorvan-shm: the server at " + socket_ +
                                                          " refused this client\n"})
        << r.err;
    // No descriptor arrived: the library logs the one it receives.
    EXPECT_EQ(r.err.find("LSC: get fd is"), std::string::npos) << r.err;
    // The server's warning goes to its stderr; its stdout has the serving line only.
    EXPECT_TRUE(server_->wait_for_err("[AndroidAshmem W]")) << server_->err();
    // The server's warning says the client is not allowed.
    EXPECT_NE(server_->err().find("is not allowed"), std::string::npos) << server_->err();
    // None of the library's lines may reach the server's stdout.
    EXPECT_EQ(server_->out().find("[AndroidAshmem"), std::string::npos) << server_->out();
}

// Options for serve that list the test's own ids, with placeholders.
struct AllowCase {
    const char* what;
    std::vector<std::string> allow;  // serve's options, with placeholders
};

void PrintTo(const AllowCase& c, std::ostream* os) {
    *os << c.what;
}

class CliAllowTest : public ServedRegionTest, public ::testing::WithParamInterface<AllowCase> {};

// A client named by any of the lists attaches and sees the region named "trusted".
TEST_P(CliAllowTest, ListedClientAttaches) {
    std::vector<std::string> args = {"--size", "1K", "--name", "trusted"};
    const auto allow = with_ids(GetParam().allow);
    args.insert(args.end(), allow.begin(), allow.end());
    serve(args);
    const CliResult r = run_cli({"info", "--socket", socket_});
    EXPECT_TRUE(r.exited_with(0)) << describe(r);
    EXPECT_EQ(r.out, "name=trusted size=1024 writable=yes\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CliAllowTest,
    ::testing::Values(AllowCase{"our_uid", {"--allow-uid", "UID"}},
                      // Every value of the repeated option counts, not only the first or last.
                      AllowCase{"our_uid_among_others",
                                {"--allow-uid", "OTHER_UID", "--allow-uid", "UID", "--allow-uid",
                                 "4244"}},
                      AllowCase{"our_gid", {"--allow-uid", "OTHER_UID", "--allow-gid", "GID"}},
                      // By name (root when the tests run as root), beside numeric ids.
                      AllowCase{"our_user_by_name",
                                {"--allow-uid", "OTHER_UID", "--allow-user", "USER"}},
                      AllowCase{"our_group_by_name",
                                {"--allow-uid", "OTHER_UID", "--allow-group", "GROUP"}}),
    [](const auto& info) { return std::string(info.param.what); });

// A client command with the server it expects to trust, and the refusal it should then print.
struct ClientTrustCase {
    const char* what;
    std::vector<std::string> args;  // command first, --socket added; with placeholders
    const char* refusal;            // the tool's line after the path, or nullptr when it attaches
};

void PrintTo(const ClientTrustCase& c, std::ostream* os) {
    *os << c.what;
}

class CliClientTrustTest : public ServedRegionTest,
                           public ::testing::WithParamInterface<ClientTrustCase> {};

// The region is filled first and the client is given "changed" on stdin, so a write that wrongly
// attached would show in the final read.
TEST_P(CliClientTrustTest, ClientAttachesOnlyToTheServerItTrusts) {
    const ClientTrustCase& c = GetParam();
    serve({"--size", "64"});
    const std::string before = binary_bytes(64, 5);
    ASSERT_TRUE(write(before).exited_with(0));

    const auto words = with_ids(c.args);
    std::vector<std::string> args = {words[0], "--socket", socket_};
    args.insert(args.end(), words.begin() + 1, words.end());
    const CliResult r = run_cli(args, "changed");
    if (c.refusal == nullptr) {
        EXPECT_TRUE(r.exited_with(0)) << c.what << ": " << describe(r);
        // A trusted attach leaves no line of the tool's own on stderr.
        EXPECT_EQ(tool_lines(r.err), std::vector<std::string>{}) << c.what;
        return;
    }
    EXPECT_TRUE(r.exited_with(1)) << c.what << ": " << describe(r);
    EXPECT_EQ(tool_lines(r.err),
              std::vector<std::string>{"zorvan-shm: the server at " + socket_ + c.refusal + "\n"})
        << c.what << ": " << r.err;
    EXPECT_EQ(r.err.find("LSC: get fd is"), std::string::npos) << c.what << ": " << r.err;
    // write's stdout is not checked; read and info must print nothing when refused.
    if (words[0] != "write") {
        EXPECT_EQ(r.out, "") << c.what;
    }
    const CliResult after = read();
    EXPECT_TRUE(after.out == before) << c.what << ": the region changed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliClientTrustTest,
    ::testing::Values(
        ClientTrustCase{"info_server_uid_ours", {"info", "--server-uid", "UID"}, nullptr},
        ClientTrustCase{"info_server_uid_other",
                        {"info", "--server-uid", "OTHER_UID"},
                        " runs as another user"},
        ClientTrustCase{"read_server_uid_other",
                        {"read", "--server-uid", "OTHER_UID"},
                        " runs as another user"},
        ClientTrustCase{"write_server_uid_other",
                        {"write", "--server-uid", "OTHER_UID"},
                        " runs as another user"},
        // 0 waits as long as it takes, which is not long for a server that answers.
        ClientTrustCase{"info_timeout_zero", {"info", "--timeout", "0"}, nullptr},
        ClientTrustCase{"read_server_user_ours", {"read", "--server-user", "USER"}, nullptr},
        ClientTrustCase{"info_server_user_other_by_id",
                        {"info", "--server-user", "OTHER_UID"},
                        " runs as another user"},
        ClientTrustCase{"read_timeout_and_server_uid",
                        {"read", "--timeout", "1", "--server-uid", "UID"},
                        nullptr}),
    [](const auto& info) { return std::string(info.param.what); });

// A socket that listens but never accepts: connecting works, no descriptor ever comes.
class SilentServer {
  public:
    // Binds and listens with a backlog of 8 but never accepts: the kernel completes a client's
    // connect without an accept, so the client connects and then waits for an answer that never
    // comes.
    explicit SilentServer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        // Any failing step leaves listening_ false, and errno still tells why when the test checks
        // it.
        listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                     listen(fd_, 8) == 0;
    }
    ~SilentServer() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    bool listening() const { return listening_; }
    int fd() const { return fd_; }

  private:
    // Starts at -1 so the destructor closes nothing if socket() failed.
    int fd_ = -1;
    bool listening_ = false;
};

// Options for serve with placeholders, and the line a client of another user must print, or
// nullptr when it attaches.
struct OtherUserCase {
    const char* what;
    std::vector<std::string> serve;  // serve's options, with placeholders
    const char* failure;  // the tool's line, SOCKET standing for the path; nullptr: it attaches
};

void PrintTo(const OtherUserCase& c, std::ostream* os) {
    *os << c.what;
}

// The client runs as user OTHER_UID, group OTHER_GID; the directory lets it reach the socket.
class CliOtherUserTest : public ServedRegionTest,
                         public ::testing::WithParamInterface<OtherUserCase> {
  protected:
    // Skips unless a client can be started as another user, and unless the staging check finds no
    // problem.
    void SetUp() override {
        if (!zorvan_cli_test::can_run_as_another_user()) {
            GTEST_SKIP() << "needs root and setpriv(1) to run a client as another user";
        }
        const std::string problem = zorvan_cli_test::staging_problem(
            static_cast<uid_t>(std::stoul(kOtherUid)), static_cast<gid_t>(std::stoul(kOtherGid)));
        if (!problem.empty()) {
            GTEST_SKIP() << problem;
        }
        // 0711 lets any user pass through the directory to the socket by name without listing the
        // directory.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0) << std::strerror(errno);
    }
};

TEST_P(CliOtherUserTest, AllowListsAndTheSocketFileDecideAndTheClientSaysWhich) {
    const OtherUserCase& c = GetParam();
    std::vector<std::string> args = {"--size", "1K", "--name", "shared"};
    const auto serve_args = with_ids(c.serve);
    args.insert(args.end(), serve_args.begin(), serve_args.end());
    serve(args);
    // The client runs as OTHER_UID and OTHER_GID, so the server sees another user.
    const CliResult r =
        run_cli_as(static_cast<uid_t>(std::stoul(kOtherUid)),
                   static_cast<gid_t>(std::stoul(kOtherGid)), {"info", "--socket", socket_});
    if (c.failure == nullptr) {
        EXPECT_TRUE(r.exited_with(0)) << c.what << ": " << describe(r);
        EXPECT_EQ(r.out, "name=shared size=1024 writable=yes\n") << c.what;
        return;
    }
    EXPECT_TRUE(r.exited_with(1)) << c.what << ": " << describe(r);
    EXPECT_EQ(r.out, "") << c.what;
    std::string line = std::string("zorvan-shm: ") + c.failure;
    // "SOCKET" is replaced by the real socket path.
    line.replace(line.find("SOCKET"), 6, socket_);
    EXPECT_EQ(tool_lines(r.err), std::vector<std::string>{line}) << c.what << ": " << r.err;
}

// Mode 666 lets the other user connect, so the allow lists alone decide; mode 600 shuts it out
// before the server sees it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliOtherUserTest,
    ::testing::Values(
        OtherUserCase{"listed_uid", {"--mode", "666", "--allow-uid", "OTHER_UID"}, nullptr},
        OtherUserCase{"listed_gid", {"--mode", "666", "--allow-gid", "OTHER_GID"}, nullptr},
        OtherUserCase{"not_listed",
                      {"--mode", "666", "--allow-uid", "UID", "--allow-gid", "GID"},
                      "the server at SOCKET refused this client\n"},
        // connect() itself fails with EACCES here: not the server's refusal.
        OtherUserCase{"socket_file_closed_to_it",
                      {"--mode", "600"},
                      "cannot attach to a region at SOCKET: Permission denied\n"}),
    [](const auto& info) { return std::string(info.param.what); });

// A client command and the limit it gives, as the message must name it.
struct TimeoutCase {
    const char* what;
    std::vector<std::string> args;  // command first, --socket added
    const char* within;             // the seconds the message names
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.what;
}

class CliTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// A server that never accepts: every client command gives up, attaching included, with one
// line on stderr and exit status 1.
TEST_P(CliTimeoutTest, ServerThatNeverAnswersIsGivenUpOn) {
    // The silent server accepts no connection, so every command must give up after its limit.
    const TimeoutCase& c = GetParam();
    TempDir dir;
    const std::string socket = dir.file("silent");
    const SilentServer silent(socket);
    ASSERT_TRUE(silent.listening()) << std::strerror(errno);
    std::vector<std::string> args = {c.args[0], "--socket", socket};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    // stdin holds "x" so that write reaches the attach it is tested on.
    const CliResult r = run_cli(args, "x");
    EXPECT_TRUE(r.exited_with(1)) << c.what << ": " << describe(r);
    EXPECT_EQ(r.err, "zorvan-shm: no answer from " + socket + " within " + c.within + " s\n")
        << c.what;
    EXPECT_EQ(r.out, "") << c.what;
}

// Limits are given as whole and decimal seconds and once as "--timeout=0.3"; each message repeats
// the limit as it was written.
INSTANTIATE_TEST_SUITE_P(
    Forms, CliTimeoutTest,
    ::testing::Values(
        TimeoutCase{"info_whole_seconds", {"info", "--timeout", "1"}, "1"},
        TimeoutCase{"info_decimal", {"info", "--timeout", "0.5"}, "0.5"},
        TimeoutCase{"read_decimal", {"read", "--timeout", "0.25"}, "0.25"},
        TimeoutCase{"write_decimal", {"write", "--timeout=0.3"}, "0.3"},
        TimeoutCase{"wait_decimal", {"wait", "--offset", "0", "--timeout", "1.5"}, "1.5"},
        TimeoutCase{"notify_decimal", {"notify", "--offset", "0", "--timeout", "0.2"}, "0.2"},
        // Without --timeout: the usual limit, which for wait bounds its attach.
        TimeoutCase{"info_default", {"info"}, "10"},
        TimeoutCase{"wait_default_gives_up_attaching", {"wait", "--offset", "0"}, "10"}),
    [](const auto& info) { return std::string(info.param.what); });

// A listening socket whose one connection the test accepts when it chooses, and answers with
// a region's descriptor.
class LateServer {
  public:
    // Wraps a silent server and adds an accept the test can call when it chooses.
    explicit LateServer(const std::string& path) : silent_(path), path_(path) {}
    bool listening() const { return silent_.listening(); }
    // Accepts the next connection; -1 when there is none within a generous limit.
    int accept_one() {
        pollfd pfd{silent_.fd(), POLLIN, 0};
        if (poll(&pfd, 1, 60000) != 1) {
            return -1;
        }
        // The accepted socket is close-on-exec, so later children of the test do not inherit it.
        return accept4(silent_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    SilentServer silent_;
    std::string path_;
};

// The state letter of process `pid` (R, S, D, Z, ...), or '?' when it cannot be read.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    // '?' when the file is missing, has no ')', or ends too soon.
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// True when every thread of `pid` sleeps: it waits for something.
bool all_asleep(pid_t pid) {
    bool asleep = process_state(pid) == 'S';
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t paren = text.rfind(')');
        asleep = asleep && paren != std::string::npos && paren + 2 < text.size() &&
                 text[paren + 2] == 'S';
    }
    // A directory listing that failed also gives false, since no thread was then checked.
    return asleep && !ec;
}

// Waits, within a generous limit, until every thread of `pid` sleeps.
bool wait_until_asleep(pid_t pid) {
    // Polls every 10 ms for up to 60 s.
    return zorvan_test::wait_until(
        [pid] { return all_asleep(pid); },
        zorvan_test::Polling{std::chrono::seconds(60), std::chrono::milliseconds(10)});
}

class CliNoLimitTest : public ::testing::TestWithParam<const char*> {};

// "--timeout 0" sets no limit: the command connects and waits, asleep, until the server
// answers, whenever that is, and then does its work.
TEST_P(CliNoLimitTest, ZeroWaitsForAServerThatAnswersLate) {
    TempDir dir;
    const std::string socket = dir.file("late");
    LateServer server(socket);
    ASSERT_TRUE(server.listening()) << std::strerror(errno);
    // A region of 4096 bytes named "late", so the info line is known in full.
    std::unique_ptr<Zorvan::IPC::AndroidAshmem> region(
        Zorvan::IPC::AndroidAshmem::create_ashmem("late", 4096));
    ASSERT_NE(region, nullptr);

    std::vector<std::string> args = {GetParam(), "--socket", socket, "--timeout", "0"};
    if (std::string(GetParam()) == "notify") {
        // notify acts on the word at offset 8.
        args.insert(args.end(), {"--offset", "8"});
    }
    BackgroundCli client(args);
    // Accepting only after the client has started shows that it connected; the client has no
    // answer yet.
    const OwnedFd conn(server.accept_one());
    ASSERT_GE(conn.get(), 0) << "the client never connected";
    // Asleep in every thread means it is blocked waiting rather than spinning or giving up.
    ASSERT_TRUE(wait_until_asleep(client.pid())) << "the client never waited; " << client.err();
    // One byte carries the region's descriptor to the waiting client.
    ASSERT_TRUE(zorvan_test::send_byte_with_fds(conn.get(), {region->get_shm_info().shm_fd}))
        << std::strerror(errno);
    const int status = client.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\nstderr:\n" << client.err();
    // info prints the region's line; notify prints the line the test expects from one notify on a
    // fresh region.
    EXPECT_EQ(client.out(), std::string(GetParam()) == "info"
                                ? "name=late size=4096 writable=yes\n"
                                : "value=1 woken=0\n");
    EXPECT_EQ(client.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Commands, CliNoLimitTest, ::testing::Values("info", "notify"),
                         [](const auto& info) { return std::string(info.param); });

// --- demo ------------------------------------------------------------------------------------

TEST(CliDemoTest, EveryStepChecksOutAndNothingIsLeftBehind) {
    // TMPDIR points the demo at a fresh directory, so anything it leaves behind can be found.
    TempDir tmp;
    const CliResult r = run_cli({"demo"}, "", {"TMPDIR=" + tmp.path()});
    ASSERT_TRUE(r.exited_with(0)) << describe(r);
    EXPECT_NE(r.out.find("process"), std::string::npos);
    // The second process attached by path and answered the message.
    EXPECT_NE(r.out.find(": attached to region 'zorvan-shm-demo' of 4096 bytes"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("read back \"reply from process "), std::string::npos) << r.out;
    // The last line must be the demo's verdict.
    const auto lines = zorvan_test::split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "demo: every step checked out\n");
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    // The directory must be empty after the demo has exited.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the demo left files in TMPDIR";
}

TEST(CliDemoTest, FailsWhenItCannotMakeItsDirectory) {
    // A directory that does not exist, so the demo cannot make its own directory in it.
    const CliResult r = run_cli({"demo"}, "", {"TMPDIR=/nonexistent/zorvan"});
    EXPECT_TRUE(r.exited_with(1)) << describe(r);
    // The failure is reported on stdout, among the demo's steps, and the demo must not also claim
    // success.
    EXPECT_NE(r.out.find("FAILED: cannot make a temporary directory"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("every step checked out"), std::string::npos);
}

}  // namespace
