// The C interface of channels over the public C++ classes: each call checks its arguments,
// forwards to one Publisher or Subscriber member and turns what could be thrown into ENOMEM.
#include "zorvan/channel.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "capi/capi_support.h"
#include "os/errno_saver.h"
#include "zorvan/ipc/Channel.h"
#include "zorvan/log.h"

using Zorvan::IPC::ChannelOptions;
using Zorvan::IPC::Overflow;
using Zorvan::IPC::Publisher;
using Zorvan::IPC::Subscriber;
using Zorvan::capi::no_throw;

struct zorvan_publisher {
    std::unique_ptr<Publisher> object;
};

struct zorvan_subscriber {
    std::unique_ptr<Subscriber> object;
};

namespace {

constexpr char kTag[] = "zorvan_channel";

// create() casts the caller's int straight to Overflow, so each C constant has to equal its enum
// value. A mismatch stops the build instead of quietly choosing another policy at run time.
static_assert(ZORVAN_OVERFLOW_BLOCK == static_cast<int>(Overflow::Block) &&
                  ZORVAN_OVERFLOW_FAIL == static_cast<int>(Overflow::Fail) &&
                  ZORVAN_OVERFLOW_OVERWRITE == static_cast<int>(Overflow::Overwrite),
              "the C constants are the C++ policies' values");

// An empty handle, made before the object so that a failure to allocate it leaves nothing
// half done. nullptr with ENOMEM and one line.
template <typename Handle>
std::unique_ptr<Handle> new_handle(const char* func) {
    // The nothrow new gives null instead of throwing. The empty braces value-initialise the
    // handle, so `object` starts out null until fill_handle moves the object in.
    std::unique_ptr<Handle> handle(new (std::nothrow) Handle{});
    if (!handle) {
        errno = ENOMEM;
        Zorvan::zorvan_log(Zorvan::Error, kTag, Zorvan::zorvan_get_src_name(__FILE__), func,
                           __LINE__, "cannot allocate the handle. error info %s\n",
                           strerror(errno));
    }
    return handle;
}

// `handle` holding `object`, or nullptr with the handle freed (errno kept) when `object` is null.
template <typename Handle, typename Object>
Handle* fill_handle(std::unique_ptr<Handle> handle, std::unique_ptr<Object> object) {
    // A null object means create() or attach() failed and set errno. The ErrnoSaver keeps that
    // errno while the empty handle is destroyed, so the caller sees why the call failed.
    if (!object) {
        const Zorvan::platform::ErrnoSaver keep;
        handle.reset();
        return nullptr;
    }
    // Ownership leaves as a raw pointer through release(). From here on only the matching close
    // call frees it, and the handle always holds a non-null object.
    handle->object = std::move(object);
    return handle.release();
}

}  // namespace

extern "C" {

zorvan_publisher* zorvan_publisher_create(const char* name, size_t message_size,
                                          size_t capacity, int overflow) {
    if (ZORVAN_CAPI_REFUSE_NULL(name, "name")) {
        return nullptr;
    }
    // The name is copied out because a lambda's own __func__ is "operator()", which would be the
    // wrong name for the log line.
    const char* func = __func__;
    // Both early returns and the fill_handle result go through this lambda, so its return type is
    // given explicitly to make them agree.
    return no_throw<zorvan_publisher*>(nullptr, [&]() -> zorvan_publisher* {
        std::unique_ptr<zorvan_publisher> handle = new_handle<zorvan_publisher>(func);
        if (!handle) {
            return nullptr;
        }
        ChannelOptions options;
        options.message_size = message_size;
        options.capacity = capacity;
        // Any int is a value of the enum; create() refuses those that name no policy (EINVAL).
        options.overflow = static_cast<Overflow>(overflow);
        // The name is turned into a std::string inside no_throw. An allocation failure there then
        // becomes ENOMEM instead of an exception crossing into C.
        return fill_handle(std::move(handle), Publisher::create(std::string(name), options));
    });
}

int zorvan_publisher_serve(zorvan_publisher* p, const char* socket_path) {
    return zorvan_publisher_serve_with(p, socket_path, nullptr);
}

int zorvan_publisher_serve_with(zorvan_publisher* p, const char* socket_path,
                                const zorvan_serve_options* options) {
    // The checks short-circuit, so only the first failing argument is refused and reported. A
    // later check never runs on an argument already found wanting.
    if (ZORVAN_CAPI_REFUSE_NULL(p, "publisher") ||
        ZORVAN_CAPI_REFUSE_NULL(socket_path, "socket_path") ||
        ZORVAN_CAPI_REFUSE_ALLOW_LISTS(options)) {
        return -1;
    }
    return no_throw(-1, [&] {
        return p->object->serve(std::string(socket_path),
                                Zorvan::capi::to_serve_options(options));
    });
}

// stop returns nothing, so it keeps the caller's errno. A null handle is ignored without a log
// line, unlike the calls that return a status.
void zorvan_publisher_stop(zorvan_publisher* p) {
    const Zorvan::platform::ErrnoSaver keep;
    if (p != nullptr) {
        p->object->stop();
    }
}

// On failure the result is null, with errno from Publisher::loan. That is EBUSY while a loan is
// out, EMSGSIZE when `size` exceeds the message size, EAGAIN under Fail, and ETIMEDOUT under
// Block.
void* zorvan_publisher_loan(zorvan_publisher* p, size_t size, int timeout_ms) {
    if (ZORVAN_CAPI_REFUSE_NULL(p, "publisher")) {
        return nullptr;
    }
    return no_throw<void*>(nullptr, [&] { return p->object->loan(size, timeout_ms); });
}

int zorvan_publisher_commit(zorvan_publisher* p, size_t size) {
    if (ZORVAN_CAPI_REFUSE_NULL(p, "publisher")) {
        return -1;
    }
    return p->object->commit(size);
}

// With no loan out this does nothing. Otherwise the loaned slot goes back to the free list and
// nothing is published.
void zorvan_publisher_abort(zorvan_publisher* p) {
    const Zorvan::platform::ErrnoSaver keep;
    if (p != nullptr) {
        p->object->abort();
    }
}

int zorvan_publisher_send(zorvan_publisher* p, const void* data, size_t size, int timeout_ms) {
    if (ZORVAN_CAPI_REFUSE_NULL(p, "publisher")) {
        return -1;
    }
    // Only a null `data` with a non-zero size is refused. send(p, NULL, 0, t) goes through as an
    // empty message.
    if (data == nullptr && size != 0 && ZORVAN_CAPI_REFUSE_NULL(data, "data")) {
        return -1;
    }
    // An empty message needs no bytes; the copy still gets a valid address.
    static const char nothing = 0;
    // memcpy needs a valid pointer even for zero bytes. An empty send therefore copies 0 bytes
    // from `nothing` instead of from null.
    const void* from = data != nullptr ? data : &nothing;
    return no_throw(-1, [&] { return p->object->send(from, size, timeout_ms); });
}

// The count is taken by a sweep, which first frees the entries of subscribers whose connection
// hung up. A result of 0 may mean a null handle or no live subscribers.
size_t zorvan_publisher_subscribers(const zorvan_publisher* p) {
    if (ZORVAN_CAPI_REFUSE_NULL(p, "publisher")) {
        return 0;
    }
    return no_throw<size_t>(0, [&] { return p->object->subscribers(); });
}

// Deleting null does nothing. Deleting a handle destroys its Publisher, whose Impl marks the
// channel closed and hangs up every live subscriber.
void zorvan_publisher_close(zorvan_publisher* p) {
    const Zorvan::platform::ErrnoSaver keep;
    delete p;
}

zorvan_subscriber* zorvan_subscriber_attach(const char* socket_path, int timeout_ms) {
    // This starts from the default attach options and changes only the timeout, so the two attach
    // calls differ only in how they are configured.
    zorvan_attach_options options = ZORVAN_ATTACH_OPTIONS_INIT;
    options.timeout_ms = timeout_ms;
    return zorvan_subscriber_attach_with(socket_path, &options);
}

zorvan_subscriber* zorvan_subscriber_attach_with(const char* socket_path,
                                                 const zorvan_attach_options* options) {
    if (ZORVAN_CAPI_REFUSE_NULL(socket_path, "socket_path")) {
        return nullptr;
    }
    const char* func = __func__;
    return no_throw<zorvan_subscriber*>(nullptr, [&]() -> zorvan_subscriber* {
        std::unique_ptr<zorvan_subscriber> handle = new_handle<zorvan_subscriber>(func);
        if (!handle) {
            return nullptr;
        }
        return fill_handle(std::move(handle),
                           Subscriber::attach(std::string(socket_path),
                                              Zorvan::capi::to_attach_options(options)));
    });
}

const void* zorvan_subscriber_peek(zorvan_subscriber* s, size_t* size, int timeout_ms) {
    // `size` is an out-parameter handed to peek, so it is checked for null along with the handle.
    if (ZORVAN_CAPI_REFUSE_NULL(s, "subscriber") || ZORVAN_CAPI_REFUSE_NULL(size, "size")) {
        return nullptr;
    }
    return no_throw<const void*>(nullptr, [&] { return s->object->peek(size, timeout_ms); });
}

// Like stop, this keeps errno and silently ignores a null handle.
void zorvan_subscriber_release(zorvan_subscriber* s) {
    const Zorvan::platform::ErrnoSaver keep;
    if (s != nullptr) {
        s->object->release();
    }
}

ssize_t zorvan_subscriber_receive(zorvan_subscriber* s, void* buffer, size_t capacity,
                                  int timeout_ms) {
    if (ZORVAN_CAPI_REFUSE_NULL(s, "subscriber")) {
        return -1;
    }
    // As in send, a null buffer is accepted when `capacity` is 0, so only an empty message can be
    // received.
    if (buffer == nullptr && capacity != 0 && ZORVAN_CAPI_REFUSE_NULL(buffer, "buffer")) {
        return -1;
    }
    // Without a buffer only an empty message fits; the copy still gets a valid address.
    char nothing = 0;
    void* into = buffer != nullptr ? buffer : &nothing;
    return no_throw<ssize_t>(-1, [&] { return s->object->receive(into, capacity, timeout_ms); });
}

uint64_t zorvan_subscriber_lost(const zorvan_subscriber* s) {
    // A null handle reads as 0 lost messages, the same value as a subscriber that has lost none.
    if (ZORVAN_CAPI_REFUSE_NULL(s, "subscriber")) {
        return 0;
    }
    return s->object->lost();
}

int zorvan_subscriber_fd(const zorvan_subscriber* s) {
    if (ZORVAN_CAPI_REFUSE_NULL(s, "subscriber")) {
        return -1;
    }
    return s->object->fd();
}

// Deleting null does nothing. Otherwise the Subscriber goes with its handle, and errno is kept as
// in the other void calls.
void zorvan_subscriber_close(zorvan_subscriber* s) {
    const Zorvan::platform::ErrnoSaver keep;
    delete s;
}

}  // extern "C"
