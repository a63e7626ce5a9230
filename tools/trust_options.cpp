/*
 * Turns the trust-related command-line text into ids, modes and serve options, and throws
 * UsageError naming the option and its value when one is not valid. Numbers go through
 * parse_unsigned, which parse_id and parse_mode bound to their own ranges. Names go through
 * look_up, which wraps getpwnam_r or getgrnam_r. user_option and group_option try digits first and
 * fall back to a name lookup. server_user_option and serve_options then gather these per option
 * from ParsedArgs.
 */
#include "trust_options.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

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
        // Only digits below the base pass, so in base 8 the characters '8' and '9' are refused as
        // well as any sign or space.
        if (ch < '0' || ch >= static_cast<char>('0' + base)) {
            return std::nullopt;
        }
        value = value * base + static_cast<std::uint64_t>(ch - '0');
        // Checking after each digit keeps the value at most max before the next multiply, so it
        // cannot overflow uint64. In base 10 with max 4294967294, the text "4294967295" is refused
        // at its last digit.
        if (value > max) {
            return std::nullopt;
        }
    }
    return value;
}

// Looks `text` up with `lookup` (getpwnam_r or getgrnam_r, into an entry of type `Entry`,
// growing the buffer while it says ERANGE); the id `id_of` reads from the entry. nullopt when
// there is no such name.
template <typename Entry, typename Lookup, typename IdOf>
std::optional<std::uint32_t> look_up(const std::string& text, Lookup lookup, IdOf id_of,
                                     const std::string& option, const char* what) {
    std::vector<char> buf(1024);
    for (;;) {
        Entry entry;
        Entry* found = nullptr;
        const int err = lookup(text.c_str(), &entry, buf.data(), buf.size(), &found);
        // The buffer doubles from 1024 bytes while the call says ERANGE, up to 1 MiB. Past that,
        // ERANGE falls through to the check below and throws.
        if (err == ERANGE && buf.size() < (1U << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // ENOENT and ESRCH count as "no such name", the same as a zero result with no entry found.
        if (err != 0 && err != ENOENT && err != ESRCH) {
            throw UsageError("--" + option + ": cannot look up the " + what + " '" + text +
                             "': " + std::strerror(err));
        }
        if (found == nullptr) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(id_of(*found));
    }
}

bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::uint32_t user_option(const std::string& name, const std::string& text) {
    // Digits are tried first, so a name made only of digits is read as a numeric id and never
    // looked up.
    if (all_digits(text)) {
        return id_option(name, text);
    }
    const auto uid = look_up<passwd>(
        text, getpwnam_r, [](const passwd& pw) { return pw.pw_uid; }, name, "user");
    if (!uid) {
        throw UsageError("--" + name + ": no user named '" + text + "' (a user name or a uid)");
    }
    return *uid;
}

std::uint32_t group_option(const std::string& name, const std::string& text) {
    if (all_digits(text)) {
        return id_option(name, text);
    }
    const auto gid = look_up<group>(
        text, getgrnam_r, [](const group& gr) { return gr.gr_gid; }, name, "group");
    if (!gid) {
        throw UsageError("--" + name + ": no group named '" + text + "' (a group name or a gid)");
    }
    return *gid;
}

std::optional<uid_t> server_user_option(const ParsedArgs& args) {
    const auto uid = args.get("server-uid");
    const auto user = args.get("server-user");
    // Giving both options throws, even when they name the same user.
    if (uid && user) {
        throw UsageError("--server-uid and --server-user exclude each other");
    }
    if (uid) {
        return static_cast<uid_t>(id_option("server-uid", *uid));
    }
    if (user) {
        return static_cast<uid_t>(user_option("server-user", *user));
    }
    return std::nullopt;
}

std::uint32_t id_option(const std::string& name, const std::string& text) {
    const auto id = parse_id(text);
    if (!id) {
        throw UsageError("--" + name + ": '" + text +
                         "' is not a numeric id (decimal, 0 to 4294967294)");
    }
    return *id;
}

std::optional<std::uint32_t> parse_id(const std::string& text) {
    // Passing max - 1 excludes 4294967295, which is (uid_t)-1.
    const auto value = parse_unsigned(text, 10, std::numeric_limits<std::uint32_t>::max() - 1);
    return value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)) : std::nullopt;
}

std::optional<mode_t> parse_mode(const std::string& text) {
    const auto value = parse_unsigned(text, 8, 0777);
    // For example, "0640" gives 416 and "1000" is refused as above 0777. A parsed 0 is refused
    // too.
    if (!value || *value == 0) {
        return std::nullopt;
    }
    return static_cast<mode_t>(*value);
}

ServeOptions serve_options(const ParsedArgs& args) {
    ServeOptions options;
    // The uids from --allow-uid come before those from --allow-user, and the gids follow the same
    // pattern. The first invalid value throws, so no partial options are returned.
    for (const std::string& text : args.all("allow-uid")) {
        options.allow_uids.push_back(static_cast<uid_t>(id_option("allow-uid", text)));
    }
    for (const std::string& text : args.all("allow-user")) {
        options.allow_uids.push_back(static_cast<uid_t>(user_option("allow-user", text)));
    }
    for (const std::string& text : args.all("allow-gid")) {
        options.allow_gids.push_back(static_cast<gid_t>(id_option("allow-gid", text)));
    }
    for (const std::string& text : args.all("allow-group")) {
        options.allow_gids.push_back(static_cast<gid_t>(group_option("allow-group", text)));
    }
    // Without --mode, socket_mode keeps whatever ServeOptions defaults it to.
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
