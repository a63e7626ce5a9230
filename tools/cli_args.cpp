/*
 * Turns a subcommand's words into a ParsedArgs map from each option name to its values in order,
 * and parses the numbers and levels those values carry. parse_options checks each word against the
 * given specs plus the shared help, log-level, v and q entries, and stores values through add().
 * An unknown name goes to nearest_name, which ranks long names by edit_distance and falls back to
 * a unique prefix. size() and the log-level check reuse parse_size and parse_log_level, so a bad
 * value surfaces as a UsageError.
 */
#include "cli_args.h"

#include <algorithm>
#include <limits>

namespace zorvan_shm {

const std::string& ParsedArgs::required(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) {
        throw UsageError("missing --" + name);
    }
    // Every stored vector holds at least one value, since only set() and add() create entries, so
    // front() is the first value given.
    return it->second.front();
}

std::optional<std::string> ParsedArgs::get(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second.front();
}

std::vector<std::string> ParsedArgs::all(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>() : it->second;
}

std::optional<std::uint64_t> ParsedArgs::size(const std::string& name) const {
    const auto text = get(name);
    if (!text) {
        return std::nullopt;
    }
    // Uses parse_size, so "64K" gives 65536, while "64KB", "-1" or an empty value throw an error
    // naming the option and the text.
    const auto value = parse_size(*text);
    if (!value) {
        throw UsageError("--" + name + ": '" + *text +
                         "' is not a byte count (digits with an optional K, M or G)");
    }
    return value;
}

void ParsedArgs::set(const std::string& name, const std::string& value) {
    values_[name] = {value};
}

void ParsedArgs::add(const std::string& name, const std::string& value) {
    values_[name].push_back(value);
}

namespace {

// The optimal string alignment distance: insertions, deletions and substitutions of one byte,
// and swaps of two neighbouring bytes, each counting 1.
size_t edit_distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i bytes of a and the first j bytes of b; row and
    // column 0 cost i deletions or j insertions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of two neighbours costs 1 rather than 2 substitutions: "tiemout" to "timeout"
            // is 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> nearest_name(const std::string& word,
                                        const std::vector<std::string>& names) {
    constexpr size_t kMaxDistance = 2;
    std::optional<std::string> best;
    size_t best_distance = kMaxDistance + 1;
    bool tie = false;
    for (const std::string& name : names) {
        const size_t distance = edit_distance(word, name);
        if (distance < best_distance) {
            best = name;
            best_distance = distance;
            tie = false;
        } else if (distance == best_distance) {
            tie = true;
        }
    }
    // The distance must also be below the word's length, so "ab", which is 2 edits from many
    // names, gets no suggestion, while "sise", 1 from "size", does.
    if (best && !tie && best_distance < word.size()) {
        return best;
    }
    std::optional<std::string> prefixed;
    for (const std::string& name : names) {
        // This is the fallback for an abbreviation: "time" suggests "timeout" only when no other
        // name starts with "time", and a second match returns nullopt at once.
        if (!word.empty() && name.size() > word.size() && name.compare(0, word.size(), word) == 0) {
            if (prefixed) {
                return std::nullopt;
            }
            prefixed = name;
        }
    }
    return prefixed;
}

ParsedArgs parse_options(const std::vector<std::string>& args,
                         const std::vector<OptionSpec>& options) {
    std::vector<OptionSpec> known = options;
    known.push_back({"help", false});
    known.push_back({"log-level", true});
    known.push_back({"v", false});
    known.push_back({"q", false});

    ParsedArgs parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // The one-letter flags; every other option is long.
        const bool short_flag = word == "-v" || word == "-q" || word == "-h";
        // Any other word must be "--" plus at least one more character, so a bare "-", a bare "--"
        // and a positional word are rejected.
        if (!short_flag && (word.size() < 3 || word.compare(0, 2, "--") != 0)) {
            throw UsageError("unexpected argument '" + word + "'");
        }
        const size_t equals = short_flag ? std::string::npos : word.find('=');
        const std::string name =
            word == "-h" ? "help"
            : short_flag ? word.substr(1)
                         : word.substr(2, equals == std::string::npos ? equals : equals - 2);
        const auto option = std::find_if(known.begin(), known.end(), [&](const OptionSpec& o) {
            // A one-letter spec matches only the -v and -q forms and a longer one only the long
            // form, so "--v" is unknown while "-h" reaches "help".
            return o.name == name && (o.name.size() == 1) == (short_flag && word != "-h");
        });
        if (option == known.end()) {
            std::vector<std::string> long_names;
            for (const OptionSpec& o : known) {
                if (o.name.size() > 1) {
                    long_names.push_back(o.name);
                }
            }
            const auto near = nearest_name(name, long_names);
            throw UsageError("unknown option --" + name +
                             (near ? " (did you mean --" + *near + "?)" : ""));
        }
        const std::string shown = short_flag ? word : "--" + name;
        // This is checked before the value is taken, so "--name a --name b" fails at the second
        // word even when both values are valid.
        if (parsed.has(name) && !option->repeatable) {
            throw UsageError(shown + " given twice");
        }
        std::string value;
        if (!option->takes_value) {
            if (equals != std::string::npos) {
                throw UsageError("--" + name + " takes no value");
            }
        } else if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next word is taken even when it starts with "--", so "--path --help" stores
            // "--help" as the path's value.
            value = args[++i];
        } else {
            throw UsageError("--" + name + " needs a value");
        }
        parsed.add(name, value);
    }
    if (const auto level = parsed.get("log-level"); level && !parse_log_level(*level)) {
        throw UsageError("--log-level: '" + *level + "' is not one of debug, info, warning, error");
    }
    return parsed;
}

std::optional<std::uint64_t> parse_size(const std::string& text) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests that value * 10 + digit stays within kMax before computing it, so a 21-digit
        // number returns nullopt instead of wrapping.
        if (value > (kMax - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (i == 0) {
        return std::nullopt;
    }
    if (i == text.size()) {
        return value;
    }
    // At most one byte may follow the digits: "4K" passes, while "4KB" and "4 K" do not.
    if (i + 1 != text.size()) {
        return std::nullopt;
    }
    unsigned shift = 0;
    switch (text[i]) {
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        default:
            return std::nullopt;
    }
    // Ensures the shift loses no bits: "16G" is 16 << 30 = 17179869184.
    if (value > (kMax >> shift)) {
        return std::nullopt;
    }
    return value << shift;
}

std::optional<std::uint64_t> parse_seconds_ms(const std::string& text) {
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    std::string millis = point == std::string::npos ? "" : text.substr(point + 1);
    if (point != std::string::npos && (millis.empty() || millis.size() > 3)) {
        return std::nullopt;
    }
    const auto is_digits = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Digits are checked here because parse_size would also accept a K, M or G suffix on the whole
    // seconds.
    if (whole.empty() || !is_digits(whole) || !is_digits(millis)) {
        return std::nullopt;
    }
    const auto seconds = parse_size(whole);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Pads the decimals to milliseconds: "1.5" gives "500" and so 1500 ms, and no decimals gives
    // "000".
    millis.resize(3, '0');
    const std::uint64_t fraction = std::stoull(millis);
    if (!seconds || *seconds > (kMax - fraction) / 1000) {
        return std::nullopt;
    }
    return *seconds * 1000 + fraction;
}

std::optional<Zorvan::ZorvanLogLevel> parse_log_level(const std::string& text) {
    if (text == "debug") {
        return Zorvan::Debug;
    }
    if (text == "info") {
        return Zorvan::Info;
    }
    if (text == "warning") {
        return Zorvan::Warning;
    }
    if (text == "error") {
        return Zorvan::Error;
    }
    return std::nullopt;
}

}  // namespace zorvan_shm
