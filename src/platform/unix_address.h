// The local-socket address shared by the descriptor server and its clients.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

namespace Zorvan {
namespace platform {

// The length given to bind() and connect(): the whole record, whatever the path's length.
constexpr unsigned int kUnixAddressLength = sizeof(sockaddr_un);

// Fills `addr` (zeroed, AF_UNIX, the path up to its first zero byte). An empty path leaves
// the path field all zero: an abstract-namespace address. Returns false, with errno
// ENAMETOOLONG and `addr` untouched, when the path does not fit with its terminating zero:
// cutting it would bind somewhere other than the path names.
bool make_unix_address(const char* path, sockaddr_un& addr);

}  // namespace platform
}  // namespace Zorvan
