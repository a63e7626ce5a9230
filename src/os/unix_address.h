// The local-socket address shared by the descriptor server and its clients.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace Zorvan {
namespace platform {

// The length given to bind() and connect(): the whole record, whatever the path's length.
constexpr unsigned int kUnixAddressLength = sizeof(sockaddr_un);

// Fills `addr` (zeroed, AF_UNIX, the path). An empty path leaves the path field all zero: an
// abstract-namespace address. Returns false with `addr` untouched when the path cannot be
// bound as given: errno EINVAL when it holds a zero byte (the kernel would stop there and
// bind a shorter path), ENAMETOOLONG when it does not fit with its terminating zero.
bool make_unix_address(const std::string& path, sockaddr_un& addr);

}  // namespace platform
}  // namespace Zorvan
