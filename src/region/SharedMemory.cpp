/*
 * Gives SharedMemoryInfo its empty state and lets SharedMemory read the region's name lazily, at
 * most once.
 */
#include "zorvan/ipc/SharedMemory.h"

namespace Zorvan {
namespace IPC {

SharedMemoryInfo::SharedMemoryInfo() {
    reset_to_default();
}

SharedMemoryInfo::~SharedMemoryInfo() = default;

void SharedMemoryInfo::reset_to_default() {
    shm_fd = -1;
    shm_size = 0;
    shm_ptr = nullptr;
    is_valid = false;
}

SharedMemory::SharedMemory() = default;

void SharedMemory::learn_name() const {
    // Concurrent callers wait for read_name(); shm_name_known becomes true, with release order,
    // only after it.
    std::call_once(shm_name_once, [this] {
        read_name();
        shm_name_known.store(true, std::memory_order_release);
    });
}

SharedMemory::~SharedMemory() {
    shm_info.reset_to_default();
}

}  // namespace IPC
}  // namespace Zorvan
