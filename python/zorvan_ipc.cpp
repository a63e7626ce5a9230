// The Python module zorvan_ipc: regions over the library's C interface.
//
// The log: the module sets the library's sink for good. The sink never touches Python (it
// runs under the log's own lock, possibly on the server's thread, where taking the GIL could
// deadlock against a thread that holds the GIL and waits to log): it keeps the line as the
// calling thread's last line, for the message of an exception, and queues it. The queue is
// handed to the Python handler with the GIL held, outside the log's lock: after each call of
// the module, and from a pending call that the interpreter's main thread runs soon after.
#include <Python.h>
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan/region.h"

namespace py = pybind11;

namespace {

// ---- the log ------------------------------------------------------------------------------

struct QueuedLine {
    int level;
    std::string text;
};

// Lines beyond this many, waiting for the handler, are dropped (and counted in the next one).
constexpr size_t kQueueLimit = 1024;

std::mutex queue_mutex;
std::deque<QueuedLine> queue;   // guarded by queue_mutex
size_t dropped_lines = 0;       // guarded by queue_mutex
std::atomic<bool> drain_scheduled{false};
std::atomic<bool> shutting_down{false};
thread_local std::string last_line;
thread_local bool draining = false;
// The last Error line from any thread, and how many came so far: a call whose failure is
// logged by another thread (the server's, when it cannot listen) takes its line from here.
std::string last_error_line;      // guarded by queue_mutex
uint64_t error_lines_seen = 0;    // guarded by queue_mutex

// The handler set by set_log_handler(), or null for the default (Python's logging). Never
// freed: it must not be released after the interpreter has gone.
py::object* handler = nullptr;

std::string without_newline(const char* line) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

int run_pending_drain(void*);

void on_line(int level, const char* /*tag*/, const char* line, void* /*context*/) {
    try {
        std::string text = without_newline(line);
        last_line = text;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (level >= ZORVAN_LOG_ERROR) {
                last_error_line = text;
                ++error_lines_seen;
            }
            if (queue.size() < kQueueLimit) {
                queue.push_back(QueuedLine{level, std::move(text)});
            } else {
                ++dropped_lines;
            }
        }
        if (!shutting_down.load() && !drain_scheduled.exchange(true)) {
            if (Py_AddPendingCall(&run_pending_drain, nullptr) != 0) {
                drain_scheduled.store(false);
            }
        }
    } catch (...) {
        // Out of memory: the line is lost; the library goes on.
    }
}

int python_level(int level) {
    switch (level) {
        case ZORVAN_LOG_DEBUG:
            return 10;
        case ZORVAN_LOG_INFO:
            return 20;
        case ZORVAN_LOG_WARNING:
            return 30;
        default:
            return 40;
    }
}

void deliver(const QueuedLine& line) {
    if (handler != nullptr && !handler->is_none()) {
        (*handler)(line.text);
        return;
    }
    py::module_::import("logging")
        .attr("getLogger")("zorvan_ipc")
        .attr("log")(python_level(line.level), "%s", line.text);
}

// Hands every queued line to the handler. The GIL is held. A handler that raises has its
// exception reported as unraisable; the remaining lines still go out.
void drain() {
    if (draining) {
        return;  // the outer loop delivers what the handler's own calls queue
    }
    draining = true;
    for (;;) {
        std::deque<QueuedLine> lines;
        size_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            lines.swap(queue);
            std::swap(dropped, dropped_lines);
        }
        if (lines.empty() && dropped == 0) {
            break;
        }
        if (dropped != 0) {
            lines.push_front(QueuedLine{
                ZORVAN_LOG_WARNING, "[zorvan_ipc W] " + std::to_string(dropped) +
                                        " lines dropped: the log handler fell behind"});
        }
        for (const QueuedLine& line : lines) {
            try {
                deliver(line);
            } catch (py::error_already_set& error) {
                error.discard_as_unraisable("zorvan_ipc log handler");
            }
        }
    }
    draining = false;
}

// A child forked while another thread held the queue's lock would find it held for ever: the
// lock is taken around fork() and released on both sides.
void lock_queue_for_fork() { queue_mutex.lock(); }
void unlock_queue_after_fork() { queue_mutex.unlock(); }

int run_pending_drain(void*) {
    drain_scheduled.store(false);
    drain();
    return 0;
}

// ---- errors -------------------------------------------------------------------------------

// Clears this thread's last line, for the call that follows to log its own, and returns the
// count of Error lines so far.
uint64_t forget_last_line() {
    last_line.clear();
    std::lock_guard<std::mutex> lock(queue_mutex);
    return error_lines_seen;
}

// The line that tells why the call begun when forget_last_line() returned `since` failed: the
// last this thread logged, else the last Error line logged since by another thread, else
// strerror(err).
std::string failure_line(int err, uint64_t since) {
    if (!last_line.empty()) {
        return last_line;
    }
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (error_lines_seen != since) {
        return last_error_line;
    }
    return std::strerror(err);
}

// Raises the OSError subclass that `err` names (FileNotFoundError for ENOENT, and so on),
// with the library's line as its message.
[[noreturn]] void raise_os_error(int err, uint64_t since) {
    const std::string message = failure_line(err, since);
    drain();
    PyObject* args = Py_BuildValue("(is)", err, message.c_str());
    if (args != nullptr) {
        PyErr_SetObject(PyExc_OSError, args);
        Py_DECREF(args);
    }
    throw py::error_already_set();
}

int timeout_to_ms(const std::optional<double>& timeout) {
    if (!timeout) {
        return -1;
    }
    if (std::isnan(*timeout) || *timeout < 0) {
        throw py::value_error("timeout must be None or a number of seconds >= 0");
    }
    const double ms = std::ceil(*timeout * 1000.0);
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// ---- regions ------------------------------------------------------------------------------

using Handle = std::shared_ptr<zorvan_region>;

Handle own(zorvan_region* region) { return Handle(region, &zorvan_region_close); }

// A region as Python sees it. Blocking calls run on a copy of the handle with the GIL
// released, so close() from another thread meanwhile only drops this object's reference: the
// region goes when the last call using it returns. Buffer views are counted: close() refuses
// while one is alive, so memory that Python points at is never unmapped.
class Region {
  public:
    explicit Region(zorvan_region* region) : handle_(own(region)) {}
    ~Region() {
        py::gil_scoped_release release;
        handle_.reset();
    }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    static std::unique_ptr<Region> create(const std::string& name, size_t size) {
        const uint64_t since = forget_last_line();
        zorvan_region* region = zorvan_region_create(name.c_str(), size);
        return wrap(region, since);
    }

    static std::unique_ptr<Region> attach(const std::string& path,
                                          const std::optional<double>& timeout,
                                          const std::optional<uid_t>& server_uid) {
        zorvan_attach_options options = ZORVAN_ATTACH_OPTIONS_INIT;
        options.timeout_ms = timeout_to_ms(timeout);
        if (server_uid) {
            options.check_server_uid = 1;
            options.server_uid = *server_uid;
        }
        zorvan_region* region = nullptr;
        int err = 0;
        uint64_t since = 0;
        {
            py::gil_scoped_release release;
            since = forget_last_line();
            region = zorvan_region_attach_with(path.c_str(), &options);
            err = errno;
        }
        errno = err;
        return wrap(region, since);
    }

    static std::unique_ptr<Region> from_fd(int fd) {
        const uint64_t since = forget_last_line();
        return wrap(zorvan_region_attach_fd(fd), since);
    }

    void serve(const std::string& path, const std::vector<uid_t>& allow_uids,
               const std::vector<gid_t>& allow_gids, const std::optional<mode_t>& mode) {
        Handle handle = live();
        zorvan_serve_options options = ZORVAN_SERVE_OPTIONS_INIT;
        options.allow_uids = allow_uids.data();
        options.allow_uid_count = allow_uids.size();
        options.allow_gids = allow_gids.data();
        options.allow_gid_count = allow_gids.size();
        options.socket_mode = mode.value_or(0);
        int rc = 0;
        int err = 0;
        uint64_t since = 0;
        {
            py::gil_scoped_release release;
            since = forget_last_line();
            rc = zorvan_region_serve_with(handle.get(), path.c_str(), &options);
            err = errno;
        }
        finish(rc, err, since);
    }

    void stop() {
        Handle handle = live();
        {
            py::gil_scoped_release release;
            zorvan_region_stop(handle.get());
        }
        drain();
    }

    void close() {
        if (exports_ > 0) {
            throw py::buffer_error("cannot close a region while a buffer view of it is alive");
        }
        Handle handle = std::move(handle_);
        {
            py::gil_scoped_release release;
            handle.reset();
        }
        drain();
    }

    bool closed() const { return handle_ == nullptr; }
    std::string name() const { return zorvan_region_name(live().get()); }
    size_t size() const { return zorvan_region_size(live().get()); }
    bool writable() const { return zorvan_region_writable(live().get()) == 1; }
    int fd() const { return zorvan_region_fd(live().get()); }
    uintptr_t address() const {
        return reinterpret_cast<uintptr_t>(zorvan_region_data(live().get()));
    }

    void set_read_only() {
        Handle handle = live();
        const uint64_t since = forget_last_line();
        const int rc = zorvan_region_set_read_only(handle.get());
        finish(rc, errno, since);
    }

    uint32_t load_word(size_t offset) const {
        Handle handle = live();
        uint32_t value = 0;
        const uint64_t since = forget_last_line();
        const int rc = zorvan_region_load_word(handle.get(), offset, &value);
        finish(rc, errno, since);
        return value;
    }

    uint32_t fetch_add_word(size_t offset, uint32_t delta) {
        Handle handle = live();
        uint32_t previous = 0;
        const uint64_t since = forget_last_line();
        const int rc = zorvan_region_fetch_add_word(handle.get(), offset, delta, &previous);
        finish(rc, errno, since);
        return previous;
    }

    bool wait_word(size_t offset, uint32_t expected, const std::optional<double>& timeout) const {
        Handle handle = live();
        const int timeout_ms = timeout_to_ms(timeout);
        int rc = 0;
        int err = 0;
        uint64_t since = 0;
        {
            py::gil_scoped_release release;
            since = forget_last_line();
            rc = zorvan_region_wait_word(handle.get(), offset, expected, timeout_ms);
            err = errno;
        }
        if (rc < 0 && err == ETIMEDOUT) {
            drain();
            return false;
        }
        finish(rc, err, since);
        return true;
    }

    int wake_word(size_t offset, const std::optional<int>& count) const {
        Handle handle = live();
        const uint64_t since = forget_last_line();
        const int rc = zorvan_region_wake_word(handle.get(), offset, count.value_or(INT_MAX));
        finish(rc, errno, since);
        return rc;
    }

    std::string repr() const {
        if (closed()) {
            return "<zorvan_ipc.Region closed>";
        }
        return "<zorvan_ipc.Region name='" + name() + "' size=" + std::to_string(size()) +
               (writable() ? "" : " read-only") + ">";
    }

    // The buffer protocol, called by the interpreter with the GIL held.
    int get_buffer(PyObject* self, Py_buffer* view, int flags) {
        if (closed()) {
            PyErr_SetString(PyExc_ValueError, "the region is closed");
            view->obj = nullptr;
            return -1;
        }
        zorvan_region* region = handle_.get();
        const int rc = PyBuffer_FillInfo(view, self, zorvan_region_data(region),
                                         static_cast<Py_ssize_t>(zorvan_region_size(region)),
                                         zorvan_region_writable(region) == 1 ? 0 : 1, flags);
        if (rc == 0) {
            ++exports_;
        }
        return rc;
    }
    void release_buffer() { --exports_; }

  private:
    static std::unique_ptr<Region> wrap(zorvan_region* region, uint64_t since) {
        if (region == nullptr) {
            raise_os_error(errno, since);
        }
        std::unique_ptr<Region> wrapped;
        try {
            wrapped.reset(new Region(region));
        } catch (...) {
            zorvan_region_close(region);
            throw;
        }
        drain();
        return wrapped;
    }

    // The handle, or ValueError once closed.
    Handle live() const {
        if (handle_ == nullptr) {
            throw py::value_error("the region is closed");
        }
        return handle_;
    }

    // Delivers the queued lines, and raises for a failed call (rc < 0) with its errno.
    static void finish(int rc, int err, uint64_t since) {
        if (rc < 0) {
            raise_os_error(err, since);
        }
        drain();
    }

    Handle handle_;
    int exports_ = 0;  // buffer views alive; changed with the GIL held
};

Region* region_of(PyObject* self) {
    try {
        return py::handle(self).cast<Region*>();
    } catch (const py::cast_error&) {
        return nullptr;
    }
}

int region_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    Region* region = region_of(self);
    if (region == nullptr) {
        PyErr_SetString(PyExc_BufferError, "not a zorvan_ipc.Region");
        view->obj = nullptr;
        return -1;
    }
    return region->get_buffer(self, view, flags);
}

void region_releasebuffer(PyObject* self, Py_buffer* /*view*/) {
    Region* region = region_of(self);
    if (region != nullptr) {
        region->release_buffer();
    }
}

int level_from_name(const std::string& name) {
    static const std::pair<const char*, int> kLevels[] = {
        {"debug", ZORVAN_LOG_DEBUG},
        {"info", ZORVAN_LOG_INFO},
        {"warning", ZORVAN_LOG_WARNING},
        {"error", ZORVAN_LOG_ERROR},
    };
    for (const auto& [level_name, level] : kLevels) {
        if (name == level_name) {
            return level;
        }
    }
    throw py::value_error("log level must be one of 'error', 'warning', 'info', 'debug'");
}

void set_log_handler(const py::object& callable) {
    if (!callable.is_none() && !PyCallable_Check(callable.ptr())) {
        throw py::type_error("the log handler must be callable or None");
    }
    drain();  // lines logged so far go to the handler that was set when they came
    if (handler == nullptr) {
        handler = new py::object(callable);
    } else {
        *handler = callable;
    }
}

// At exit, before modules are torn down: lines go to standard output again and no pending
// call is scheduled any more.
void at_interpreter_exit() {
    shutting_down.store(true);
    (void)zorvan_set_log_sink(nullptr, nullptr);
    drain();
    if (handler != nullptr) {
        *handler = py::none();
    }
}

}  // namespace

PYBIND11_MODULE(zorvan_ipc, m) {
    m.doc() = "Shared memory regions passed between processes over Unix-domain sockets.";

    py::class_<Region> region(m, "Region", py::buffer_protocol(),
                              "A shared memory region, created here or attached from another "
                              "process. Supports the buffer protocol (zero copy).");
    region
        .def_static("create", &Region::create, py::arg("name"), py::arg("size"),
                    "Creates a region of `size` bytes, mapped read-write.")
        .def_static("attach", &Region::attach, py::arg("path"), py::arg("timeout") = 10.0,
                    py::arg("server_uid") = py::none(),
                    "Attaches to the region served at `path` (timeout in seconds, None: no "
                    "limit; server_uid: refuse a server run by another uid).")
        .def_static("from_fd", &Region::from_fd, py::arg("fd"),
                    "Maps the region behind `fd`; takes ownership of `fd` on success.")
        .def("serve", &Region::serve, py::arg("path"), py::arg("allow_uids") = std::vector<uid_t>{},
             py::arg("allow_gids") = std::vector<gid_t>{}, py::arg("mode") = py::none(),
             "Serves the region's descriptor at `path` from a background thread.")
        .def("stop", &Region::stop, "Stops serving; returns once the server has ended.")
        .def("close", &Region::close,
             "Stops serving, unmaps the region and closes its descriptor. BufferError while a "
             "buffer view of it is alive.")
        .def("set_read_only", &Region::set_read_only,
             "Takes the right to write away from every mapping made from now on, in every "
             "process; mappings that exist, this one included, keep theirs.")
        .def("load_word", &Region::load_word, py::arg("offset"))
        .def("fetch_add_word", &Region::fetch_add_word, py::arg("offset"), py::arg("delta"),
             "Adds `delta` to the word atomically; returns the value it held before.")
        .def("wait_word", &Region::wait_word, py::arg("offset"), py::arg("expected"),
             py::arg("timeout") = py::none(),
             "Sleeps while the word holds `expected`: True when woken or changed, False when "
             "`timeout` seconds passed first.")
        .def("wake_word", &Region::wake_word, py::arg("offset"), py::arg("count") = py::none(),
             "Wakes up to `count` waiters (None: all); returns how many were woken.")
        .def_property_readonly("name", &Region::name)
        .def_property_readonly("size", &Region::size)
        .def_property_readonly("writable", &Region::writable)
        .def_property_readonly("fd", &Region::fd)
        .def_property_readonly("address", &Region::address,
                               "The address of the region's first byte in this process.")
        .def_property_readonly("closed", &Region::closed)
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](Region& self, const py::object&, const py::object&, const py::object&) {
                 self.close();
                 return false;
             })
        .def("__len__", &Region::size)
        .def("__repr__", &Region::repr);

    // pybind11 answers the buffer protocol with a copy of a description and no release hook;
    // views must be counted, so the type's two slots are replaced by the region's own.
    auto* type = reinterpret_cast<PyTypeObject*>(region.ptr());
    type->tp_as_buffer->bf_getbuffer = &region_getbuffer;
    type->tp_as_buffer->bf_releasebuffer = &region_releasebuffer;
    PyType_Modified(type);

    m.def(
        "set_log_level",
        [](const std::string& name) { zorvan_set_log_level(level_from_name(name)); },
        py::arg("level"), "Drops the library's lines below 'error', 'warning', 'info' or 'debug'.");
    m.def("set_log_handler", &set_log_handler, py::arg("handler"),
          "Sends each line (str) to `handler`; None: the default, Python's logging (logger "
          "'zorvan_ipc').");

    pthread_atfork(&lock_queue_for_fork, &unlock_queue_after_fork, &unlock_queue_after_fork);
    if (zorvan_set_log_sink(&on_line, nullptr) != 0) {
        throw std::bad_alloc();
    }
    py::module_::import("atexit").attr("register")(py::cpp_function(&at_interpreter_exit));
}
