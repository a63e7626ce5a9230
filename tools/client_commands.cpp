// zorvan-shm info, read and write: attach to a served region and use it.
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include <zorvan/ipc.h>

#include "cli_io.h"
#include "client_attach.h"
#include "command_timer.h"
#include "commands.h"
#include "output_text.h"
#include "stream_copy.h"

namespace zorvan_shm {

// Attaches through the socket path under the --timeout limit, so the attach and the printing share
// one clock. It then prints the region's name, its size and whether this client may write. With
// --json this is one JSON object; otherwise it is one key=value line.
int run_info(const ParsedArgs& args) {
    const std::string path = socket_path_option(args);
    const ClientLimits limits = client_limits(args, kDefaultClientLimitMs);
    CommandTimer timer(limits.limit_ms);
    const auto region = attach(path, limits, timer);
    if (!region) {
        return kExitFailed;
    }
    const auto& info = region->get_shm_info();
    const bool writable = region->is_writable();
    // The watchdog's message changes before any output starts. A stdout that nobody drains is then
    // reported as a stalled write, not with the plain "timed out after T s".
    timer.set_message("timed out after " + seconds_text(timer.limit_ms()) +
                      " s while writing to stdout");
    if (args.has("json")) {
        return write_result(JsonObject()
                                .add("socket", path)
                                .add("name", info.shm_name)
                                .add("size", static_cast<std::uint64_t>(info.shm_size))
                                .add("writable", writable)
                                .line())
                   ? kExitOk
                   : kExitFailed;
    }
    // printable escapes the region's name, so control characters in it cannot split this single
    // output line.
    return write_result("name=" + printable(info.shm_name) +
                        " size=" + std::to_string(info.shm_size) +
                        " writable=" + (writable ? "yes" : "no") + "\n")
               ? kExitOk
               : kExitFailed;
}

// Copies bytes from the region to stdout. The offset defaults to 0, and the length defaults to the
// rest of the region past that offset.
int run_read(const ParsedArgs& args) {
    const std::string path = socket_path_option(args);
    const std::uint64_t offset = args.size("offset").value_or(0);
    const auto length = args.size("length");
    const ClientLimits limits = client_limits(args, kDefaultClientLimitMs);
    CommandTimer timer(limits.limit_ms);
    const auto region = attach(path, limits, timer);
    if (!region) {
        return kExitFailed;
    }
    const size_t size = region->get_shm_info().shm_size;
    // Without --length, the copy runs from offset to the end. With size 4096 and offset 1000, len
    // is 3096. An offset at or past the end gives 0, not a wrapped unsigned difference. A --length
    // that is given is passed on as it is, and copy_region_to decides the outcome of that span.
    const std::uint64_t len = length.value_or(offset < size ? size - offset : 0);
    timer.set_message("timed out after " + seconds_text(timer.limit_ms()) +
                      " s while writing to stdout");
    return copy_region_to(*region, static_cast<size_t>(offset), static_cast<size_t>(len),
                          STDOUT_FILENO)
               ? kExitOk
               : kExitFailed;
}

// Copies stdin into the region starting at --offset, which defaults to 0. No length is taken, so
// the amount written depends on how much stdin supplies.
int run_write(const ParsedArgs& args) {
    const std::string path = socket_path_option(args);
    const std::uint64_t offset = args.size("offset").value_or(0);
    const ClientLimits limits = client_limits(args, kDefaultClientLimitMs);
    CommandTimer timer(limits.limit_ms);
    const auto region = attach(path, limits, timer);
    if (!region) {
        return kExitFailed;
    }
    // This is checked before stdin is touched. A read-only attachment therefore fails without
    // reading any input and leaves the region unchanged.
    if (!region->is_writable()) {
        print_error("the region at " + printable(path) + " is read-only; nothing was written");
        return kExitFailed;
    }
    timer.set_message("timed out after " + seconds_text(timer.limit_ms()) +
                      " s while copying stdin into the region");
    return copy_into_region(*region, static_cast<size_t>(offset), STDIN_FILENO) ? kExitOk
                                                                                : kExitFailed;
}

}  // namespace zorvan_shm
