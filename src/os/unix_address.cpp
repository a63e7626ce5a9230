/*
 * Builds an AF_UNIX address from a std::string path; every check runs before the record is
 * written, so a refusal leaves it untouched.
 */
#include "unix_address.h"

#include <cerrno>
#include <cstring>

namespace Zorvan {
namespace platform {

bool make_unix_address(const std::string& path, sockaddr_un& addr) {
    const size_t len = path.size();
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    // Keeps one byte for the terminating zero.
    if (len >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), len);
    return true;
}

}  // namespace platform
}  // namespace Zorvan
