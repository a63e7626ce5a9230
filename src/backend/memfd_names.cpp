// The memfd layer's names. A region is a memfd named "dev/ashmem" (unnamed) or
// "dev/ashmem/<name>", so that its name travels with the descriptor to every process that holds
// it; any other memfd is known by the name it was made with. Names are read back from the
// descriptor's /proc link.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "backend/memfd_internal.h"
#include "backend/memfd_layer.h"

namespace Zorvan {
namespace platform {
namespace layer {
namespace {

constexpr size_t kDefaultNameLen = sizeof(kLayerUnnamed) - 1;
constexpr size_t kLinkPrefixLen = sizeof(kMemfdLinkPrefix) - 1;
constexpr size_t kLinkSuffixLen = sizeof(kMemfdLinkSuffix) - 1;

// Reads the name that the memfd behind `fd` was made with (any program's) from its /proc
// link into `name`, zero-terminated. -1 with errno ENOTTY when `fd` is no memfd.
int read_memfd_name(int fd, char (&name)[kAshmemNameLen], size_t& name_len) {
    char link[32];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof(target));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(target)) {
        errno = ENOTTY;
        return -1;
    }
    const size_t len = static_cast<size_t>(n);
    if (len < kLinkPrefixLen + kLinkSuffixLen ||
        std::memcmp(target, kMemfdLinkPrefix, kLinkPrefixLen) != 0 ||
        std::memcmp(target + len - kLinkSuffixLen, kMemfdLinkSuffix, kLinkSuffixLen) != 0) {
        errno = ENOTTY;
        return -1;
    }
    name_len = len - kLinkPrefixLen - kLinkSuffixLen;
    // The kernel keeps memfd names far shorter than this.
    if (name_len >= kAshmemNameLen) {
        errno = ENOTTY;
        return -1;
    }
    std::memcpy(name, target + kLinkPrefixLen, name_len);
    name[name_len] = '\0';
    return 0;
}

}  // namespace

size_t make_memfd_name(const char* requested, char (&memfd_name)[kMemfdNameSize]) {
    // The device reads at most kAshmemNameLen bytes and keeps kAshmemNameLen - 1 of them.
    size_t len = strnlen(requested, kAshmemNameLen - 1);
    if (len > kEmulatedNameMax) {
        len = kEmulatedNameMax;
    }
    std::memcpy(memfd_name, kLayerNamedPrefix, kNamedPrefixLen);
    std::memcpy(memfd_name + kNamedPrefixLen, requested, len);
    memfd_name[kNamedPrefixLen + len] = '\0';
    return len;
}

int read_region_name(int fd, char (&name)[kAshmemNameLen], size_t& name_len) {
    size_t len = 0;
    if (read_memfd_name(fd, name, len) < 0) {
        return -1;
    }
    // "dev/ashmem" alone, or "dev/ashmem/" followed by the name.
    if (len == kDefaultNameLen && std::memcmp(name, kLayerUnnamed, len) == 0) {
        name[0] = '\0';
        name_len = 0;
        return 0;
    }
    if (len < kNamedPrefixLen || len - kNamedPrefixLen > kEmulatedNameMax ||
        std::memcmp(name, kLayerNamedPrefix, kNamedPrefixLen) != 0) {
        errno = ENOTTY;
        return -1;
    }
    name_len = len - kNamedPrefixLen;
    std::memmove(name, name + kNamedPrefixLen, name_len + 1);
    return 0;
}

}  // namespace layer

int memfd_attached_name(int fd, char (&name)[kAshmemNameLen]) {
    using layer::kNamedPrefixLen;
    size_t len = 0;
    if (layer::read_memfd_name(fd, name, len) < 0) {
        return -1;
    }
    if (len >= kNamedPrefixLen && std::memcmp(name, kLayerNamedPrefix, kNamedPrefixLen) == 0) {
        std::memmove(name, name + kNamedPrefixLen, len - kNamedPrefixLen + 1);
        if (name[0] == '\0') {
            std::memcpy(name, kLayerUnnamed, layer::kDefaultNameLen + 1);
        }
    }
    return 0;
}

}  // namespace platform
}  // namespace Zorvan
