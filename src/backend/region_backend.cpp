/*
 * Sends each region call to one of three homes, chosen by API level and by whether the ashmem
 * device is present: above level 25 the platform library's ASharedMemory functions, which are
 * looked up on first use through dlopen and dlsym; otherwise the device or the memfd layer,
 * through the ashmem_* calls. Creation goes through create_region and then maps, either with the
 * layer's own mapped creation or with backend_map. Attaching tries the memfd path first, and a 0
 * from it sends the caller on to backend_attach_size and the name query. Failures are logged under
 * the public call they serve.
 */
#include "backend/region_backend.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "backend/android_level.h"
#include "backend/memfd_layer.h"
#include "backend/prot.h"
#include "log/internal_log.h"
#include "log/log_escape.h"
#include "os/syscalls.h"

namespace Zorvan {
namespace platform {
namespace {

constexpr char kTag[] = "AndroidAshmem";
// The public calls whose lines these are.
constexpr char kCtor[] = "AndroidAshmem";
// Function name that every set_prot line is filed under.
constexpr char kSetProt[] = "set_prot";
constexpr char kAndroidLibrary[] = "libandroid.so";
// Above this level regions come from the platform library.
constexpr int kLastDeviceLevel = 25;
// Above this level the driver's name query is not used.
constexpr int kLastNameLevel = 28;

using ASharedMemoryCreateFn = int (*)(const char* name, size_t size);
using ASharedMemoryGetSizeFn = size_t (*)(int fd);
using ASharedMemorySetProtFn = int (*)(int fd, int prot);

// For example, level 25 returns false and uses the device or the memfd layer; level 26 and above
// use libandroid.so.
bool platform_library_level() {
    return android_api_level() > kLastDeviceLevel;
}

void* load_libandroid_so() {
    // The static makes dlopen run once per process. The error line below is written at each call
    // that finds the handle null, but platform_function calls this only from its own static
    // initialiser, once per symbol.
    static void* const handle = dlopen(kAndroidLibrary, RTLD_LAZY);
    if (handle == nullptr) {
        ZORVAN_LIB_LOG(Error, "load_libandroid_so", "load_libandroid_so",
                       "unable to load library %s\n", kAndroidLibrary);
    }
    return handle;
}

constexpr char kCreateSymbol[] = "ASharedMemory_create";
constexpr char kGetSizeSymbol[] = "ASharedMemory_getSize";
constexpr char kSetProtSymbol[] = "ASharedMemory_setProt";

// The platform library's function `Symbol`, looked up at its first use, the library loaded for
// it (each function tries the load once, and logs its failure once). Where it is missing:
// nullptr, errno ENOSYS and a line under `func`, at every call.
template <typename Fn, const char* Symbol>
Fn platform_function(const char* func) {
    // Each Fn/Symbol instantiation has its own statics, so each symbol is looked up once; a symbol
    // that is missing is not looked up again.
    static void* const handle = load_libandroid_so();
    static const Fn fn =
        handle != nullptr ? reinterpret_cast<Fn>(dlsym(handle, Symbol)) : nullptr;
    if (fn == nullptr) {
        errno = ENOSYS;
        ZORVAN_LIB_LOG(Error, kTag, func, "fail to locate %s() from loading %s\n", Symbol,
                       kAndroidLibrary);
    }
    return fn;
}

// Declared here so that backend_create, above its definition, can call it.
int create_region(const char* name, size_t size);

}  // namespace

int android_api_level() {
#if defined(ZORVAN_ANDROID_API_LEVEL)
    return ZORVAN_ANDROID_API_LEVEL;
#else
    return runtime_api_level();
#endif
}

int backend_create(const char* name, size_t size, void** mapping) {
    *mapping = MAP_FAILED;
    // *mapping is already MAP_FAILED when this fails, so the caller never sees an unset pointer.
    const int fd = create_region(name, size);
    if (fd < 0) {
        return -1;
    }
    // A memfd this call has just made is mapped without the layer's checks.
    *mapping = !platform_library_level() && !ashmem_device_present()
                   ? memfd_region_create_mapped(fd, size)
                   : backend_map(size, PROT_READ | PROT_WRITE, fd);
    return fd;
}

int backend_attach_memfd(int fd, std::uint64_t* size, void** mapping, bool* read_only) {
    if (platform_library_level() || ashmem_device_present()) {
        return 0;
    }
    // Any outcome not listed falls to the default case, 0, which sends the caller down the full
    // attach path.
    switch (memfd_attach(fd, size, mapping, read_only)) {
        case kMemfdAttached:
            return 1;
        case kMemfdSizeNotSealed:
            ZORVAN_LIB_LOG(Error, kTag, kCtor,
                           "the size of %d cannot be sealed (F_SEAL_SHRINK|F_SEAL_GROW), so its "
                           "owner could shrink it under the mapping; refused. error info %s\n",
                           fd, strerror(errno));
            return -1;
        case kMemfdPagesCanVanish:
            // errno decides which line is written: EMEDIUMTYPE marks hugetlbfs; anything else
            // means the file system could not be queried.
            if (errno == EMEDIUMTYPE) {
                ZORVAN_LIB_LOG(Error, kTag, kCtor,
                               "%d is on hugetlbfs, where a hole punched under a sealed size gives "
                               "its huge pages back and touching them raises SIGBUS once none is "
                               "free; refused. error info %s\n",
                               fd, strerror(errno));
            } else {
                ZORVAN_LIB_LOG(Error, kTag, kCtor,
                               "the file system of %d cannot be told (fstatfs); refused. error "
                               "info %s\n",
                               fd, strerror(errno));
            }
            return -1;
        case kMemfdMapFailed:
            ZORVAN_LIB_LOG(Error, kTag, kCtor, "mmap failed. error info %s\n", strerror(errno));
            return -1;
        default:
            return 0;
    }
}

int backend_read_name(int fd, char (&name)[kAshmemNameLen]) {
    // Zeroing first leaves every byte after the terminator defined.
    std::memset(name, 0, sizeof(name));
    return memfd_attached_name(fd, name);
}

namespace {

int create_region(const char* name, size_t size) {
    // Sizes pass through unchanged, and the platform library reports its own errors through errno.
    if (platform_library_level()) {
        const auto create = platform_function<ASharedMemoryCreateFn, kCreateSymbol>(kCtor);
        if (create == nullptr) {
            return -1;
        }
        const int fd = create(name, size);
        if (fd < 0) {
            ZORVAN_LIB_LOG(Error, kTag, kCtor,
                           "fail to ASharedMemory_create %s with size %zu, errno:%s\n",
                           escape_for_log(name).c_str(), size, strerror(errno));
        }
        return fd;
    }
    // Open, name and size, in as few calls as the device layer allows.
    unsigned long failed_request = 0;
    // failed_request names the request that failed, so the log can say which step went wrong; any
    // other value is logged as an open failure.
    const int fd = ashmem_create(name, size, &failed_request);
    if (fd < 0) {
        if (failed_request == kAshmemSetName) {
            ZORVAN_LIB_LOG(Error, kTag, kCtor, "ioctl(ASHMEM_SET_NAME) failed. error info %s\n",
                           strerror(errno));
        } else if (failed_request == kAshmemSetSize) {
            ZORVAN_LIB_LOG(Error, kTag, kCtor, "ioctl(ASHMEM_SET_SIZE) failed. error info %s\n",
                           strerror(errno));
        } else {
            ZORVAN_LIB_LOG(Error, kTag, kCtor, "open failed. error info %s\n", strerror(errno));
        }
    }
    return fd;
}

}  // namespace

int backend_attach_size(int fd, std::uint64_t* size) {
    *size = 0;
    if (platform_library_level()) {
        const auto get_size = platform_function<ASharedMemoryGetSizeFn, kGetSizeSymbol>(kCtor);
        if (get_size == nullptr) {
            return 0;
        }
        const size_t got = get_size(fd);
        // The size is taken as a 32-bit int here: a larger one is refused, never wrapped.
        if (got > static_cast<size_t>(INT32_MAX)) {
            errno = EOVERFLOW;
            ZORVAN_LIB_LOG(Error, kTag, kCtor, "fail to ASharedMemory_getSize:%d, %s\n", fd,
                           strerror(errno));
            return -1;
        }
        *size = got;
        if (got == 0) {
            ZORVAN_LIB_LOG(Error, kTag, kCtor, "fail to ASharedMemory_getSize:%d, %s\n", fd,
                           strerror(errno));
        }
        return 0;
    }
    std::uint64_t got = 0;
    // A size above SIZE_MAX is possible only where size_t is narrower than 64 bits. got starts at
    // 0, so a failed query returns 0 with *size still 0.
    if (ashmem_region_size(fd, &got) < 0 || got > SIZE_MAX) {
        if (got > SIZE_MAX) {
            errno = EOVERFLOW;
        }
        ZORVAN_LIB_LOG(Error, kTag, kCtor, "fail to get ashmem size:%d, %s\n", fd, strerror(errno));
        // The result depends on errno alone, so a query that itself fails with EOVERFLOW also
        // stops the attach.
        return errno == EOVERFLOW ? -1 : 0;
    }
    *size = got;
    return 0;
}

int backend_region_name(int fd, char (&name)[kAshmemNameLen], const char* func) {
    std::memset(name, 0, sizeof(name));
    // Above level 28 the name stays all zeros and the call succeeds without asking.
    if (android_api_level() > kLastNameLevel) {
        return 0;
    }
    if (ashmem_ioctl(fd, kAshmemGetName, reinterpret_cast<unsigned long>(name)) != 0) {
        ZORVAN_LIB_LOG(Error, kTag, func, "fail to get ashmem name:%d, %s\n", fd, strerror(errno));
        return -1;
    }
    return 0;
}

void* backend_map(size_t len, int prot, int fd) {
    // Always shared and from offset 0, so the whole region is mapped from its start.
    return ashmem_mmap(len, prot, MAP_SHARED, fd, 0);
}

int backend_set_prot(int fd, int prot) {
    ASharedMemorySetProtFn set_prot_fn = nullptr;
    if (platform_library_level()) {
        // The lookup comes before the read check, so a missing platform function fails with ENOSYS
        // even for a prot that would be refused.
        set_prot_fn = platform_function<ASharedMemorySetProtFn, kSetProtSymbol>(kSetProt);
        if (set_prot_fn == nullptr) {
            return -1;
        }
    }
    // No kernel keeps a process that holds a memfd (F_GET_SEALS answers only for one) from
    // mapping it readable or reading it: taking PROT_READ away could only be pretended.
    if ((prot & PROT_READ) == 0 && fcntl(fd, F_GET_SEALS) >= 0) {
        errno = EPERM;
        ZORVAN_LIB_LOG(Error, kTag, kSetProt,
                       "set_prot: a memfd region cannot be kept from being read; 0x%x refused. "
                       "error info %s\n",
                       static_cast<unsigned>(prot), strerror(errno));
        return -1;
    }
    // Only set on platform-library levels; below them the request goes to the device or the memfd
    // layer.
    if (set_prot_fn != nullptr) {
        const int rc = set_prot_fn(fd, prot);
        if (rc != 0) {
            if (rc > 0) {
                // A positive rc is taken as the error number itself; a negative rc keeps whatever
                // errno the call left.
                errno = rc;  // an error number rather than -1 with errno
            }
            ZORVAN_LIB_LOG(Error, kTag, kSetProt, "fail to ASharedMemory_setProt:%d, 0x%x, %s\n",
                           fd, static_cast<unsigned>(prot), strerror(errno));
            return -1;
        }
        return 0;
    }
    if (ashmem_ioctl(fd, kAshmemSetProtMask, static_cast<unsigned long>(prot)) < 0) {
        ZORVAN_LIB_LOG(Error, kTag, kSetProt,
                       "ioctl(ASHMEM_SET_PROT_MASK, 0x%x) failed. error info %s\n",
                       static_cast<unsigned>(prot), strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace platform
}  // namespace Zorvan
