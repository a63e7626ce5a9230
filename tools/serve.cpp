// zorvan-shm serve: creates a region and serves its descriptor until SIGINT, SIGTERM or SIGHUP.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <zorvan/ipc.h>

#include "cli_io.h"
#include "cli_log.h"
#include "commands.h"
#include "output_text.h"
#include "os/unique_fd.h"
#include "serve_common.h"
#include "service_manager.h"
#include "trust_options.h"

namespace zorvan_shm {
namespace {

using Zorvan::IPC::AndroidAshmem;

constexpr char kDefaultName[] = "zorvan-shm";
// The largest size a file, and so a region, can have.
constexpr std::uint64_t kMaxRegionSize = std::numeric_limits<off_t>::max();

// A region of `size` zero bytes; null with `why` set when it cannot be made.
std::unique_ptr<AndroidAshmem> region_of_size(const std::string& name, std::uint64_t size,
                                              std::string& why) {
    std::unique_ptr<AndroidAshmem> region(
        AndroidAshmem::create_ashmem(name, static_cast<size_t>(size)));
    if (!region) {
        why = "cannot create a region of " + std::to_string(size) + " bytes: " +
              std::strerror(errno);
    }
    return region;
}

// A region sized to the file at `path` and filled from it; null with `why` set when it cannot
// be made. Regular files are read straight into the mapping; anything else (a pipe, a
// terminal) is read whole first.
std::unique_ptr<AndroidAshmem> region_from_file(const std::string& name, const std::string& path,
                                                std::string& why) {
    const std::string shown = printable(path);
    const Zorvan::platform::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        why = "cannot open " + shown + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(file.get(), &st) < 0) {
        why = "cannot stat " + shown + ": " + std::strerror(errno);
        return nullptr;
    }
    std::string contents;
    std::uint64_t size = 0;
    if (S_ISREG(st.st_mode)) {
        size = static_cast<std::uint64_t>(st.st_size);
    } else {
        if (!read_up_to(file.get(), kMaxRegionSize, contents)) {
            why = "cannot read " + shown + ": " + std::strerror(errno);
            return nullptr;
        }
        size = contents.size();
    }
    if (size == 0) {
        why = shown + " is empty: a region holds at least one byte";
        return nullptr;
    }
    if (size > kMaxRegionSize) {
        why = shown + " is larger than a region can be (" + std::to_string(kMaxRegionSize) +
              " bytes)";
        return nullptr;
    }
    auto region = region_of_size(name, size, why);
    if (!region) {
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        if (region->set_bytes(contents.data(), contents.size(), 0) < 0) {
            why = "cannot fill the region: " + std::string(std::strerror(errno));
            return nullptr;
        }
        return region;
    }
    char* dst = nullptr;
    if (region->get_bytes(&dst, static_cast<size_t>(size), 0, false) < 0) {
        why = "cannot fill the region: " + std::string(std::strerror(errno));
        return nullptr;
    }
    if (!read_exactly(file.get(), dst, static_cast<size_t>(size))) {
        why = "cannot read " + shown + ": " +
              (errno != 0 ? std::strerror(errno) : "it became shorter while being read");
        return nullptr;
    }
    return region;
}

}  // namespace

// The descriptor --ready-fd names: open, and not one of the standard three; -1 when the option
// is not given.
int ready_fd_option(const ParsedArgs& args) {
    const auto text = args.get("ready-fd");
    if (!text) {
        return -1;
    }
    const auto value = parse_size(*text);
    if (!value || text->find_first_not_of("0123456789") != std::string::npos || *value < 3 ||
        *value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
        fcntl(static_cast<int>(*value), F_GETFD) < 0) {
        throw UsageError("--ready-fd: an open descriptor number above 2 (the shell's 3>FILE "
                         "or 3>&1, say)");
    }
    const int fd = static_cast<int>(*value);
    fcntl(fd, F_SETFD, FD_CLOEXEC);  // nothing this process starts inherits it
    return fd;
}

int run_serve(const ParsedArgs& args) {
    // A socket the service manager passed (socket activation) is served as it is; --socket,
    // when given too, only names it in the lines printed.
    const int passed = passed_listening_socket();
    const std::string path = passed >= 0 && !args.has("socket") ? std::string()
                                                                 : socket_path_option(args);
    const std::string shown_at = passed >= 0 && path.empty()
                                     ? std::string("the socket passed as descriptor 3")
                                     : printable(path);
    const int ready_fd = ready_fd_option(args);
    const std::string name = args.get("name").value_or(kDefaultName);
    const auto size = args.size("size");
    const auto file = args.get("file");
    if (size.has_value() == file.has_value()) {
        throw UsageError("give either --size or --file");
    }
    if (size && (*size == 0 || *size > kMaxRegionSize)) {
        throw UsageError("--size: a region holds 1 to " + std::to_string(kMaxRegionSize) +
                         " bytes");
    }
    if (file && file->empty()) {
        throw UsageError("--file needs a file name");
    }
    const Zorvan::IPC::ServeOptions serve_opts = serve_options(args);

    // Blocked before the server thread exists, so that it inherits the mask and the signals
    // wait for sigwait() below instead of ending the process.
    sigset_t stop_signals;
    if (!block_stop_signals(stop_signals)) {
        print_error("cannot block SIGINT, SIGTERM and SIGHUP");
        return kExitFailed;
    }

    // Library lines about a failing step are dropped for the one line that says why; after a
    // good start they are printed (a replaced stale socket file, for example).
    HeldLibraryLines held;
    std::string why;
    std::unique_ptr<AndroidAshmem> region;
    if (passed >= 0 || path_servable(path, why)) {
        region = file ? region_from_file(name, *file, why) : region_of_size(name, *size, why);
    }
    // Filled first: from now on no mapping made anywhere can write the region.
    if (region && args.has("read-only") && region->set_prot(PROT_READ) < 0) {
        why = std::string("cannot make the region read-only: ") + std::strerror(errno);
        region.reset();
    }
    // Both return once the server listens, or with the reason it cannot.
    if (region && (passed >= 0 ? region->start_server_on(passed, serve_opts)
                               : region->start_server(path, serve_opts)) < 0) {
        why = std::strerror(errno);
        region.reset();
    }
    if (!region) {
        held.discard();
        print_error("cannot serve at " + shown_at + ": " + why);
        return kExitFailed;
    }
    held.release();
    const auto& info = region->get_shm_info();
    const std::string serving = "serving region '" + printable(info.shm_name) + "' of " +
                                std::to_string(info.shm_size) + " bytes at " + shown_at + "\n";
    if (!write_result(serving)) {
        return kExitFailed;
    }
    // Ready: a client that connects now is served.
    notify_service_manager("READY=1");
    if (ready_fd >= 0 && !write_ready_line(ready_fd, serving)) {
        print_error(std::string("cannot write to --ready-fd: ") + std::strerror(errno));
    }

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    notify_service_manager("STOPPING=1");
    region->stop_server();
    region.reset();
    return write_result("stopped serving at " + shown_at + " (" +
                        stop_signal_name(signal_number) + ")\n")
               ? kExitOk
               : kExitFailed;
}

}  // namespace zorvan_shm
