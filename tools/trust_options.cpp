#include "trust_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "cli_io.h"

namespace zorvan_shm {
namespace {

using Zorvan::IPC::AttachOptions;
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

std::uint32_t id_option(const std::string& name, const std::string& text) {
    const auto id = parse_id(text);
    if (!id) {
        throw UsageError("--" + name + ": '" + text +
                         "' is not a numeric id (decimal, 0 to 4294967294)");
    }
    return *id;
}

}  // namespace

std::optional<std::uint32_t> parse_id(const std::string& text) {
    const auto value = parse_unsigned(text, 10, std::numeric_limits<std::uint32_t>::max() - 1);
    return value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)) : std::nullopt;
}

std::optional<mode_t> parse_mode(const std::string& text) {
    const auto value = parse_unsigned(text, 8, 07777);
    if (!value || *value == 0) {
        return std::nullopt;
    }
    return static_cast<mode_t>(*value);
}

std::optional<std::uint32_t> parse_seconds(const std::string& text) {
    const auto value = parse_unsigned(text, 10, kMaxTimeoutSeconds);
    return value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)) : std::nullopt;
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
                             "' is not a socket file mode (octal permission bits, 1 to 7777)");
        }
        options.socket_mode = *mode;
    }
    return options;
}

AttachOptions attach_options(const ParsedArgs& args) {
    AttachOptions options;
    std::uint32_t seconds = kDefaultTimeoutSeconds;
    if (const auto text = args.get("timeout")) {
        const auto parsed = parse_seconds(*text);
        if (!parsed) {
            throw UsageError("--timeout: '" + *text + "' is not a number of whole seconds (0 to " +
                             std::to_string(kMaxTimeoutSeconds) + ", 0 waits forever)");
        }
        seconds = *parsed;
    }
    options.timeout_ms = seconds == 0 ? -1 : static_cast<int>(seconds * 1000);
    if (const auto text = args.get("server-uid")) {
        options.server_uid = static_cast<uid_t>(id_option("server-uid", *text));
    }
    return options;
}

std::unique_ptr<Zorvan::IPC::SharedMemory> attach(const std::string& path,
                                                  const Zorvan::IPC::AttachOptions& options,
                                                  bool explain) {
    std::unique_ptr<Zorvan::IPC::SharedMemory> region(
        Zorvan::IPC::AndroidAshmem::attach_ashmem(path, options));
    if (!region) {
        print_error(explain ? attach_failure(path, errno, options)
                            : "cannot attach to a region at " + path);
    }
    return region;
}

std::string attach_failure(const std::string& path, int err, const AttachOptions& options) {
    if (err == ETIMEDOUT && options.timeout_ms > 0) {
        return "no answer from " + path + " within " + std::to_string(options.timeout_ms / 1000) +
               " s";
    }
    if (err == EPERM && options.server_uid.has_value()) {
        return "the server at " + path + " runs as another user";
    }
    // connect() also fails with EACCES, when the file system keeps this process from the
    // socket file: only a socket this process may connect to was refused by its server.
    if (err == EACCES && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) {
        return "the server at " + path + " refused this client";
    }
    return "cannot attach to a region at " + path;
}

}  // namespace zorvan_shm
