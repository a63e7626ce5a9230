#include "trust_options.h"

#include <limits>

namespace zorvan_shm {
namespace {

using Zorvan::IPC::ServeOptions;

// Digits in `base` (8 or 10) up to `max`; nullopt for anything else or for more.
std::optional<std::uint64_t> parse_unsigned(const std::string& text, unsigned base,
                                            std::uint64_t max) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch >= static_cast<char>('0' + base)) {
            return std::nullopt;
        }
        value = value * base + static_cast<std::uint64_t>(ch - '0');
        if (value > max) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

std::uint32_t id_option(const std::string& name, const std::string& text) {
    const auto id = parse_id(text);
    if (!id) {
        throw UsageError("--" + name + ": '" + text +
                         "' is not a numeric id (decimal, 0 to 4294967294)");
    }
    return *id;
}

std::optional<std::uint32_t> parse_id(const std::string& text) {
    const auto value = parse_unsigned(text, 10, std::numeric_limits<std::uint32_t>::max() - 1);
    return value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)) : std::nullopt;
}

std::optional<mode_t> parse_mode(const std::string& text) {
    const auto value = parse_unsigned(text, 8, 0777);
    if (!value || *value == 0) {
        return std::nullopt;
    }
    return static_cast<mode_t>(*value);
}

ServeOptions serve_options(const ParsedArgs& args) {
    ServeOptions options;
    for (const std::string& text : args.all("allow-uid")) {
        options.allow_uids.push_back(static_cast<uid_t>(id_option("allow-uid", text)));
    }
    for (const std::string& text : args.all("allow-gid")) {
        options.allow_gids.push_back(static_cast<gid_t>(id_option("allow-gid", text)));
    }
    if (const auto text = args.get("mode")) {
        const auto mode = parse_mode(*text);
        if (!mode) {
            throw UsageError("--mode: '" + *text +
                             "' is not a socket file mode (octal permission bits, 1 to 0777)");
        }
        options.socket_mode = *mode;
    }
    return options;
}

}  // namespace zorvan_shm
