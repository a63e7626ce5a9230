// The tool's argument parsing, called directly.
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <grp.h>

#include <gtest/gtest.h>

#include <ostream>

#include "cli_args.h"
#include "trust_options.h"
#include "cli_log.h"
#include "client_attach.h"
#include "command_timer.h"
#include "output_text.h"

namespace zorvan_shm {
namespace {

// One row for both the size and the seconds parsers: the text fed in, whether it must parse, and
// the number it must give; value is only compared when valid is true.
struct SizeCase {
    const char* text;
    bool valid;
    std::uint64_t value;
};

// Names the case in test output (the default would dump its bytes).
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.text;
}

// Each instance feeds one SizeCase to parse_size and checks whether it returned a value and, if it
// did, that value.
class ParseSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ParseSizeTest, AcceptsDigitsWithOneBinarySuffixOnly) {
    const SizeCase& c = GetParam();
    // parse_size returns an optional: empty for refused text, otherwise the byte count.
    const auto parsed = parse_size(c.text);
    // ASSERT stops the case before an empty optional is dereferenced when validity does not match.
    ASSERT_EQ(parsed.has_value(), c.valid) << "'" << c.text << "'";
    if (c.valid) {
        EXPECT_EQ(*parsed, c.value) << "'" << c.text << "'";
    }
}

// 2^64 - 1, the largest count a uint64 holds and so the largest either parser may return.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The suffixes K, M and G, in either case, multiply by 2^10, 2^20 and 2^30, e.g. "3M" gives 3 <<
// 20 = 3145728. "17179869183G" is (2^34 - 1) * 2^30 = 2^64 - 2^30 and fits, while "17179869184G"
// is 2^34 * 2^30 = 2^64 and must be refused, so the overflow check has to cover the multiplication
// by the suffix and not only the digits. Leading zeros are allowed; signs, spaces, fractions, hex,
// T and repeated suffixes are not.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ParseSizeTest,
    ::testing::Values(
        SizeCase{"0", true, 0}, SizeCase{"4096", true, 4096}, SizeCase{"007", true, 7},
        SizeCase{"1K", true, 1024}, SizeCase{"1k", true, 1024}, SizeCase{"3M", true, 3u << 20},
        SizeCase{"2g", true, 2ull << 30}, SizeCase{"18446744073709551615", true, kMax},
        SizeCase{"17179869183G", true, 17179869183ull << 30},
        // Beyond 2^64 - 1, before or after the suffix.
        SizeCase{"18446744073709551616", false, 0}, SizeCase{"17179869184G", false, 0},
        SizeCase{"99999999999999999999999", false, 0},
        // Not a plain count.
        SizeCase{"", false, 0}, SizeCase{"K", false, 0}, SizeCase{"-1", false, 0},
        SizeCase{"+1", false, 0}, SizeCase{" 1", false, 0}, SizeCase{"1 ", false, 0},
        SizeCase{"1KB", false, 0}, SizeCase{"1.5K", false, 0}, SizeCase{"0x10", false, 0},
        SizeCase{"1T", false, 0}, SizeCase{"1KK", false, 0}));

// Reuses SizeCase, with value read as milliseconds.
class ParseSecondsTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ParseSecondsTest, AcceptsSecondsWithUpToThreeDecimalsAsMilliseconds) {
    const SizeCase& c = GetParam();
    // parse_seconds_ms turns seconds text into a millisecond count, e.g. "1.25" gives 1250 and
    // "007.010" gives 7010.
    const auto parsed = parse_seconds_ms(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << "'" << c.text << "'";
    if (c.valid) {
        EXPECT_EQ(*parsed, c.value) << "'" << c.text << "'";
    }
}

// The fraction takes one to three digits, so "0.0001" is refused rather than rounded, and ".5" and
// "5." each lack a side. At the top, "18446744073709551.615" is exactly kMax milliseconds; one
// more thousandth, or "18446744073709552" whole seconds (18446744073709552000 ms), overflows and
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Seconds, ParseSecondsTest,
    ::testing::Values(
        SizeCase{"0", true, 0}, SizeCase{"2", true, 2000}, SizeCase{"0.5", true, 500},
        SizeCase{"1.25", true, 1250}, SizeCase{"0.001", true, 1}, SizeCase{"007.010", true, 7010},
        SizeCase{"18446744073709551.615", true, kMax},
        // Beyond 2^64 - 1 milliseconds.
        SizeCase{"18446744073709551.616", false, 0}, SizeCase{"18446744073709552", false, 0},
        // Not plain seconds.
        SizeCase{"", false, 0}, SizeCase{".5", false, 0}, SizeCase{"5.", false, 0},
        SizeCase{"0.0001", false, 0}, SizeCase{"-1", false, 0}, SizeCase{"+1", false, 0},
        SizeCase{" 1", false, 0}, SizeCase{"1s", false, 0}, SizeCase{"1K", false, 0},
        SizeCase{"1e3", false, 0}, SizeCase{"1.2.3", false, 0}, SizeCase{"1.-5", false, 0}));

// A case expects success when error is nullptr, and then values lists every option and value it
// must produce; otherwise parse_options must throw a UsageError whose text contains error.
struct OptionsCase {
    const char* what;
    std::vector<std::string> args;
    // Expected values by option name when parsing succeeds...
    std::vector<std::pair<std::string, std::string>> values;
    // ...or a fragment of the usage error when it must not.
    const char* error;
};

// Names the case in test output (the default would dump its bytes).
void PrintTo(const OptionsCase& c, std::ostream* os) {
    *os << c.what;
}

// The fixture holds the option table every case is parsed against.
class ParseOptionsTest : public ::testing::TestWithParam<OptionsCase> {
  protected:
    // The second field marks an option that takes a value (force is a flag, so "--force=yes" is
    // refused). The third marks one that may repeat: only allow keeps several values, and a second
    // --size is an error.
    const std::vector<OptionSpec> options_ = {
        {"socket", true}, {"size", true}, {"force", false}, {"allow", true, true}};
};

TEST_P(ParseOptionsTest, ParsesOrRefusesWithAHint) {
    const OptionsCase& c = GetParam();
    // Failing cases: any return from parse_options is a failure, a UsageError must carry the
    // expected fragment, and the return skips the value checks.
    if (c.error != nullptr) {
        try {
            parse_options(c.args, options_);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.what << ": " << e.what();
        }
        return;
    }
    // Success path: parse_options must not throw here; an exception that escapes fails the test.
    const ParsedArgs parsed = parse_options(c.args, options_);
    // The list covers the table's options and the common ones parse_options also knows (help,
    // log-level, v, q), so an option that was not given must read as absent too.
    for (const char* name : {"socket", "size", "force", "allow", "help", "log-level", "v", "q"}) {
        // Every value of the option, in the order given.
        std::vector<std::string> expected;
        // Collects this option's expected values from the case in the order given; a flag is
        // expected as an empty string, as the cases record it.
        for (const auto& [option, value] : c.values) {
            if (option == name) {
                expected.push_back(value);
            }
        }
        // all() must return every value in order, has() must agree with whether any was given, and
        // get() must return the first; has() is asserted so that get().value() is only reached
        // when a value exists.
        EXPECT_EQ(parsed.all(name), expected) << c.what << ": --" << name;
        ASSERT_EQ(parsed.has(name), !expected.empty()) << c.what << ": --" << name;
        if (!expected.empty()) {
            EXPECT_EQ(parsed.get(name).value(), expected.front()) << c.what << ": --" << name;
        }
    }
}

// "a value may look like an option" shows that a value-taking option consumes the next argument
// whatever it is, and "joined value keeps later '='" shows that only the first '=' splits name
// from value. Single-dash forms are accepted only for -h, -v and -q, with -h read as help; other
// dashed words, including "--" and "-v=1", are unexpected arguments.
INSTANTIATE_TEST_SUITE_P(
    Options, ParseOptionsTest,
    ::testing::Values(
        OptionsCase{"nothing", {}, {}, nullptr},
        OptionsCase{"separate and joined values",
                    {"--socket", "/a b", "--size=4K", "--force"},
                    {{"socket", "/a b"}, {"size", "4K"}, {"force", ""}},
                    nullptr},
        OptionsCase{"a value may look like an option",
                    {"--socket", "--size"},
                    {{"socket", "--size"}},
                    nullptr},
        OptionsCase{"joined value keeps later '='", {"--socket=a=b"}, {{"socket", "a=b"}}, nullptr},
        OptionsCase{"empty joined value", {"--socket="}, {{"socket", ""}}, nullptr},
        OptionsCase{"common options",
                    {"--help", "--log-level", "debug"},
                    {{"help", ""}, {"log-level", "debug"}},
                    nullptr},
        OptionsCase{"unknown option", {"--sizes", "1"}, {}, "unknown option --sizes"},
        OptionsCase{"short help", {"-h"}, {{"help", ""}}, nullptr},
        OptionsCase{"misspelt option names the nearest",
                    {"--sokcet", "x"},
                    {},
                    "unknown option --sokcet (did you mean --socket?)"},
        OptionsCase{"misspelt option with a joined value",
                    {"--lgo-level=info"},
                    {},
                    "unknown option --lgo-level (did you mean --log-level?)"},
        OptionsCase{"repeated option", {"--size", "1", "--size=2"}, {}, "--size given twice"},
        OptionsCase{"repeatable option keeps every value in order",
                    {"--allow", "7", "--socket", "s", "--allow=0", "--allow", "7"},
                    {{"allow", "7"}, {"socket", "s"}, {"allow", "0"}, {"allow", "7"}},
                    nullptr},
        OptionsCase{"repeatable option given once", {"--allow=5"}, {{"allow", "5"}}, nullptr},
        OptionsCase{"repeatable option still needs its value",
                    {"--allow", "1", "--allow"},
                    {},
                    "--allow needs a value"},
        OptionsCase{"missing value at the end", {"--socket"}, {}, "--socket needs a value"},
        OptionsCase{"value given to a flag", {"--force=yes"}, {}, "--force takes no value"},
        OptionsCase{"positional argument", {"--force", "extra"}, {}, "unexpected argument 'extra'"},
        OptionsCase{"short option", {"-s", "x"}, {}, "unexpected argument '-s'"},
        OptionsCase{"bare dashes", {"--"}, {}, "unexpected argument '--'"},
        OptionsCase{"unknown log level", {"--log-level", "loud"}, {}, "--log-level: 'loud'"},
        OptionsCase{"one-letter flags", {"-v", "--force", "-q"}, {{"v", ""}, {"force", ""}, {"q", ""}},
                    nullptr},
        OptionsCase{"one-letter flag given twice", {"-v", "-v"}, {}, "-v given twice"},
        OptionsCase{"one-letter flag written long", {"--v"}, {}, "unknown option --v"},
        OptionsCase{"one-letter flag with a value", {"-v=1"}, {}, "unexpected argument '-v=1'"}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) {
        // Test names may hold only letters, digits and underscores, so every other character of
        // the description becomes '_', e.g. "short help" becomes short_help.
        std::string name = info.param.what;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// nearest is the suggestion nearest_name must return for word, or nullptr when it must return
// none.
struct NearestCase {
    const char* word;
    const char* nearest;  // nullptr: no suggestion
};

void PrintTo(const NearestCase& c, std::ostream* os) {
    *os << c.word;
}

class NearestNameTest : public ::testing::TestWithParam<NearestCase> {};

TEST_P(NearestNameTest, SuggestsOnlyASingleNearName) {
    // The candidates mix commands and option names; ties among them decide several of the cases
    // below.
    const std::vector<std::string> names = {"serve", "info",   "read", "write", "wait", "notify",
                                            "pub",   "sub",    "ls",   "demo",  "help", "socket",
                                            "size",  "server-uid"};
    const NearestCase& c = GetParam();
    // nearest_name returns an optional; value_or below turns an empty result into printable text,
    // so a mismatch reports what came back.
    const auto found = nearest_name(c.word, names);
    if (c.nearest == nullptr) {
        EXPECT_FALSE(found.has_value()) << c.word << " -> " << found.value_or("");
    } else {
        EXPECT_EQ(found.value_or("(none)"), c.nearest) << c.word;
    }
}

// A name is suggested only when it is the single nearest: "xub" is one substitution from both
// "sub" and "pub" and gets nothing. A word too short to judge by distance may still get the one
// name it prefixes, as "no" gets "notify", but "s" prefixes serve, sub, socket, size and
// server-uid and gets nothing.
INSTANTIATE_TEST_SUITE_P(
    Spellings, NearestNameTest,
    ::testing::Values(NearestCase{"notfy", "notify"},      // a letter left out
                      NearestCase{"sokcet", "socket"},     // two neighbours swapped
                      NearestCase{"wirte", "write"},       // swapped, not two substitutions
                      NearestCase{"serv", "serve"},        // distance 1 to serve only
                      NearestCase{"sever", "serve"},       // a letter moved: distance 2
                      NearestCase{"hepl", "help"},
                      NearestCase{"lss", "ls"},
                      NearestCase{"nofity", "notify"},     // two substitutions
                      NearestCase{"server-u", "server-uid"},  // distance 2
                      NearestCase{"serve", "serve"},       // the exact name is its own nearest
                      NearestCase{"xub", nullptr},         // sub and pub are as near
                      NearestCase{"x", nullptr},           // nothing but a rewrite reaches a name
                      NearestCase{"frobnicate", nullptr},  // far from everything
                      NearestCase{"no", "notify"},         // too short to judge, a unique prefix
                      NearestCase{"s", nullptr},           // prefix of several
                      NearestCase{"", nullptr}),
    [](const ::testing::TestParamInfo<NearestCase>& info) {
        // The case index makes every name non-empty, the one for the empty word included, and
        // keeps names distinct after characters such as the '-' of "server-u" are turned into '_'.
        std::string name = std::to_string(info.index) + "_" + info.param.word;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// parse_options stores "12Q" without judging it. Only size() reads it as a size and throws a
// UsageError naming option and value; an absent size option reads as empty, and required() throws
// for an absent option.
TEST(ParsedArgsTest, SizeOptionsAreCheckedWhenRead) {
    const ParsedArgs parsed = parse_options({"--size", "12Q"}, {{"size", true}, {"offset", true}});
    EXPECT_FALSE(parsed.size("offset").has_value());
    try {
        parsed.size("size");
        ADD_FAILURE() << "a bad size was accepted";
    } catch (const UsageError& e) {
        EXPECT_NE(std::string(e.what()).find("--size: '12Q'"), std::string::npos) << e.what();
    }
    EXPECT_THROW(parsed.required("offset"), UsageError);
}

// --- the values of the trust options ---------------------------------------------------------

struct TrustValueCase {
    // what selects the parser, "id" for parse_id and anything else for parse_mode; value is
    // nullopt when the text must be refused.
    const char* what;  // which parser
    const char* text;
    std::optional<std::uint64_t> value;  // nullopt: refused
};

void PrintTo(const TrustValueCase& c, std::ostream* os) {
    *os << c.what << " '" << c.text << "'";
}

// Widens either parser's optional to optional<uint64_t> so one expected column compares both,
// keeping an empty result empty.
template <typename T>
std::optional<std::uint64_t> widen(const std::optional<T>& v) {
    return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
}

class TrustValueTest : public ::testing::TestWithParam<TrustValueCase> {};

TEST_P(TrustValueTest, AcceptsOnlyPlainNumbersInRange) {
    const TrustValueCase& c = GetParam();
    const std::string what = c.what;
    const std::optional<std::uint64_t> parsed =
        what == "id" ? widen(parse_id(c.text)) : widen(parse_mode(c.text));
    EXPECT_EQ(parsed, c.value) << c.what << " '" << c.text << "'";
}

// An empty optional, the expected result of each refused text.
const std::optional<std::uint64_t> kRefused;

// Ids stop at 4294967294: 4294967295 (2^32 - 1) and above are refused. Modes are read as octal, so
// "680" fails on its 8 and "1000" sets a bit above 0777 and is refused. "0" is refused even though
// it is plain octal.
INSTANTIATE_TEST_SUITE_P(
    Values, TrustValueTest,
    ::testing::Values(
        // User and group ids: decimal, up to the largest that names someone.
        TrustValueCase{"id", "0", 0}, TrustValueCase{"id", "4242", 4242},
        TrustValueCase{"id", "4294967294", 4294967294u},
        TrustValueCase{"id", "4294967295", kRefused}, TrustValueCase{"id", "4294967296", kRefused},
        TrustValueCase{"id", "99999999999999999999999", kRefused},
        TrustValueCase{"id", "", kRefused}, TrustValueCase{"id", "root", kRefused},
        TrustValueCase{"id", "-1", kRefused}, TrustValueCase{"id", "+1", kRefused},
        TrustValueCase{"id", " 1", kRefused}, TrustValueCase{"id", "0x10", kRefused},
        TrustValueCase{"id", "1K", kRefused},
        // Modes: octal permission bits, with or without leading zeros.
        TrustValueCase{"mode", "600", 0600}, TrustValueCase{"mode", "0600", 0600},
        TrustValueCase{"mode", "000660", 0660}, TrustValueCase{"mode", "1", 1},
        TrustValueCase{"mode", "777", 0777}, TrustValueCase{"mode", "0777", 0777},
        // Permission bits only: no set-user-id, set-group-id or sticky bit.
        TrustValueCase{"mode", "1000", kRefused}, TrustValueCase{"mode", "4755", kRefused},
        TrustValueCase{"mode", "7777", kRefused}, TrustValueCase{"mode", "10000", kRefused},
        TrustValueCase{"mode", "0", kRefused}, TrustValueCase{"mode", "", kRefused},
        TrustValueCase{"mode", "680", kRefused}, TrustValueCase{"mode", "0o600", kRefused},
        TrustValueCase{"mode", "u+rw", kRefused}, TrustValueCase{"mode", "-600", kRefused}));

// Users and groups by name or number. "GROUP_OF_GID_0" stands for the name getgrgid(0) gives.
struct NamedIdCase {
    // what selects user_option or group_option; value is nullopt when a UsageError must be thrown.
    const char* what;  // "user" or "group"
    const char* text;
    std::optional<std::uint64_t> value;  // nullopt: refused
};

void PrintTo(const NamedIdCase& c, std::ostream* os) {
    *os << c.what << " '" << c.text << "'";
}

class NamedIdTest : public ::testing::TestWithParam<NamedIdCase> {};

TEST_P(NamedIdTest, NamesAreLookedUpAndDigitsTakenAsIds) {
    const NamedIdCase& c = GetParam();
    std::string text = c.text;
    // The name of group 0 differs between systems, so the placeholder is replaced by what this
    // system's group database gives.
    if (text == "GROUP_OF_GID_0") {
        const group* gr = getgrgid(0);
        ASSERT_NE(gr, nullptr) << "this system names no group 0";
        text = gr->gr_name;
    }
    const bool user = std::string(c.what) == "user";
    // The option name is passed to the parser so that its error can name it.
    const std::string option = user ? "allow-user" : "allow-group";
    try {
        // A name is looked up and digits are taken as the id. A refused text throws UsageError
        // rather than returning an empty result, so both outcomes are checked in this try block.
        const std::uint32_t id = user ? user_option(option, text) : group_option(option, text);
        EXPECT_EQ(std::optional<std::uint64_t>(id), c.value) << c.what << " '" << text << "'";
    } catch (const UsageError& e) {
        // Reaching the handler is right only when the case expects refusal.
        EXPECT_FALSE(c.value.has_value()) << c.what << " '" << text << "': " << e.what();
        // One line that names the option and the value.
        const std::string message = e.what();
        // rfind at position 0 checks that the message starts with "--allow-user: " or
        // "--allow-group: ".
        EXPECT_EQ(message.rfind("--" + option + ": ", 0), 0U) << message;
        EXPECT_NE(message.find("'" + text + "'"), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

// "4294967295" is refused by its digits alone, and the no-such cases hold only while no user or
// group of that name exists on the machine.
INSTANTIATE_TEST_SUITE_P(
    Values, NamedIdTest,
    ::testing::Values(NamedIdCase{"user", "root", 0}, NamedIdCase{"user", "0", 0},
                      // Digits are the id itself, whether or not a user has it.
                      NamedIdCase{"user", "4242", 4242},
                      NamedIdCase{"user", "4294967295", kRefused},
                      NamedIdCase{"user", "zorvan-no-such-user", kRefused},
                      NamedIdCase{"user", "", kRefused}, NamedIdCase{"user", "-1", kRefused},
                      NamedIdCase{"group", "GROUP_OF_GID_0", 0}, NamedIdCase{"group", "0", 0},
                      NamedIdCase{"group", "4243", 4243},
                      NamedIdCase{"group", "zorvan-no-such-group", kRefused}));

// --- from options to what the library is given ------------------------------------------------

const std::vector<OptionSpec> kServeTrust = {{"allow-uid", true, true},
                                             {"allow-gid", true, true},
                                             {"allow-user", true, true},
                                             {"allow-group", true, true},
                                             {"mode", true}};
// The options client_limits reads: a timeout in seconds and the uid the server must run as.
const std::vector<OptionSpec> kAttachTrust = {{"timeout", true}, {"server-uid", true}};

TEST(TrustOptionsTest, ServeOptionsCarryEveryIdAndTheMode) {
    // With no option given, both lists are empty and socket_mode is 0.
    const auto none = serve_options(parse_options({}, kServeTrust));
    EXPECT_TRUE(none.allow_uids.empty());
    EXPECT_TRUE(none.allow_gids.empty());
    EXPECT_EQ(none.socket_mode, 0u);

    // Repeated --allow-uid values keep their order (4242, then 0), and --mode is read as octal, so
    // "0640" gives 0640.
    const auto given = serve_options(parse_options(
        {"--allow-uid", "4242", "--allow-gid=7", "--allow-uid", "0", "--mode", "0640"},
        kServeTrust));
    EXPECT_EQ(given.allow_uids, (std::vector<uid_t>{4242, 0}));
    EXPECT_EQ(given.allow_gids, (std::vector<gid_t>{7}));
    EXPECT_EQ(given.socket_mode, 0640u);

    // Names join the numeric lists; each id is kept as given.
    const auto named = serve_options(parse_options(
        {"--allow-user", "root", "--allow-uid", "4242", "--allow-group", "0", "--allow-user",
         "17", "--allow-gid", "8"},
        kServeTrust));
    // The numeric options come first, then the named ones in the order given. Here allow-uid 4242
    // comes first, then allow-user root as 0 and "17" as 17, giving {4242, 0, 17}; the gids are
    // allow-gid 8, then allow-group 0.
    EXPECT_EQ(named.allow_uids, (std::vector<uid_t>{4242, 0, 17}));
    EXPECT_EQ(named.allow_gids, (std::vector<gid_t>{8, 0}));
}

// server_user_option reads --server-uid or --server-user, the latter taking a name or digits. No
// option gives nullopt, an unknown name throws, and giving both throws even when they agree on 0.
TEST(TrustOptionsTest, ServerUserByNameOrNumberButNotBoth) {
    const std::vector<OptionSpec> options = {{"server-uid", true}, {"server-user", true}};
    EXPECT_EQ(server_user_option(parse_options({}, options)), std::nullopt);
    EXPECT_EQ(server_user_option(parse_options({"--server-user", "root"}, options)),
              std::optional<uid_t>(0));
    EXPECT_EQ(server_user_option(parse_options({"--server-user=4242"}, options)),
              std::optional<uid_t>(4242));
    EXPECT_EQ(server_user_option(parse_options({"--server-uid", "7"}, options)),
              std::optional<uid_t>(7));
    EXPECT_THROW(server_user_option(parse_options({"--server-user", "zorvan-no-such-user"}, options)),
                 UsageError);
    EXPECT_THROW(
        server_user_option(parse_options({"--server-uid", "0", "--server-user", "root"}, options)),
        UsageError);
}

TEST(ClientLimitsTest, TimeoutIsTheWholeCommandsLimitAndZeroIsNone) {
    // One row per run: the arguments, the default limit passed in, and the limit and server uid
    // client_limits must produce.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::uint64_t> default_ms;
        std::optional<std::uint64_t> limit_ms;
        std::optional<uid_t> server_uid;
    };
    // A default of nullopt with no --timeout means no limit. A timeout of "0", also written
    // "0.000", means no limit whatever the default. "2147484" seconds gives 2147484000 ms, kept
    // whole in limit_ms although it is above 2147483647, the largest int.
    const Case cases[] = {
        {{}, 10000, 10000, std::nullopt},
        {{}, std::nullopt, std::nullopt, std::nullopt},  // wait's default: no limit
        {{"--timeout", "0"}, 10000, std::nullopt, std::nullopt},
        {{"--timeout", "0.000"}, 10000, std::nullopt, std::nullopt},
        {{"--timeout", "1.5", "--server-uid", "0"}, 10000, 1500, 0},
        {{"--timeout=0.001"}, std::nullopt, 1, std::nullopt},
        {{"--timeout=2147484", "--server-uid=4242"}, 10000, 2147484000ull, 4242},
    };
    for (const Case& c : cases) {
        const auto limits = client_limits(parse_options(c.args, kAttachTrust), c.default_ms);
        EXPECT_EQ(limits.limit_ms, c.limit_ms) << ::testing::PrintToString(c.args);
        EXPECT_EQ(limits.server_uid, c.server_uid) << ::testing::PrintToString(c.args);
    }
    // A negative timeout and a non-numeric server uid are usage errors.
    EXPECT_THROW(client_limits(parse_options({"--timeout", "-1"}, kAttachTrust), 10000),
                 UsageError);
    EXPECT_THROW(client_limits(parse_options({"--server-uid", "x"}, kAttachTrust), 10000),
                 UsageError);
}

TEST(CommandTimerTest, LibraryCallsGetWhatIsLeftAndNoLimitIsMinusOne) {
    // With no limit, call_timeout_ms() gives -1, a call with a cap gets the cap unchanged, and
    // passed() stays false.
    const CommandTimer none(std::nullopt);
    EXPECT_FALSE(none.bounded());
    EXPECT_EQ(none.call_timeout_ms(), -1);
    EXPECT_EQ(none.call_timeout_ms(10000), 10000);
    EXPECT_FALSE(none.passed());

    const CommandTimer hour(3600 * 1000);
    EXPECT_TRUE(hour.bounded());
    // Time runs from construction, so what is left can only be bounded between just above 0 and
    // the full hour.
    const int left = hour.call_timeout_ms();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 3600 * 1000);
    EXPECT_EQ(hour.call_timeout_ms(10000), 10000);  // the shorter of the two
    // Beyond an int of milliseconds the library is given no limit; the watchdog keeps it.
    const CommandTimer long_one(std::uint64_t{1} << 40);
    // 2^40 = 1099511627776 ms does not fit an int, so the call gets -1, as with no limit.
    EXPECT_EQ(long_one.call_timeout_ms(), -1);
}

// log_threshold gives Warning without options, Info with -v, a threshold above Error with -q, and
// the named level with --log-level. Combining -v with -q, or -v with --log-level, is a usage
// error.
TEST(LogThresholdTest, VerboseQuietAndLevelsExcludeEachOther) {
    const std::vector<OptionSpec> none;
    // An empty table is enough because -v, -q and --log-level are common options that
    // parse_options always knows.
    EXPECT_EQ(log_threshold(parse_options({}, none)), Zorvan::Warning);
    EXPECT_EQ(log_threshold(parse_options({"-v"}, none)), Zorvan::Info);
    EXPECT_GT(log_threshold(parse_options({"-q"}, none)), Zorvan::Error);
    EXPECT_EQ(log_threshold(parse_options({"--log-level", "debug"}, none)), Zorvan::Debug);
    EXPECT_THROW(log_threshold(parse_options({"-v", "-q"}, none)), UsageError);
    EXPECT_THROW(log_threshold(parse_options({"-v", "--log-level", "info"}, none)), UsageError);
}

// --- how values are printed ---------------------------------------------------------------------

struct EscapeCase {
    // printable is what printable() must return, and json is what json_string() must return,
    // quotes included.
    const char* what;
    std::string text;
    std::string printable;
    std::string json;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.what;
}

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, ControlCharactersNeverReachTheOutputRaw) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(printable(c.text), c.printable) << c.what;
    EXPECT_EQ(json_string(c.text), c.json) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeTest,
    ::testing::Values(
        EscapeCase{"plain", "/tmp/f.sock", "/tmp/f.sock", "\"/tmp/f.sock\""},
        EscapeCase{"empty", "", "", "\"\""},
        EscapeCase{"quote", "a\"b", "a\"b", "\"a\\\"b\""},
        EscapeCase{"backslash", "a\\b", "a\\\\b", "\"a\\\\b\""},
        EscapeCase{"newline_tab_return", "a\nb\tc\rd", "a\\nb\\tc\\rd", "\"a\\nb\\tc\\rd\""},
        EscapeCase{"other_controls", std::string("a\x01\x1f\x7f", 4) + std::string(1, '\0'),
                   "a\\x01\\x1f\\x7f\\x00", "\"a\\u0001\\u001f\\u007f\\u0000\""},
        EscapeCase{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                   "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                   "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        EscapeCase{"cjk_and_near_controls_kept",
                   // U+65E5 U+672C, then U+00A0, U+200D, U+2029, U+202F, U+2065 and U+206A,
                   // which sit beside the controls but are none.
                   "\xe6\x97\xa5\xe6\x9c\xac \xc2\xa0\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5"
                   "\xe2\x81\xaa",
                   "\xe6\x97\xa5\xe6\x9c\xac \xc2\xa0\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5"
                   "\xe2\x81\xaa",
                   "\"\xe6\x97\xa5\xe6\x9c\xac \xc2\xa0\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf"
                   "\xe2\x81\xa5\xe2\x81\xaa\""},
        // C1 controls: U+009B (CSI), U+0080, U+0085 (NEL) and U+009F, encoded as UTF-8.
        EscapeCase{"c1_as_utf8", "a\xc2\x9b" "31mb\xc2\x80\xc2\x85\xc2\x9f",
                   "a\\u009b31mb\\u0080\\u0085\\u009f",
                   "\"a\\u009b31mb\\u0080\\u0085\\u009f\""},
        // The same bytes alone are no UTF-8: a terminal in an 8-bit mode takes them for C1.
        EscapeCase{"c1_as_raw_bytes", "a\x9b" "31mb\x80\x85\x9f", "a\\x9b31mb\\x80\\x85\\x9f",
                   "\"a\\ufffd31mb\\ufffd\\ufffd\\ufffd\""},
        // Bidirectional overrides and embeddings, U+202A to U+202E, would show "exe.txt"
        // reversed.
        EscapeCase{"bidi_overrides",
                   "a\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xaetxt.exe",
                   "a\\u202a\\u202b\\u202c\\u202d\\u202etxt.exe",
                   "\"a\\u202a\\u202b\\u202c\\u202d\\u202etxt.exe\""},
        // Isolates U+2066 to U+2069 and the marks U+200E, U+200F and U+061C.
        EscapeCase{"bidi_isolates_and_marks",
                   "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
                   "\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c",
                   "\"\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c\""},
        // Bytes that are not UTF-8 are shown by value, whatever they are.
        EscapeCase{"stray_byte", "a\xff", "a\\xff", "\"a\\ufffd\""},
        EscapeCase{"cut_sequence", "a\xe2\x82", "a\\xe2\\x82", "\"a\\ufffd\\ufffd\""},
        EscapeCase{"cut_override", "a\xe2\x80", "a\\xe2\\x80", "\"a\\ufffd\\ufffd\""},
        EscapeCase{"overlong_slash", "\xc0\xaf", "\\xc0\\xaf", "\"\\ufffd\\ufffd\""},
        EscapeCase{"overlong_csi", "\xc0\x9b", "\\xc0\\x9b", "\"\\ufffd\\ufffd\""},
        EscapeCase{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80",
                   "\"\\ufffd\\ufffd\\ufffd\""}),
    [](const auto& info) { return std::string(info.param.what); });

// JsonObject keeps fields in the order added, writes no spaces, leaves numbers and booleans
// unquoted and ends the line with '\n'; an object with no fields is "{}".
TEST(JsonObjectTest, FieldsInOrderOnOneLine) {
    EXPECT_EQ(JsonObject().line(), "{}\n");
    EXPECT_EQ(JsonObject()
                  .add("socket", "/tmp/f.sock")
                  .add("name", "frames")
                  .add("size", std::uint64_t{4096})
                  .add("writable", true)
                  .line(),
              "{\"socket\":\"/tmp/f.sock\",\"name\":\"frames\",\"size\":4096,\"writable\":true}\n");
    // A uint64 value of 2^32 - 1 prints in full, and false prints as a bare word.
    EXPECT_EQ(JsonObject().add("value", std::uint64_t{4294967295u}).add("woken", false).line(),
              "{\"value\":4294967295,\"woken\":false}\n");
}

// seconds_text writes milliseconds as seconds, dropping trailing zeros of the fraction, e.g. 1500
// gives "1.5", 2010 gives "2.01" and 10000 gives "10".
TEST(SecondsTextTest, MillisecondsAsShortSeconds) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0"}, {10000, "10"}, {1500, "1.5"}, {250, "0.25"}, {1, "0.001"}, {2010, "2.01"}};
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(seconds_text(ms), text) << ms;
    }
}

}  // namespace
}  // namespace zorvan_shm

