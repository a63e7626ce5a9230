// The Publisher and Subscriber classes: channels as Python sees them, over the library's C
// interface.
//
// A loaned slot and a peeked message are handed out as memoryviews of a buffer object of this
// file's own (one per message), and given back to the library only once nothing can reach
// their memory any more: the memoryview the with block gave is released at its end, and the
// buffer object itself must then be referenced by its owner alone. Every way Python has to
// keep the memory (a memoryview made from the view, numpy.frombuffer(), which holds one, and
// numpy.ndarray(buffer=view), which holds the buffer object itself) holds a reference to the
// buffer object, so its reference count tells. While anything still holds it, a peeked
// message stays held and the next peek(), receive() or close() is refused with BufferError;
// a loan is neither published nor given back, and the next loan(), send() or close() is
// refused the same way. Once nothing holds it, the next call gives it back first.
//
// Blocking calls wait with the GIL released, in slices, and look for signals (Ctrl-C) with
// the GIL held between them. Each object's library handle is used under a lock of its own, so
// that calls from several threads take turns (a slice at a time) and close() from another
// thread ends a wait within a slice.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "channel.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "errors.h"
#include "log_bridge.h"
#include "zorvan/channel.h"

namespace zorvan_python {

namespace py = pybind11;

namespace {

// How long a blocking call waits at a time without the GIL before it looks for signals.
constexpr int kSliceMs = 100;

// The caller's timeout (None: no limit), handed out in slices.
class Wait {
  public:
    explicit Wait(const std::optional<double>& timeout)
        : limit_ms_(timeout_to_ms(timeout)), start_(std::chrono::steady_clock::now()) {}

    // The next slice, in milliseconds: at most kSliceMs and at most what is left (0 once
    // nothing is).
    int slice() const {
        if (limit_ms_ < 0) {
            return kSliceMs;
        }
        const long long left = limit_ms_ - elapsed_ms();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, kSliceMs));
    }

    // Whether the whole timeout has passed.
    bool over() const { return limit_ms_ >= 0 && elapsed_ms() >= limit_ms_; }

  private:
    long long elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start_)
            .count();
    }

    int limit_ms_;
    std::chrono::steady_clock::time_point start_;
};

// Raises KeyboardInterrupt (or what a signal handler raised) when a signal has come.
void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

// What a Publisher or Subscriber object shares with the buffers it hands out: the library's
// handle, closed when the last of them lets go, and the lock each use of it is made under.
// GiveBack hands a loaned slot or a peeked message back to the library.
template <typename Handle, void (*Close)(Handle*), void (*GiveBack)(Handle*)>
struct Core {
    explicit Core(Handle* h) : handle(h) {}
    ~Core() { Close(handle); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    static void close_handle(Handle* h) { Close(h); }
    static void give_back(Handle* h) { GiveBack(h); }

    std::mutex mutex;
    Handle* handle;    // guarded by mutex; null once closed
    bool out = false;  // guarded by mutex: a loan or a peeked message is out, or on its way
};

using PublisherCore = Core<zorvan_publisher, &zorvan_publisher_close, &zorvan_publisher_abort>;
using SubscriberCore =
    Core<zorvan_subscriber, &zorvan_subscriber_close, &zorvan_subscriber_release>;

// Runs `call` with the GIL released and the core's lock held. The lock is only ever waited
// for without the GIL, so a thread may hold it while it takes the GIL back.
template <typename CoreType, typename Call>
auto locked(CoreType& core, Call call) {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(core.mutex);
    return call();
}

// How a turn at the handle went: `call` ran, or the handle was closed, or a loan or peeked
// message was out (from another thread) and it did not run.
enum class Turn { kDone, kClosed, kBusy };

// One turn of a call that takes a slot or message out: `call` runs under the core's lock with
// the GIL released, unless the handle is closed or something is out already.
template <typename CoreType, typename Call>
Turn take_turn(CoreType& core, Call call) {
    return locked(core, [&] {
        if (core.handle == nullptr) {
            return Turn::kClosed;
        }
        if (core.out) {
            return Turn::kBusy;
        }
        call();
        return Turn::kDone;
    });
}

// Closes the core's handle under its lock, unless a loan or peeked message is out (from
// another thread): true then, and the handle stays open.
template <typename CoreType>
bool close_unless_out(CoreType& core) {
    return locked(core, [&] {
        if (core.out) {
            return true;
        }
        auto* handle = core.handle;
        core.handle = nullptr;
        CoreType::close_handle(handle);
        return false;
    });
}

// The memory of one loaned slot or peeked message, as a buffer object: memoryviews and arrays
// are made from it. It keeps the channel's handle (and so the mapping) alive while it lives,
// and refuses new views once the memory has been given back.
class MessageBuffer {
  public:
    MessageBuffer(std::shared_ptr<void> keep, void* data, size_t size, bool writable)
        : keep_(std::move(keep)), data_(data), size_(size), writable_(writable) {}
    ~MessageBuffer() {
        py::gil_scoped_release release;
        keep_.reset();
    }
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;

    void give_back() { valid_ = false; }

    // The buffer protocol, called with the GIL held.
    int get_buffer(PyObject* self, Py_buffer* view, int flags) {
        if (!valid_) {
            PyErr_SetString(PyExc_ValueError,
                            writable_ ? "the loan has ended: its slot is no longer this buffer's"
                                      : "the message has been released: its memory is no "
                                        "longer this buffer's");
            view->obj = nullptr;
            return -1;
        }
        return PyBuffer_FillInfo(view, self, data_, static_cast<Py_ssize_t>(size_),
                                 writable_ ? 0 : 1, flags);
    }

  private:
    std::shared_ptr<void> keep_;
    void* data_;
    size_t size_;
    bool writable_;
    bool valid_ = true;
};

int message_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    MessageBuffer* buffer = nullptr;
    try {
        buffer = py::handle(self).cast<MessageBuffer*>();
    } catch (const py::cast_error&) {
    }
    if (buffer == nullptr) {
        PyErr_SetString(PyExc_BufferError, "not a zorvan_ipc message buffer");
        view->obj = nullptr;
        return -1;
    }
    return buffer->get_buffer(self, view, flags);
}

py::object new_buffer(std::shared_ptr<void> keep, const void* data, size_t size, bool writable) {
    return py::cast(std::make_unique<MessageBuffer>(std::move(keep), const_cast<void*>(data), size,
                                                    writable));
}

// Whether anything but its owner's one reference still holds `buffer`.
bool still_used(const py::object& buffer) { return buffer.ref_count() > 1; }

// Ends `buffer`, the buffer of a loan or peeked message (None: none): its memory is no longer
// its views', and the owner lets go of it.
void end_buffer(py::object& buffer) {
    if (!buffer.is_none()) {
        buffer.cast<MessageBuffer&>().give_back();
        buffer = py::none();
    }
}

// Gives a loan or peeked message back unused: its buffer ends and, while the channel is open,
// the library takes the slot or message back.
template <typename CoreType>
void give_back(py::object& buffer, const std::shared_ptr<CoreType>& core) {
    end_buffer(buffer);
    if (core != nullptr) {
        locked(*core, [&] {
            CoreType::give_back(core->handle);
            core->out = false;
        });
    }
}

// A loan or peeked message whose with block has ended (`buffer`, None: none), before the next
// call that would take another (`doing`): refused while something still holds its memory
// (`in_use` says what), else given back.
template <typename CoreType>
void settle(py::object& buffer, const std::shared_ptr<CoreType>& core, const char* doing,
            const char* in_use) {
    if (buffer.is_none()) {
        return;
    }
    if (still_used(buffer)) {
        throw py::buffer_error(std::string("cannot ") + doing + in_use);
    }
    give_back(buffer, core);
}

// A memoryview of `buffer`.
py::object view_of(const py::object& buffer) {
    PyObject* view = PyMemoryView_FromObject(buffer.ptr());
    if (view == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(view);
}

// Releases the memoryview a with block gave out. One that is itself exported cannot be
// released; the buffer's reference count then keeps the memory held.
void release_view(py::object& view) {
    if (view.is_none()) {
        return;
    }
    try {
        view.attr("release")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_BufferError)) {
            throw;
        }
    }
    view = py::none();
}

const char* overflow_name(int overflow) {
    switch (overflow) {
        case ZORVAN_OVERFLOW_FAIL:
            return "fail";
        case ZORVAN_OVERFLOW_OVERWRITE:
            return "overwrite";
        default:
            return "block";
    }
}

int overflow_from_name(const std::string& name) {
    for (int overflow :
         {ZORVAN_OVERFLOW_BLOCK, ZORVAN_OVERFLOW_FAIL, ZORVAN_OVERFLOW_OVERWRITE}) {
        if (name == overflow_name(overflow)) {
            return overflow;
        }
    }
    throw py::value_error("overflow must be 'block', 'fail' or 'overwrite', not " + quoted(name));
}

std::string seconds_text(const std::optional<double>& timeout) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", timeout.value_or(0.0));
    return text;
}

// Why a loan or send failed with `err`.
std::string publish_reason(int err, size_t size, size_t message_size,
                           const std::optional<double>& timeout) {
    switch (err) {
        case EMSGSIZE:
            return std::to_string(size) + " bytes do not fit a message of this channel (" +
                   std::to_string(message_size) + " bytes at most)";
        case EAGAIN:
            return "the ring is full (overflow 'fail'): a subscriber has not read the oldest "
                   "message yet";
        case ETIMEDOUT:
            return "the ring is still full after " + seconds_text(timeout) +
                   " s (overflow 'block'): a subscriber has not read the oldest message yet";
        default:
            return shared_reasons(err);
    }
}

// Why attaching to the channel served at `path` failed with `err`.
std::string subscribe_reason(const std::string& path, int err,
                             const std::optional<double>& timeout,
                             const std::optional<uid_t>& server_uid) {
    switch (err) {
        case EUSERS:
            return "the channel has all the subscribers it takes";
        case EPROTO:
            return "what is served there is not a channel this library can read";
        case EIO:
            return "the server closed the connection without answering";
        default:
            return attach_reason(path, err, timeout, server_uid);
    }
}

class Publisher;
class Subscriber;

// What loan() returns: its with block gives the slot as a writable memoryview, publishes it on
// a normal exit and gives it back unpublished on an exception.
class Loan {
  public:
    Loan(py::object owner, py::object buffer, size_t size)
        : owner_(std::move(owner)), buffer_(std::move(buffer)), size_(size) {}
    py::object enter();
    bool exit(const py::object& type);

  private:
    py::object owner_;
    py::object buffer_;
    py::object view_ = py::none();
    size_t size_;
};

// What peek() returns: its with block gives the message as a read-only memoryview (None when
// none came in time) and releases it at the end.
class Peek {
  public:
    Peek(py::object owner, py::object buffer)
        : owner_(std::move(owner)), buffer_(std::move(buffer)) {}
    py::object enter();
    bool exit();

  private:
    py::object owner_;
    py::object buffer_;  // None: nothing came in time
    py::object view_ = py::none();
};

class Publisher {
  public:
    Publisher(zorvan_publisher* handle, std::string name, size_t message_size, size_t capacity,
              int overflow)
        : core_(std::make_shared<PublisherCore>(handle)),
          name_(std::move(name)),
          message_size_(message_size),
          capacity_(capacity),
          overflow_(overflow) {}
    ~Publisher() {
        py::gil_scoped_release release;
        core_.reset();
    }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    static std::unique_ptr<Publisher> create(const std::string& name, size_t message_size,
                                             size_t capacity, const std::string& overflow_text) {
        refuse_nul(name, "the channel's name");
        const int overflow = overflow_from_name(overflow_text);
        CallLog log;
        zorvan_publisher* handle =
            zorvan_publisher_create(name.c_str(), message_size, capacity, overflow);
        const int err = errno;
        if (handle == nullptr) {
            std::string why = shared_reasons(err);
            if (err == EINVAL) {
                why = "capacity must be a power of two from 1 to 1048576, and message_size "
                      "from 1 to 1073741824 bytes";
            }
            raise_failure(log, err,
                          "cannot create channel " + quoted(name) + " of " +
                              std::to_string(capacity) + " messages of " +
                              std::to_string(message_size) + " bytes",
                          why);
        }
        std::unique_ptr<Publisher> publisher;
        try {
            publisher.reset(new Publisher(handle, name, message_size, capacity, overflow));
        } catch (...) {
            zorvan_publisher_close(handle);
            throw;
        }
        log.succeeded();
        return publisher;
    }

    void serve(const std::string& path, const std::vector<uid_t>& allow_uids,
               const std::vector<gid_t>& allow_gids, const std::optional<mode_t>& mode) {
        refuse_nul(path, "the socket path");
        refuse_zero_mode(mode);
        std::shared_ptr<PublisherCore> core = live();
        const zorvan_serve_options options = serve_options(allow_uids, allow_gids, mode);
        CallLog log(CallLog::kServe);
        int rc = -1;
        int err = 0;
        const bool closed = locked(*core, [&] {
            if (core->handle == nullptr) {
                return true;
            }
            rc = zorvan_publisher_serve_with(core->handle, path.c_str(), &options);
            err = errno;
            return false;
        });
        refuse_closed(closed);
        if (rc < 0) {
            raise_serve_failure(log, err, path, mode,
                                "this channel is served already at another path or with other "
                                "options; stop() it first");
        }
        log.succeeded();
    }

    void stop() {
        std::shared_ptr<PublisherCore> core = live();
        locked(*core, [&] {
            if (core->handle != nullptr) {
                zorvan_publisher_stop(core->handle);
            }
        });
        drain();
    }

    py::object loan(const py::object& self, size_t size, const std::optional<double>& timeout) {
        std::shared_ptr<PublisherCore> core = live();
        settle_loan("loan");
        CallLog log;
        Wait wait(timeout);
        void* slot = nullptr;
        for (;;) {
            int err = 0;
            refuse_turn(take_turn(*core, [&] {
                slot = zorvan_publisher_loan(core->handle, size, wait.slice());
                err = errno;
                core->out = slot != nullptr;
            }));
            if (slot != nullptr) {
                break;
            }
            if (err != ETIMEDOUT || wait.over()) {
                raise_failure(log, err, "cannot loan a slot of " + std::to_string(size) + " bytes",
                              publish_reason(err, size, message_size_, timeout));
            }
            check_signals();
        }
        try {
            loaned_ = new_buffer(core, slot, size, true);
        } catch (...) {
            give_back(loaned_, core);
            throw;
        }
        log.succeeded();
        return py::cast(std::make_unique<Loan>(self, loaned_, size));
    }

    // The end of a loan's with block, once its view is released: publishes the slot's first
    // `size` bytes (or gives it back when `publish` is false), unless something still holds
    // its memory.
    void end_loan(bool publish, size_t size) {
        if (loaned_.is_none()) {
            return;
        }
        if (still_used(loaned_)) {
            if (publish) {
                throw py::buffer_error(
                    "the loaned buffer is still in use by an array or view made from it: the "
                    "message is not published, and the slot stays loaned until they are gone "
                    "(drop them before the with block ends)");
            }
            return;  // an exception is on its way out already
        }
        std::shared_ptr<PublisherCore> core = core_;
        if (!publish || core == nullptr) {
            give_back(loaned_, core);
            return;
        }
        end_buffer(loaned_);
        CallLog log;
        int rc = 0;
        int err = 0;
        locked(*core, [&] {
            rc = zorvan_publisher_commit(core->handle, size);
            err = errno;
            core->out = false;
        });
        if (rc < 0) {
            raise_failure(log, err, "cannot publish the loaned slot",
                          publish_reason(err, size, message_size_, std::nullopt));
        }
        log.succeeded();
    }

    void send(const py::object& data, const std::optional<double>& timeout) {
        std::shared_ptr<PublisherCore> core = live();
        settle_loan("send");
        Py_buffer bytes;
        if (PyObject_GetBuffer(data.ptr(), &bytes, PyBUF_SIMPLE) != 0) {
            throw py::error_already_set();
        }
        struct Release {
            Py_buffer* bytes;
            ~Release() { PyBuffer_Release(bytes); }
        } release_bytes{&bytes};
        const auto size = static_cast<size_t>(bytes.len);
        CallLog log;
        Wait wait(timeout);
        for (;;) {
            int rc = -1;
            int err = 0;
            refuse_turn(take_turn(*core, [&] {
                rc = zorvan_publisher_send(core->handle, bytes.buf, size, wait.slice());
                err = errno;
            }));
            if (rc == 0) {
                break;
            }
            if (err != ETIMEDOUT || wait.over()) {
                raise_failure(log, err, "cannot send " + std::to_string(size) + " bytes",
                              publish_reason(err, size, message_size_, timeout));
            }
            check_signals();
        }
        log.succeeded();
    }

    size_t subscribers() {
        std::shared_ptr<PublisherCore> core = live();
        size_t count = 0;
        refuse_closed(locked(*core, [&] {
            if (core->handle == nullptr) {
                return true;
            }
            count = zorvan_publisher_subscribers(core->handle);
            return false;
        }));
        drain();
        return count;
    }

    void close() {
        if (core_ == nullptr) {
            return;
        }
        settle_loan("close the publisher");
        std::shared_ptr<PublisherCore> core = core_;
        if (close_unless_out(*core)) {
            throw py::buffer_error("cannot close the publisher while another thread loans a slot");
        }
        core_.reset();
        drain();
    }

    bool closed() const { return core_ == nullptr; }

    std::string repr() const {
        return "<zorvan_ipc.Publisher " + quoted(name_) + " message_size=" +
               std::to_string(message_size_) + " capacity=" + std::to_string(capacity_) +
               " overflow=" + quoted(overflow_name(overflow_)) + (closed() ? " closed>" : ">");
    }

  private:
    std::shared_ptr<PublisherCore> live() const {
        if (core_ == nullptr) {
            throw py::value_error("the publisher is closed");
        }
        return core_;
    }

    static void refuse_closed(bool closed) {
        if (closed) {
            throw py::value_error("the publisher was closed");
        }
    }

    static void refuse_turn(Turn turn) {
        refuse_closed(turn == Turn::kClosed);
        if (turn == Turn::kBusy) {
            throw py::buffer_error("another thread has a slot of this publisher on loan");
        }
    }

    // A loan whose with block ended while something held its memory: refused while something
    // still does, else given back unpublished.
    void settle_loan(const char* doing) {
        settle(loaned_, core_, doing,
               ": the buffer loaned before is still in use by its with block or an array or view "
               "made from it (its message was not published); drop them first");
    }

    std::shared_ptr<PublisherCore> core_;  // null once closed
    std::string name_;
    size_t message_size_;
    size_t capacity_;
    int overflow_;
    py::object loaned_ = py::none();  // the buffer of the slot on loan, or None
};

class Subscriber {
  public:
    explicit Subscriber(zorvan_subscriber* handle)
        : core_(std::make_shared<SubscriberCore>(handle)), fd_(zorvan_subscriber_fd(handle)) {}
    ~Subscriber() {
        py::gil_scoped_release release;
        core_.reset();
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    static std::unique_ptr<Subscriber> attach(const std::string& path,
                                              const std::optional<double>& timeout,
                                              const std::optional<uid_t>& server_uid) {
        refuse_nul(path, "the socket path");
        const zorvan_attach_options options = attach_options(timeout, server_uid);
        CallLog log;
        const auto [handle, err] =
            without_gil([&] { return zorvan_subscriber_attach_with(path.c_str(), &options); });
        if (handle == nullptr) {
            raise_failure(log, err,
                          path.empty() ? "cannot subscribe at the abstract address"
                                       : "cannot subscribe",
                          subscribe_reason(path, err, timeout, server_uid), socket_filename(path));
        }
        std::unique_ptr<Subscriber> subscriber;
        try {
            subscriber.reset(new Subscriber(handle));
        } catch (...) {
            zorvan_subscriber_close(handle);
            throw;
        }
        log.succeeded();
        return subscriber;
    }

    // The next message as bytes; None when none came in time. At the end of the stream:
    // BrokenPipeError, or StopIteration when `iterating`.
    py::object receive(const std::optional<double>& timeout, bool iterating) {
        std::shared_ptr<SubscriberCore> core = live();
        settle_held("receive");
        CallLog log;
        Wait wait(timeout);
        for (;;) {
            std::unique_lock<std::mutex> lock;
            const void* data = nullptr;
            size_t size = 0;
            int err = 0;
            Turn turn = Turn::kDone;
            {
                py::gil_scoped_release release;
                lock = std::unique_lock<std::mutex>(core->mutex);
                if (core->handle == nullptr) {
                    turn = Turn::kClosed;
                } else if (core->out) {
                    turn = Turn::kBusy;
                } else {
                    data = zorvan_subscriber_peek(core->handle, &size, wait.slice());
                    err = errno;
                }
                if (data == nullptr) {
                    lock.unlock();
                }
            }
            refuse_turn(turn);
            if (data != nullptr) {
                // Still under the lock: copied, then released. A copy that fails leaves the
                // message held, and the next peek or receive gets it again.
                py::bytes message(static_cast<const char*>(data), size);
                zorvan_subscriber_release(core->handle);
                lock.unlock();
                log.succeeded();
                return std::move(message);
            }
            if (err == EPIPE && iterating) {
                log.succeeded();
                throw py::stop_iteration();
            }
            if (err != ETIMEDOUT) {
                raise_failure(log, err, "cannot receive", read_reason(err));
            }
            if (wait.over()) {
                log.succeeded();
                return py::none();
            }
            check_signals();
        }
    }

    py::object peek(const py::object& self, const std::optional<double>& timeout) {
        std::shared_ptr<SubscriberCore> core = live();
        settle_held("peek");
        CallLog log;
        Wait wait(timeout);
        const void* data = nullptr;
        size_t size = 0;
        for (;;) {
            int err = 0;
            refuse_turn(take_turn(*core, [&] {
                data = zorvan_subscriber_peek(core->handle, &size, wait.slice());
                err = errno;
                core->out = data != nullptr;
            }));
            if (data != nullptr) {
                break;
            }
            if (err != ETIMEDOUT) {
                raise_failure(log, err, "cannot peek", read_reason(err));
            }
            if (wait.over()) {
                log.succeeded();
                return py::cast(std::make_unique<Peek>(self, py::none()));
            }
            check_signals();
        }
        try {
            held_ = new_buffer(core, data, size, false);
        } catch (...) {
            give_back(held_, core);
            throw;
        }
        log.succeeded();
        return py::cast(std::make_unique<Peek>(self, held_));
    }

    // The end of a peek's with block, once its view is released: the message is released
    // unless something still holds its memory.
    void end_peek() {
        if (!held_.is_none() && !still_used(held_)) {
            give_back(held_, core_);
        }
    }

    uint64_t lost() {
        std::shared_ptr<SubscriberCore> core = live();
        uint64_t count = 0;
        refuse_turn(locked(*core, [&] {
            if (core->handle == nullptr) {
                return Turn::kClosed;
            }
            count = zorvan_subscriber_lost(core->handle);
            return Turn::kDone;
        }));
        return count;
    }

    int fileno() const {
        (void)live();
        return fd_;
    }

    void close() {
        if (core_ == nullptr) {
            return;
        }
        settle_held("close the subscriber");
        std::shared_ptr<SubscriberCore> core = core_;
        if (close_unless_out(*core)) {
            throw py::buffer_error(
                "cannot close the subscriber while another thread peeks at a message");
        }
        core_.reset();
        drain();
    }

    bool closed() const { return core_ == nullptr; }

    std::string repr() const {
        return closed() ? "<zorvan_ipc.Subscriber closed>"
                        : "<zorvan_ipc.Subscriber fd=" + std::to_string(fd_) + ">";
    }

  private:
    std::shared_ptr<SubscriberCore> live() const {
        if (core_ == nullptr) {
            throw py::value_error("the subscriber is closed");
        }
        return core_;
    }

    static void refuse_turn(Turn turn) {
        if (turn == Turn::kClosed) {
            throw py::value_error("the subscriber was closed");
        }
        if (turn == Turn::kBusy) {
            throw py::buffer_error("another thread holds a message peeked from this subscriber");
        }
    }

    static std::string read_reason(int err) {
        switch (err) {
            case EPIPE:
                return "the publisher is gone and every message it sent has been read";
            case EPROTO:
                return "the publisher wrote what no message can be";
            default:
                return shared_reasons(err);
        }
    }

    // A peeked message whose with block has ended: refused while something still holds its
    // memory, else released.
    void settle_held(const char* doing) {
        settle(held_, core_, doing,
               ": the message peeked before is still in use by its with block or an array or "
               "view made from it; drop them first");
    }

    std::shared_ptr<SubscriberCore> core_;  // null once closed
    int fd_;
    py::object held_ = py::none();  // the buffer of the message peeked and not released, or None
};

py::object Loan::enter() {
    if (view_.is_none()) {
        view_ = view_of(buffer_);
    }
    return view_;
}

bool Loan::exit(const py::object& type) {
    release_view(view_);
    buffer_ = py::none();
    owner_.cast<Publisher&>().end_loan(type.is_none(), size_);
    return false;
}

py::object Peek::enter() {
    if (view_.is_none() && !buffer_.is_none()) {
        view_ = view_of(buffer_);
    }
    return view_;
}

bool Peek::exit() {
    release_view(view_);
    buffer_ = py::none();
    owner_.cast<Subscriber&>().end_peek();
    return false;
}

}  // namespace

void define_channel_classes(py::module_& m) {
    py::class_<MessageBuffer> buffer(m, "_MessageBuffer", py::buffer_protocol(),
                                     "The memory of a loaned slot or a peeked message.");
    // pybind11 answers the buffer protocol with a description of its own; the buffer must
    // refuse once its memory has been given back, so the slots are this file's.
    auto* type = reinterpret_cast<PyTypeObject*>(buffer.ptr());
    type->tp_as_buffer->bf_getbuffer = &message_getbuffer;
    type->tp_as_buffer->bf_releasebuffer = nullptr;
    PyType_Modified(type);

    py::class_<Loan>(m, "_Loan", "The with block of Publisher.loan().")
        .def("__enter__", &Loan::enter)
        .def("__exit__", [](Loan& self, const py::object& type, const py::object&,
                            const py::object&) { return self.exit(type); });
    py::class_<Peek>(m, "_Peek", "The with block of Subscriber.peek().")
        .def("__enter__", &Peek::enter)
        .def("__exit__", [](Peek& self, const py::object&, const py::object&,
                            const py::object&) { return self.exit(); });

    py::class_<Publisher>(m, "Publisher",
                          "The publishing end of a channel: messages go to every subscriber "
                          "attached, in order, through shared memory.")
        .def_static("create", &Publisher::create, py::arg("name"), py::arg("message_size") = 4096,
                    py::arg("capacity") = 64, py::arg("overflow") = "block",
                    "Makes a channel of `capacity` slots (a power of two) of at most "
                    "`message_size` bytes. overflow: what a full ring does to loan() and send(): "
                    "'block' (wait), 'fail' (BlockingIOError) or 'overwrite' (lapped "
                    "subscribers lose the oldest messages).")
        .def("serve", &Publisher::serve, py::arg("path"),
             py::arg("allow_uids") = std::vector<uid_t>{},
             py::arg("allow_gids") = std::vector<gid_t>{}, py::arg("mode") = py::none(),
             "Lets subscribers attach at `path`, as Region.serve() serves a region.")
        .def("stop", &Publisher::stop,
             "Stops serving and removes the socket file; attached subscribers go on receiving.")
        .def(
            "loan",
            [](const py::object& self, size_t size, const std::optional<double>& timeout) {
                return self.cast<Publisher&>().loan(self, size, timeout);
            },
            py::arg("size"), py::arg("timeout") = py::none(),
            "A slot of `size` bytes to fill in place: `with pub.loan(n) as buf:` gives a "
            "writable memoryview, published when the block ends normally and given back "
            "unpublished on an exception. Waits as send() does.")
        .def("send", &Publisher::send, py::arg("data"), py::arg("timeout") = py::none(),
             "Publishes a copy of the bytes-like `data`. Under overflow 'block', waits up to "
             "`timeout` seconds (None: no limit) for room, then raises TimeoutError; under "
             "'fail' a full ring raises BlockingIOError.")
        .def_property_readonly("subscribers", &Publisher::subscribers,
                               "The subscribers attached now.")
        .def("close", &Publisher::close,
             "Closes the channel: subscribers read what was sent, then BrokenPipeError.")
        .def_property_readonly("closed", &Publisher::closed)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](Publisher& self, const py::object&, const py::object&, const py::object&) {
                 self.close();
                 return false;
             })
        .def("__repr__", &Publisher::repr);

    py::class_<Subscriber>(m, "Subscriber",
                           "The receiving end of a channel: every message sent after it "
                           "attached, in order.")
        .def_static("attach", &Subscriber::attach, py::arg("path"), py::arg("timeout") = 10.0,
                    py::arg("server_uid") = py::none(),
                    "Attaches to the channel served at `path` (timeout in seconds, None: no "
                    "limit; server_uid: refuse a server run by another uid).")
        .def(
            "receive",
            [](Subscriber& self, const std::optional<double>& timeout) {
                return self.receive(timeout, false);
            },
            py::arg("timeout") = py::none(),
            "The next message as bytes, or None when none came within `timeout` seconds "
            "(None: no limit, 0: never waits). BrokenPipeError once the publisher is gone and "
            "everything it sent has been read.")
        .def(
            "peek",
            [](const py::object& self, const std::optional<double>& timeout) {
                return self.cast<Subscriber&>().peek(self, timeout);
            },
            py::arg("timeout") = py::none(),
            "The next message in place: `with sub.peek() as view:` gives a read-only "
            "memoryview (None when none came in time), released when the block ends.")
        .def_property_readonly("lost", &Subscriber::lost,
                               "Messages overwritten before this subscriber read them.")
        .def("fileno", &Subscriber::fileno,
             "A descriptor readable while a message waits or the publisher is gone, for "
             "selectors and loop.add_reader().")
        .def("close", &Subscriber::close, "Detaches from the channel.")
        .def_property_readonly("closed", &Subscriber::closed)
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](Subscriber& self) { return self.receive(std::nullopt, true); })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](Subscriber& self, const py::object&, const py::object&, const py::object&) {
                 self.close();
                 return false;
             })
        .def("__repr__", &Subscriber::repr);
}

}  // namespace zorvan_python
