// zorvan-shm wait and notify: wait for a word of a served region to change, and change it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <zorvan/ipc.h>

#include "cli_io.h"
#include "commands.h"
#include "os/deadline.h"
#include "trust_options.h"

namespace zorvan_shm {
namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::AttachOptions;
using Zorvan::IPC::SharedMemory;
using Zorvan::platform::Deadline;

// Longer timeouts are cut to this (about 100 years), which the clock's arithmetic holds.
constexpr std::uint64_t kLongestTimeoutMs = 100ull * 365 * 24 * 3600 * 1000;

// The --offset value: a word's offset is a multiple of 4 (the region checks the range).
size_t word_offset_option(const ParsedArgs& args) {
    args.required("offset");
    const std::uint64_t offset = *args.size("offset");
    if (offset % 4 != 0) {
        throw UsageError("--offset: " + std::to_string(offset) +
                         " is not a multiple of 4 (a word is 4 aligned bytes)");
    }
    return static_cast<size_t>(offset);
}

std::string word_failure(const char* what, size_t offset, const SharedMemory& region) {
    return std::string("cannot ") + what + " the word at offset " + std::to_string(offset) +
           " of a region of " + std::to_string(region.get_shm_info().shm_size) +
           " bytes: " + std::strerror(errno);
}

}  // namespace

int run_wait(const ParsedArgs& args) {
    const std::string path = socket_path_option(args);
    const size_t offset = word_offset_option(args);
    std::optional<std::uint64_t> timeout_ms;
    if (const auto text = args.get("timeout")) {
        timeout_ms = parse_seconds_ms(*text);
        if (!timeout_ms) {
            throw UsageError("--timeout: '" + *text +
                             "' is not a number of seconds (digits, up to 3 decimals)");
        }
    }
    DataOutput out;
    if (!out.ok()) {
        return kExitFailed;
    }
    const auto region = attach(path, AttachOptions{}, false);
    if (!region) {
        return kExitFailed;
    }
    uint32_t start = 0;
    if (region->load_word(offset, &start) < 0) {
        print_error(word_failure("read", offset, *region));
        return kExitFailed;
    }
    // Waits in slices that an int of milliseconds can hold, and again after a wake-up that
    // left the word as it was, until the word changes or the deadline passes.
    const Deadline deadline(
        timeout_ms ? static_cast<std::int64_t>(std::min(*timeout_ms, kLongestTimeoutMs)) : -1);
    for (;;) {
        const int slice_ms = deadline.bounded() ? deadline.remaining_ms() : -1;
        if (region->wait_word(offset, start, slice_ms) < 0 && errno != ETIMEDOUT) {
            print_error(word_failure("wait on", offset, *region));
            return kExitFailed;
        }
        uint32_t now = start;
        if (region->load_word(offset, &now) < 0) {
            print_error(word_failure("read", offset, *region));
            return kExitFailed;
        }
        if (now != start) {
            return out.write("value=" + std::to_string(now) + "\n") ? kExitOk : kExitFailed;
        }
        if (deadline.passed()) {
            print_error("timed out: the word at offset " + std::to_string(offset) +
                        " still holds " + std::to_string(start) + " after " + *args.get("timeout") +
                        " s");
            return kExitFailed;
        }
    }
}

int run_notify(const ParsedArgs& args) {
    const std::string path = socket_path_option(args);
    const size_t offset = word_offset_option(args);
    DataOutput out;
    if (!out.ok()) {
        return kExitFailed;
    }
    const auto region = attach(path, AttachOptions{}, false);
    if (!region) {
        return kExitFailed;
    }
    uint32_t before = 0;
    if (region->fetch_add_word(offset, 1, &before) < 0) {
        print_error(word_failure("add to", offset, *region));
        return kExitFailed;
    }
    const int woken = region->wake_word(offset);
    if (woken < 0) {
        print_error(word_failure("wake the waiters of", offset, *region));
        return kExitFailed;
    }
    const uint32_t value = before + 1;
    return out.write("value=" + std::to_string(value) + " woken=" + std::to_string(woken) + "\n")
               ? kExitOk
               : kExitFailed;
}

}  // namespace zorvan_shm
