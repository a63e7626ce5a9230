/*
 * Builds an AF_UNIX address from a C string up to its first zero byte, refusing a too-long path
 * before writing the record.
 */
#include "unix_address.h"

#include <cerrno>
#include <cstring>

namespace Zorvan {
namespace platform {

bool make_unix_address(const char* path, sockaddr_un& addr) {
    const size_t len = std::strlen(path);
    if (len >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, len);
    return true;
}

}  // namespace platform
}  // namespace Zorvan
