// AndroidAshmem's region: constructors, factories, byte access and set_prot. Where the region
// lives is the backend's choice (backend/region_backend.h); sharing it is in sharing/.
#include "zorvan/ipc/AndroidAshmem.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "backend/prot.h"
#include "backend/region_backend.h"
#include "log/internal_log.h"
#include "os/errno_class.h"
#include "os/errno_saver.h"
#include "os/unique_fd.h"
#include "sharing/server_state.h"

namespace Zorvan {
namespace IPC {
namespace {

constexpr char kTag[] = "AndroidAshmem";

}  // namespace

// What a factory hands out: the object if its constructor succeeded, else nullptr (the
// object deleted; the constructor has logged why and set errno), or nullptr with ENOMEM
// when no object could be allocated.
AndroidAshmem* AndroidAshmem::keep_if_valid(AndroidAshmem* shm) {
    if (shm == nullptr) {
        errno = ENOMEM;  // the object could not be allocated
        return nullptr;
    }
    if (!shm->shm_info.is_valid) {
        // The caller learns why from errno, which the failed constructor set.
        const platform::ErrnoSaver saver;
        delete shm;
        return nullptr;
    }
    return shm;
}

AndroidAshmem::AndroidAshmem(const std::string& name, size_t size) {
    void* mapping = MAP_FAILED;
    platform::UniqueFd fd(platform::backend_create(name.c_str(), size, &mapping));
    if (!fd) {
        return;
    }
    // A failed mapping stays recorded as MAP_FAILED.
    shm_info.shm_ptr = mapping;
    if (shm_info.shm_ptr == MAP_FAILED) {
        ZORVAN_LIB_LOG(Error, kTag, __func__, "mmap failed. error info %s\n", strerror(errno));
        return;
    }
    record_region(mapping, fd.get(), size, false, &name);
    (void)fd.release();
}

void AndroidAshmem::record_region(void* mapping, int fd, size_t size, bool read_only,
                                  const std::string* name) {
    if (name != nullptr) {
        try {
            shm_info.shm_name = *name;
        } catch (...) {
            munmap(mapping, size);
            shm_info.reset_to_default();
            throw;
        }
    } else {
        shm_name_known.store(false, std::memory_order_release);
    }
    shm_info.shm_ptr = mapping;
    shm_info.shm_fd = fd;
    shm_info.shm_size = size;
    shm_writable = !read_only;
    shm_writable_size = read_only ? 0 : size;
    shm_info.is_valid = true;
}

AndroidAshmem::AndroidAshmem(int fd) {
    // On the memfd layer: seals, size and mapping (the refusal logged there), and the name is
    // read only when asked for.
    std::uint64_t fixed_size = 0;
    bool fixed_read_only = false;
    void* fixed_mapping = MAP_FAILED;
    const int fixed =
        platform::backend_attach_memfd(fd, &fixed_size, &fixed_mapping, &fixed_read_only);
    if (fixed != 0) {
        if (fixed < 0) {
            return;
        }
        record_region(fixed_mapping, fd, static_cast<size_t>(fixed_size), fixed_read_only,
                      nullptr);
        return;
    }
    // A size the query cannot tell fails the attach at once; other query failures go on to
    // the name query and the mapping, which then fail as well.
    std::uint64_t size = 0;
    if (platform::backend_attach_size(fd, &size) < 0) {
        return;
    }
    char name[platform::kAshmemNameLen];
    if (platform::backend_region_name(fd, name, __func__) < 0) {
        return;
    }
    const std::string known(name);  // may throw std::bad_alloc: nothing is mapped yet
    const size_t length = static_cast<size_t>(size);
    bool read_only = false;
    shm_info.shm_ptr = platform::backend_map(length, PROT_READ | PROT_WRITE, fd);
    // A region that no longer lets new mappings write (EPERM), or a descriptor opened only for
    // reading (EACCES), is mapped read-only instead.
    if (shm_info.shm_ptr == MAP_FAILED && platform::is_permission_error(errno)) {
        shm_info.shm_ptr = platform::backend_map(length, PROT_READ, fd);
        read_only = true;
    }
    if (shm_info.shm_ptr == MAP_FAILED) {
        ZORVAN_LIB_LOG(Error, kTag, __func__, "mmap failed. error info %s\n", strerror(errno));
        return;
    }
    record_region(shm_info.shm_ptr, fd, length, read_only, &known);
}

void AndroidAshmem::read_name() const {
    const platform::ErrnoSaver saver;
    char name[platform::kAshmemNameLen];
    if (platform::backend_read_name(shm_info.shm_fd, name) == 0) {
        // Filled once, before any caller of get_shm_info() sees the record.
        const_cast<std::string&>(shm_info.shm_name) = name;
    }
}

AndroidAshmem::~AndroidAshmem() {
    // The server's thread removes its socket file as it ends; stop_server() waits for that.
    stop_server();
    delete server.load(std::memory_order_acquire);
    if (shm_info.is_valid) {
        munmap(shm_info.shm_ptr, shm_info.shm_size);
    }
    platform::UniqueFd(shm_info.shm_fd).reset();
}

AndroidAshmem* AndroidAshmem::create_ashmem(const std::string& name, size_t size) {
    return keep_if_valid(new (std::nothrow) AndroidAshmem(name, size));
}

AndroidAshmem* AndroidAshmem::attach_ashmem(int fd) {
    return keep_if_valid(new (std::nothrow) AndroidAshmem(fd));
}

// The one check of a byte range: logs the refusal under `func` and sets errno.
bool AndroidAshmem::range_accepted(size_t len, size_t offset, const char* func) const {
    if (offset >= shm_info.shm_size) {
        errno = EINVAL;
        ZORVAN_LIB_LOG(Error, kTag, func,
                       "the input offset is invalid. shm-size(%zu) <= offset(%zu) \n",
                       shm_info.shm_size, offset);
        return false;
    }
    if (len > shm_info.shm_size - offset) {
        errno = EINVAL;
        ZORVAN_LIB_LOG(Error, kTag, func,
                       "the input len is invalid. (shm-size - offset) %zu < (len) %zu\n",
                       shm_info.shm_size - offset, len);
        return false;
    }
    return true;
}

int AndroidAshmem::checked_get_bytes(char** buf, size_t len, size_t offset, bool copy) const {
    if (!range_accepted(len, offset, "get_bytes")) {
        return -1;
    }
    // Copy mode writes to the address held in *buf, which must be one.
    if (buf == nullptr || (copy && *buf == nullptr)) {
        errno = EINVAL;
        ZORVAN_LIB_LOG(Error, kTag, "get_bytes", "the input buffer is invalid. \n");
        return -1;
    }
    char* start = static_cast<char*>(shm_info.shm_ptr) + offset;
    if (!copy) {
        *buf = start;
        return 0;
    }
    std::memcpy(*buf, start, len);
    return 0;
}

int AndroidAshmem::checked_set_bytes(const char* src, size_t len, size_t offset) {
    if (!shm_writable) {
        errno = EACCES;
        ZORVAN_LIB_LOG(Error, kTag, "set_bytes", "the region is mapped read-only. error info %s\n",
                       strerror(errno));
        return -1;
    }
    if (src == nullptr) {
        errno = EINVAL;
        ZORVAN_LIB_LOG(Error, kTag, "set_bytes", "the input buffer is invalid. \n");
        return -1;
    }
    if (!range_accepted(len, offset, "set_bytes")) {
        return -1;
    }
    std::memcpy(static_cast<char*>(shm_info.shm_ptr) + offset, src, len);
    return 0;
}

int AndroidAshmem::set_prot(int prot) {
    if ((prot & ~platform::kProtAll) != 0) {
        errno = EINVAL;
        ZORVAN_LIB_LOG(Error, kTag, __func__,
                       "set_prot: 0x%x is not a combination of PROT_READ, PROT_WRITE and "
                       "PROT_EXEC. error info %s\n",
                       static_cast<unsigned>(prot), strerror(errno));
        return -1;
    }
    return platform::backend_set_prot(shm_info.shm_fd, prot);
}

}  // namespace IPC
}  // namespace Zorvan
