// zorvan-shm wait and notify: wait for a word of a served region to change, and change it.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <zorvan/ipc.h>

#include "cli_io.h"
#include "cli_log.h"
#include "client_attach.h"
#include "command_timer.h"
#include "commands.h"
#include "output_text.h"

namespace zorvan_shm {
namespace {

using Zorvan::IPC::SharedMemory;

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

std::string still_holds(size_t offset, uint32_t value, const CommandTimer& timer) {
    return "timed out: the word at offset " + std::to_string(offset) + " still holds " +
           std::to_string(value) + " after " + seconds_text(timer.limit_ms()) + " s";
}

}  // namespace

int run_wait(const ParsedArgs& args) {
    const std::string path = socket_path_option(args);
    const size_t offset = word_offset_option(args);
    // Without --timeout it waits as long as it takes, but gives up attaching after the usual
    // time; with one, the limit bounds everything.
    const ClientLimits limits = client_limits(args, std::nullopt);
    CommandTimer timer(limits.limit_ms);
    const auto region = attach(path, limits, timer,
                               args.has("timeout") ? std::nullopt
                                                   : std::optional(kDefaultClientLimitMs));
    if (!region) {
        return kExitFailed;
    }
    uint32_t start = 0;
    if (lines_only_on_success([&] { return region->load_word(offset, &start); }) < 0) {
        print_error(word_failure("read", offset, *region));
        return kExitFailed;
    }
    timer.set_message(still_holds(offset, start, timer));
    // Waits again after a wake-up that left the word as it was, until the word changes or the
    // limit passes (a limit longer than an int of milliseconds is the watchdog's to end).
    for (;;) {
        if (lines_only_on_success(
                [&] { return region->wait_word(offset, start, timer.call_timeout_ms()); }) < 0 &&
            errno != ETIMEDOUT) {
            print_error(word_failure("wait on", offset, *region));
            return kExitFailed;
        }
        uint32_t now = start;
        if (lines_only_on_success([&] { return region->load_word(offset, &now); }) < 0) {
            print_error(word_failure("read", offset, *region));
            return kExitFailed;
        }
        if (now != start) {
            const std::string text = args.has("json")
                                         ? JsonObject().add("value", std::uint64_t{now}).line()
                                         : "value=" + std::to_string(now) + "\n";
            return write_result(text) ? kExitOk : kExitFailed;
        }
        if (timer.passed()) {
            print_error(still_holds(offset, start, timer));
            return kExitFailed;
        }
    }
}

int run_notify(const ParsedArgs& args) {
    const std::string path = socket_path_option(args);
    const size_t offset = word_offset_option(args);
    const ClientLimits limits = client_limits(args, kDefaultClientLimitMs);
    CommandTimer timer(limits.limit_ms);
    const auto region = attach(path, limits, timer);
    if (!region) {
        return kExitFailed;
    }
    timer.set_message("timed out after " + seconds_text(timer.limit_ms()) + " s");
    uint32_t before = 0;
    if (lines_only_on_success([&] { return region->fetch_add_word(offset, 1, &before); }) < 0) {
        print_error(word_failure("add to", offset, *region));
        return kExitFailed;
    }
    const int woken = lines_only_on_success([&] { return region->wake_word(offset); });
    if (woken < 0) {
        print_error(word_failure("wake the waiters of", offset, *region));
        return kExitFailed;
    }
    const uint32_t value = before + 1;
    const std::string text =
        args.has("json")
            ? JsonObject()
                  .add("value", std::uint64_t{value})
                  .add("woken", static_cast<std::uint64_t>(woken))
                  .line()
            : "value=" + std::to_string(value) + " woken=" + std::to_string(woken) + "\n";
    return write_result(text) ? kExitOk : kExitFailed;
}

}  // namespace zorvan_shm
