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

#include "os/errno_saver.h"
#include "zorvan/ipc/AndroidAshmem.h"
#include "zorvan/log.h"

using Zorvan::IPC::AndroidAshmem;
using Zorvan::IPC::AttachOptions;
using Zorvan::IPC::ServeOptions;

struct zorvan_region {
    AndroidAshmem* shm;
};

namespace {

constexpr char kTag[] = "zorvan_region";

// Refuses a missing argument: EINVAL with one Error line naming it.
bool refuse_null(const void* pointer, const char* what, const char* func) {
    if (pointer != nullptr) {
        return false;
    }
    errno = EINVAL;
    Zorvan::zorvan_log(Zorvan::Error, kTag, Zorvan::zorvan_get_src_name(__FILE__), func, __LINE__,
                       "%s is NULL. error info %s\n", what, strerror(errno));
    return true;
}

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

// The C options as the C++ ones (NULL: the defaults). False, with EINVAL and one line, for an
// allow list with entries but no array. Copying can throw std::bad_alloc.
bool to_serve_options(const zorvan_serve_options* options, ServeOptions& out, const char* func) {
    if (options == nullptr) {
        return true;
    }
    if ((options->allow_uid_count != 0 && options->allow_uids == nullptr) ||
        (options->allow_gid_count != 0 && options->allow_gids == nullptr)) {
        refuse_null(nullptr, "an allow list with entries", func);
        return false;
    }
    out.allow_uids.assign(options->allow_uids, options->allow_uids + options->allow_uid_count);
    out.allow_gids.assign(options->allow_gids, options->allow_gids + options->allow_gid_count);
    out.socket_mode = options->socket_mode;
    return true;
}

// Runs `call`, turning memory exhaustion into `failed` with errno ENOMEM (anything else thrown,
// which the classes do not, into EIO).
template <typename Result, typename Call>
Result no_throw(Result failed, Call call) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    } catch (...) {
        errno = EIO;
    }
    return failed;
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
    if (refuse_null(name, "name", __func__)) {
        return nullptr;
    }
    return no_throw<zorvan_region*>(nullptr, [&] {
        std::unique_ptr<zorvan_region> region(new_handle(__func__));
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
    if (refuse_null(socket_path, "socket_path", __func__)) {
        return nullptr;
    }
    AttachOptions cpp_options;
    if (options != nullptr) {
        cpp_options.timeout_ms = options->timeout_ms;
        if (options->check_server_uid != 0) {
            cpp_options.server_uid = options->server_uid;
        }
    }
    return no_throw<zorvan_region*>(nullptr, [&] {
        std::unique_ptr<zorvan_region> region(new_handle(__func__));
        if (region == nullptr) {
            return static_cast<zorvan_region*>(nullptr);
        }
        AndroidAshmem* shm = AndroidAshmem::attach_ashmem(std::string(socket_path), cpp_options);
        return fill_handle(region.release(), shm);
    });
}

zorvan_region* zorvan_region_attach_fd(int fd) {
    return no_throw<zorvan_region*>(nullptr, [&] {
        std::unique_ptr<zorvan_region> region(new_handle(__func__));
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
    if (refuse_null(r, "region", __func__) || refuse_null(socket_path, "socket_path", __func__)) {
        return -1;
    }
    return no_throw(-1, [&] {
        ServeOptions cpp_options;
        if (!to_serve_options(options, cpp_options, __func__)) {
            return -1;
        }
        return r->shm->start_server(std::string(socket_path), cpp_options);
    });
}

int zorvan_region_serve_fd(zorvan_region* r, int listen_fd, const zorvan_serve_options* options) {
    if (refuse_null(r, "region", __func__)) {
        return -1;
    }
    return no_throw(-1, [&] {
        ServeOptions cpp_options;
        if (!to_serve_options(options, cpp_options, __func__)) {
            return -1;
        }
        return r->shm->start_server_on(listen_fd, cpp_options);
    });
}

void zorvan_region_stop(zorvan_region* r) {
    const Zorvan::platform::ErrnoSaver keep;
    if (r != nullptr) {
        r->shm->stop_server();
    }
}

void* zorvan_region_data(const zorvan_region* r) {
    if (refuse_null(r, "region", __func__)) {
        return nullptr;
    }
    return r->shm->get_shm_ptr();
}

size_t zorvan_region_size(const zorvan_region* r) {
    if (refuse_null(r, "region", __func__)) {
        return 0;
    }
    return r->shm->get_shm_size();
}

const char* zorvan_region_name(const zorvan_region* r) {
    if (refuse_null(r, "region", __func__)) {
        return nullptr;
    }
    return r->shm->get_shm_info().shm_name.c_str();
}

int zorvan_region_fd(const zorvan_region* r) {
    if (refuse_null(r, "region", __func__)) {
        return -1;
    }
    return r->shm->get_shm_info().shm_fd;
}

int zorvan_region_writable(const zorvan_region* r) {
    return r != nullptr && r->shm->is_writable() ? 1 : 0;
}

int zorvan_region_set_read_only(zorvan_region* r) {
    if (refuse_null(r, "region", __func__)) {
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
    if (refuse_null(r, "region", __func__)) {
        return -1;
    }
    return r->shm->set_prot(prot);
}

int zorvan_region_load_word(const zorvan_region* r, size_t offset, uint32_t* value) {
    if (refuse_null(r, "region", __func__)) {
        return -1;
    }
    return r->shm->load_word(offset, value);
}

int zorvan_region_fetch_add_word(zorvan_region* r, size_t offset, uint32_t delta,
                                 uint32_t* previous) {
    if (refuse_null(r, "region", __func__)) {
        return -1;
    }
    return r->shm->fetch_add_word(offset, delta, previous);
}

int zorvan_region_wait_word(const zorvan_region* r, size_t offset, uint32_t expected,
                            int timeout_ms) {
    if (refuse_null(r, "region", __func__)) {
        return -1;
    }
    return r->shm->wait_word(offset, expected, timeout_ms);
}

int zorvan_region_wake_word(const zorvan_region* r, size_t offset, int count) {
    if (refuse_null(r, "region", __func__)) {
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
