// The tool's argument parsing, called directly.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostream>

#include "cli_args.h"

namespace zorvan_shm {
namespace {

struct SizeCase {
    const char* text;
    bool valid;
    std::uint64_t value;
};

// Names the case in test output (the default would dump its bytes).
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.text;
}

class ParseSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ParseSizeTest, AcceptsDigitsWithOneBinarySuffixOnly) {
    const SizeCase& c = GetParam();
    const auto parsed = parse_size(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << "'" << c.text << "'";
    if (c.valid) {
        EXPECT_EQ(*parsed, c.value) << "'" << c.text << "'";
    }
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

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

class ParseSecondsTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ParseSecondsTest, AcceptsSecondsWithUpToThreeDecimalsAsMilliseconds) {
    const SizeCase& c = GetParam();
    const auto parsed = parse_seconds_ms(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << "'" << c.text << "'";
    if (c.valid) {
        EXPECT_EQ(*parsed, c.value) << "'" << c.text << "'";
    }
}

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

class ParseOptionsTest : public ::testing::TestWithParam<OptionsCase> {
  protected:
    const std::vector<OptionSpec> options_ = {{"socket", true}, {"size", true}, {"force", false}};
};

TEST_P(ParseOptionsTest, ParsesOrRefusesWithAHint) {
    const OptionsCase& c = GetParam();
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
    const ParsedArgs parsed = parse_options(c.args, options_);
    for (const auto& [name, value] : c.values) {
        ASSERT_TRUE(parsed.has(name)) << c.what << ": --" << name;
        EXPECT_EQ(parsed.get(name).value(), value) << c.what << ": --" << name;
    }
    for (const char* name : {"socket", "size", "force", "help", "log-level"}) {
        const bool expected = std::any_of(c.values.begin(), c.values.end(),
                                          [&](const auto& v) { return v.first == name; });
        EXPECT_EQ(parsed.has(name), expected) << c.what << ": --" << name;
    }
}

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
        OptionsCase{"repeated option", {"--size", "1", "--size=2"}, {}, "--size given twice"},
        OptionsCase{"missing value at the end", {"--socket"}, {}, "--socket needs a value"},
        OptionsCase{"value given to a flag", {"--force=yes"}, {}, "--force takes no value"},
        OptionsCase{"positional argument", {"--force", "extra"}, {}, "unexpected argument 'extra'"},
        OptionsCase{"short option", {"-s", "x"}, {}, "unexpected argument '-s'"},
        OptionsCase{"bare dashes", {"--"}, {}, "unexpected argument '--'"},
        OptionsCase{"unknown log level", {"--log-level", "loud"}, {}, "--log-level: 'loud'"}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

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

}  // namespace
}  // namespace zorvan_shm
