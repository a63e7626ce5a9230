// zorvan-shm info, read and write: attach to a served region and use it.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <zorvan/ipc.h>

#include "cli_io.h"
#include "commands.h"
#include "trust_options.h"

namespace zorvan_shm {
namespace {

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::AttachOptions;
using Zorvan::IPC::SharedMemory;

}  // namespace

int run_info(const ParsedArgs& args) {
    const std::string path = socket_path_option(args);
    const AttachOptions options = attach_options(args);
    DataOutput out;
    if (!out.ok()) {
        return kExitFailed;
    }
    const auto region = attach(path, options);
    if (!region) {
        return kExitFailed;
    }
    const auto& info = region->get_shm_info();
    const std::string text = "name=" + info.shm_name + "\n" +
                             "size=" + std::to_string(info.shm_size) + "\n" +
                             "writable=" + (region->is_writable() ? "yes" : "no") + "\n";
    return out.write(text) ? kExitOk : kExitFailed;
}

int run_read(const ParsedArgs& args) {
    const std::string path = socket_path_option(args);
    const std::uint64_t offset = args.size("offset").value_or(0);
    const auto length = args.size("length");
    const AttachOptions options = attach_options(args);
    DataOutput out;
    if (!out.ok()) {
        return kExitFailed;
    }
    const auto region = attach(path, options);
    if (!region) {
        return kExitFailed;
    }
    const size_t size = region->get_shm_info().shm_size;
    const std::uint64_t len = length.value_or(offset < size ? size - offset : 0);
    // The region checks the range (and logs why it refuses one) before handing out a pointer.
    char* bytes = nullptr;
    if (region->get_bytes(&bytes, static_cast<size_t>(len), static_cast<size_t>(offset), false) <
        0) {
        print_error("cannot read " + std::to_string(len) + " bytes at offset " +
                    std::to_string(offset) + " of a region of " + std::to_string(size) + " bytes");
        return kExitFailed;
    }
    return out.write(bytes, static_cast<size_t>(len)) ? kExitOk : kExitFailed;
}

int run_write(const ParsedArgs& args) {
    const std::string path = socket_path_option(args);
    const std::uint64_t offset = args.size("offset").value_or(0);
    const AttachOptions options = attach_options(args);
    const auto region = attach(path, options);
    if (!region) {
        return kExitFailed;
    }
    if (!region->is_writable()) {
        print_error("the region at " + path + " is read-only; nothing was written");
        return kExitFailed;
    }
    const size_t size = region->get_shm_info().shm_size;
    const size_t room = offset < size ? size - static_cast<size_t>(offset) : 0;
    // All of the input is read before any of it is written: input that does not fit leaves
    // the region as it was.
    std::string input;
    if (!read_up_to(STDIN_FILENO, room, input)) {
        print_error(std::string("cannot read stdin: ") + std::strerror(errno));
        return kExitFailed;
    }
    if (input.size() > room) {
        print_error("the input does not fit: more than " + std::to_string(room) +
                    " bytes at offset " + std::to_string(offset) + " of a region of " +
                    std::to_string(size) + " bytes; nothing was written");
        return kExitFailed;
    }
    if (region->set_bytes(input.data(), input.size(), static_cast<size_t>(offset)) < 0) {
        print_error("cannot write at offset " + std::to_string(offset) + " of a region of " +
                    std::to_string(size) + " bytes");
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace zorvan_shm
