// The C interface over the public C++ classes: each call checks its arguments, forwards to one
// AndroidAshmem member and turns what could be thrown into ENOMEM.
#include "zorvan/region.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "capi/capi_support.h"
#include "os/errno_saver.h"
#include "zorvan/ipc/AndroidAshmem.h"
#include "zorvan/log.h"

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::AttachOptions;
using Zorvan::capi::no_throw;

struct zorvan_region {
    AndroidAshmem* shm;
};

namespace {

constexpr char kTag[] = "zorvan_region";

// An empty handle, made before the object so that a failure to allocate it leaves nothing
// half done (a descriptor given to attach stays the caller's). nullptr with ENOMEM.
zorvan_region* new_handle(const char* func) {
    auto* region = new (std::nothrow) zorvan_region{nullptr};
    if (region == nullptr) {
        errno = ENOMEM;
        Zorvan::zorvan_log(Zorvan::Error, kTag, Zorvan::zorvan_get_src_name(__FILE__), func, __LINE__,
                           "cannot allocate the handle. error info %s\n", strerror(errno));
    }
    return region;
}

// Puts `shm` into `region`, or frees the handle (errno kept) when `shm` is null.
zorvan_region* fill_handle(zorvan_region* region, AndroidAshmem* shm) {
    if (shm == nullptr) {
        const Zorvan::platform::ErrnoSaver keep;
        delete region;
        return nullptr;
    }
    region->shm = shm;
    return region;
}

// The C sinks set so far. A node is never freed: the log may still be calling the former sink
// with its node when the next one is set (from inside the sink), and setting a sink is rare, so
// nodes are kept and reused when the same sink and context come again. The list takes no lock
// (a node is pushed with one compare-and-swap), so a child forked while another thread sets a
// sink finds it usable; two threads setting the same new pair at once may each push a node.
struct SinkNode {
    zorvan_log_sink sink;
    void* context;
    SinkNode* next;
};
std::atomic<SinkNode*> sink_nodes{nullptr};

SinkNode* sink_node_for(zorvan_log_sink sink, void* context) {
    SinkNode* head = sink_nodes.load(std::memory_order_acquire);
    for (SinkNode* node = head; node != nullptr; node = node->next) {
        if (node->sink == sink && node->context == context) {
            return node;
        }
    }
    auto* node = new (std::nothrow) SinkNode{sink, context, head};
    if (node == nullptr) {
        return nullptr;
    }
    while (!sink_nodes.compare_exchange_weak(node->next, node, std::memory_order_acq_rel)) {
    }
    return node;
}

void call_c_sink(Zorvan::ZorvanLogLevel level, const char* tag, const char* line,
                 void* context) {
    const auto* node = static_cast<const SinkNode*>(context);
    node->sink(static_cast<int>(level), tag, line, node->context);
}

}  // namespace

extern "C" {

zorvan_region* zorvan_region_create(const char* name, size_t size) {
    if (ZORVAN_CAPI_REFUSE_NULL(name, "name")) {
        return nullptr;
    }
    const char* func = __func__;  // a lambda's own __func__ is "operator()"
    return no_throw<zorvan_region*>(nullptr, [&] {
        std::unique_ptr<zorvan_region> region(new_handle(func));
        if (region == nullptr) {
            return static_cast<zorvan_region*>(nullptr);
        }
        AndroidAshmem* shm = AndroidAshmem::create_ashmem(std::string(name), size);
        return fill_handle(region.release(), shm);
    });
}

zorvan_region* zorvan_region_attach(const char* socket_path, int timeout_ms) {
    zorvan_attach_options options = ZORVAN_ATTACH_OPTIONS_INIT;
    options.timeout_ms = timeout_ms;
    return zorvan_region_attach_with(socket_path, &options);
}

zorvan_region* zorvan_region_attach_with(const char* socket_path,
                                         const zorvan_attach_options* options) {
    if (ZORVAN_CAPI_REFUSE_NULL(socket_path, "socket_path")) {
        return nullptr;
    }
    const AttachOptions cpp_options = Zorvan::capi::to_attach_options(options);
    const char* func = __func__;  // a lambda's own __func__ is "operator()"
    return no_throw<zorvan_region*>(nullptr, [&] {
        std::unique_ptr<zorvan_region> region(new_handle(func));
        if (region == nullptr) {
            return static_cast<zorvan_region*>(nullptr);
        }
        AndroidAshmem* shm = AndroidAshmem::attach_ashmem(std::string(socket_path), cpp_options);
        return fill_handle(region.release(), shm);
    });
}

zorvan_region* zorvan_region_attach_fd(int fd) {
    const char* func = __func__;  // a lambda's own __func__ is "operator()"
    return no_throw<zorvan_region*>(nullptr, [&] {
        std::unique_ptr<zorvan_region> region(new_handle(func));
        if (region == nullptr) {
            return static_cast<zorvan_region*>(nullptr);
        }
        AndroidAshmem* shm = AndroidAshmem::attach_ashmem(fd);
        return fill_handle(region.release(), shm);
    });
}

int zorvan_region_serve(zorvan_region* r, const char* socket_path) {
    return zorvan_region_serve_with(r, socket_path, nullptr);
}

int zorvan_region_serve_with(zorvan_region* r, const char* socket_path,
                             const zorvan_serve_options* options) {
    if (ZORVAN_CAPI_REFUSE_NULL(r, "region") ||
        ZORVAN_CAPI_REFUSE_NULL(socket_path, "socket_path") ||
        ZORVAN_CAPI_REFUSE_ALLOW_LISTS(options)) {
        return -1;
    }
    return no_throw(-1, [&] {
        return r->shm->start_server(std::string(socket_path),
                                    Zorvan::capi::to_serve_options(options));
    });
}

int zorvan_region_serve_fd(zorvan_region* r, int listen_fd, const zorvan_serve_options* options) {
    if (ZORVAN_CAPI_REFUSE_NULL(r, "region") || ZORVAN_CAPI_REFUSE_ALLOW_LISTS(options)) {
        return -1;
    }
    return no_throw(-1, [&] {
        return r->shm->start_server_on(listen_fd, Zorvan::capi::to_serve_options(options));
    });
}

void zorvan_region_stop(zorvan_region* r) {
    const Zorvan::platform::ErrnoSaver keep;
    if (r != nullptr) {
        r->shm->stop_server();
    }
}

void* zorvan_region_data(const zorvan_region* r) {
    if (ZORVAN_CAPI_REFUSE_NULL(r, "region")) {
        return nullptr;
    }
    return r->shm->get_shm_ptr();
}

size_t zorvan_region_size(const zorvan_region* r) {
    if (ZORVAN_CAPI_REFUSE_NULL(r, "region")) {
        return 0;
    }
    return r->shm->get_shm_size();
}

const char* zorvan_region_name(const zorvan_region* r) {
    if (ZORVAN_CAPI_REFUSE_NULL(r, "region")) {
        return nullptr;
    }
    return r->shm->get_shm_info().shm_name.c_str();
}

int zorvan_region_fd(const zorvan_region* r) {
    if (ZORVAN_CAPI_REFUSE_NULL(r, "region")) {
        return -1;
    }
    return r->shm->get_shm_info().shm_fd;
}

int zorvan_region_writable(const zorvan_region* r) {
    return r != nullptr && r->shm->is_writable() ? 1 : 0;
}

int zorvan_region_set_read_only(zorvan_region* r) {
    if (ZORVAN_CAPI_REFUSE_NULL(r, "region")) {
        return -1;
    }
    // Only the right to write goes: the region keeps PROT_EXEC if it still has it. A region
    // that has already given up PROT_EXEC refuses the first request (EINVAL, logged, nothing
    // changed) and takes the second.
    if (r->shm->set_prot(PROT_READ | PROT_EXEC) == 0) {
        return 0;
    }
    if (errno != EINVAL) {
        return -1;
    }
    return r->shm->set_prot(PROT_READ);
}

int zorvan_region_set_prot(zorvan_region* r, int prot) {
    if (ZORVAN_CAPI_REFUSE_NULL(r, "region")) {
        return -1;
    }
    return r->shm->set_prot(prot);
}

int zorvan_region_load_word(const zorvan_region* r, size_t offset, uint32_t* value) {
    if (ZORVAN_CAPI_REFUSE_NULL(r, "region")) {
        return -1;
    }
    return r->shm->load_word(offset, value);
}

int zorvan_region_fetch_add_word(zorvan_region* r, size_t offset, uint32_t delta,
                                 uint32_t* previous) {
    if (ZORVAN_CAPI_REFUSE_NULL(r, "region")) {
        return -1;
    }
    return r->shm->fetch_add_word(offset, delta, previous);
}

int zorvan_region_wait_word(const zorvan_region* r, size_t offset, uint32_t expected,
                            int timeout_ms) {
    if (ZORVAN_CAPI_REFUSE_NULL(r, "region")) {
        return -1;
    }
    return r->shm->wait_word(offset, expected, timeout_ms);
}

int zorvan_region_wake_word(const zorvan_region* r, size_t offset, int count) {
    if (ZORVAN_CAPI_REFUSE_NULL(r, "region")) {
        return -1;
    }
    return r->shm->wake_word(offset, count);
}

void zorvan_region_close(zorvan_region* r) {
    const Zorvan::platform::ErrnoSaver keep;
    if (r != nullptr) {
        delete r->shm;
        delete r;
    }
}

int zorvan_set_log_level(int level) {
    if (level < 0 || level > UCHAR_MAX) {
        errno = EINVAL;
        return -1;
    }
    Zorvan::set_zorvan_log_level(static_cast<Zorvan::ZorvanLogLevel>(level));
    return 0;
}

int zorvan_set_log_sink(zorvan_log_sink sink, void* context) {
    if (sink == nullptr) {
        const Zorvan::platform::ErrnoSaver keep;
        Zorvan::set_zorvan_log_sink(nullptr, nullptr);
        return 0;
    }
    SinkNode* node = sink_node_for(sink, context);
    if (node == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const Zorvan::platform::ErrnoSaver keep;
    Zorvan::set_zorvan_log_sink(&call_c_sink, node);
    return 0;
}

}  // extern "C"
