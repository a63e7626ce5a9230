// Command-line parsing for zorvan-shm: the subcommand table, long options and numbers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <zorvan/log.h>

namespace zorvan_shm {

// Exit statuses shared by every subcommand.
enum ExitStatus : int {
    kExitOk = 0,      // done
    kExitFailed = 1,  // the operation failed; a log line or a message says why
    kExitUsage = 2,   // bad usage; a one-line hint says what
};

// Bad usage: the message is one line without the program name or a newline.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One long option of a subcommand: "--name VALUE", "--name=VALUE", or a bare "--name" flag.
struct OptionSpec {
    std::string name;
    bool takes_value;
    // May be given more than once; every value is kept, in order.
    bool repeatable = false;
};

// The options given to one subcommand. Each option may be given once, except those whose
// OptionSpec marks them repeatable.
class ParsedArgs {
  public:
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    // The option's value; throws UsageError naming the option if it was not given.
    const std::string& required(const std::string& name) const;
    // The option's value (the first one, for an option that repeats).
    std::optional<std::string> get(const std::string& name) const;
    // Every value given to the option, in order; empty when it was not given.
    std::vector<std::string> all(const std::string& name) const;
    // The option's value as a byte count (see parse_size); nullopt when not given.
    std::optional<std::uint64_t> size(const std::string& name) const;

    // Sets the option's only value.
    void set(const std::string& name, const std::string& value);
    // Adds a value after those the option already has.
    void add(const std::string& name, const std::string& value);

  private:
    std::map<std::string, std::vector<std::string>> values_;
};

// Parses `args` (the words after the subcommand) against `options`. Every subcommand also
// takes "--help" (or "-h", kept as "help"), "--log-level LEVEL" and the flags "-v" and "-q"
// (kept under the names "v" and "q"; long option names have more than one letter). Throws
// UsageError on an unknown option (naming the nearest known one, see nearest_name), one given
// twice that does not repeat, a missing value, a value given to a flag, or a positional
// argument.
ParsedArgs parse_options(const std::vector<std::string>& args,
                         const std::vector<OptionSpec>& options);

// The name among `names` that `word` most likely misspells: the one nearest by edit distance
// (insertions, deletions, substitutions and swaps of two neighbours), when it is at most 2,
// less than the word's length, and no other name is as near; otherwise the only name that
// starts with `word`. nullopt when there is none, or no single one.
std::optional<std::string> nearest_name(const std::string& word,
                                        const std::vector<std::string>& names);

// A byte count: decimal digits with an optional K, M or G suffix (powers of 1024, either
// case). nullopt for anything else, including a sign, spaces and values beyond 2^64 - 1.
std::optional<std::uint64_t> parse_size(const std::string& text);

// A duration in seconds: decimal digits, optionally followed by '.' and one to three digits.
// The value in milliseconds; nullopt for anything else, including a sign, spaces, more than
// three decimals and values beyond 2^64 - 1 milliseconds.
std::optional<std::uint64_t> parse_seconds_ms(const std::string& text);

// "debug", "info", "warning" or "error".
std::optional<Zorvan::ZorvanLogLevel> parse_log_level(const std::string& text);

}  // namespace zorvan_shm
