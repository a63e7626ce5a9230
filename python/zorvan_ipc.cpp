// The Python module zorvan_ipc: regions over the library's C interface.
//
// The log: the module sets the library's sink for good. The sink never touches Python (it
// runs under the log's own lock, possibly on the server's thread, where taking the GIL could
// deadlock against a thread that holds the GIL and waits to log). A thread that runs a call of
// this module holds the lines it logs meanwhile (thread-locally) and hands them on when the
// call ends; every other line is queued at once. The queue is handed to the Python handler
// with the GIL held, outside the log's lock: after each call of the module, and from a pending
// call that the interpreter's main thread runs soon after.
//
// Failures: each call keeps the errno of the C call as it returns, and raises the OSError
// subclass it names with a message in words made from the operation, its arguments and that
// errno (never from a log line). When Python's logging is left unconfigured (no handler would
// take the "zorvan_ipc" logger's records, so logging's last resort would print them on
// stderr), the lines of a call that raises are not handed on: the exception says it once.
//
// Buffer views: they point into a mapping of the module's own (a second mapping of the
// region's pages, made when first needed), which lives until the Region object is freed once
// any view has been given out. NumPy's ndarray(buffer=region) releases the buffer at once and
// keeps the region itself as the array's base, so no count of live views can tell when the
// memory is still used; the object's own lifetime can. close() gives up everything else (the
// server, the library's mapping, the descriptor).
#include <Python.h>
#include <fcntl.h>
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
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
    uint64_t seq;               // order in the queue, given when the line enters it
    uint64_t thread_first_seq;  // the seq of the first line its thread queued
};

// Lines beyond this many, waiting for the handler (or held by one call), are dropped and
// counted in a line of their own.
constexpr size_t kQueueLimit = 1024;

// How the library's server thread names itself in its lines ("<FILE:LINE::FUNC()>").
constexpr char kServerThreadMark[] = "::local_socket_th_func()>";

std::mutex queue_mutex;
std::deque<QueuedLine> queue;              // guarded by queue_mutex, in seq order
size_t dropped_lines = 0;                  // guarded by queue_mutex
uint64_t next_seq = 1;                     // guarded by queue_mutex
std::multiset<uint64_t> open_serve_calls;  // guarded by queue_mutex: the seq each began at
std::atomic<bool> drain_scheduled{false};
std::atomic<bool> shutting_down{false};
thread_local bool draining = false;
thread_local uint64_t thread_first_seq = 0;  // 0: this thread has queued no line yet

// The lines this thread logs while it runs a call of the module.
struct HeldLines {
    bool active = false;
    std::vector<QueuedLine> lines;
    size_t dropped = 0;
};
thread_local HeldLines held;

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

void schedule_drain() {
    if (!shutting_down.load() && !drain_scheduled.exchange(true)) {
        if (Py_AddPendingCall(&run_pending_drain, nullptr) != 0) {
            drain_scheduled.store(false);
        }
    }
}

// Puts a line into the queue. queue_mutex is held.
void enqueue_locked(int level, std::string text) {
    const uint64_t seq = next_seq++;
    if (thread_first_seq == 0) {
        thread_first_seq = seq;
    }
    if (queue.size() < kQueueLimit) {
        queue.push_back(QueuedLine{level, std::move(text), seq, thread_first_seq});
    } else {
        ++dropped_lines;
    }
}

void on_line(int level, const char* /*tag*/, const char* line, void* /*context*/) {
    try {
        std::string text = without_newline(line);
        if (held.active) {
            if (held.lines.size() < kQueueLimit) {
                held.lines.push_back(QueuedLine{level, std::move(text), 0, 0});
            } else {
                ++held.dropped;
            }
            return;
        }
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            enqueue_locked(level, std::move(text));
        }
        schedule_drain();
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

bool default_handler() { return handler == nullptr || handler->is_none(); }

py::object module_logger() {
    return py::module_::import("logging").attr("getLogger")("zorvan_ipc");
}

void deliver(const QueuedLine& line) {
    if (!default_handler()) {
        (*handler)(line.text);
        return;
    }
    module_logger().attr("log")(python_level(line.level), "%s", line.text);
}

// Hands the queued lines to the handler. The GIL is held. Lines that came after a running
// serve() began wait until it ends (they may be its server thread's account of its failure).
// A handler that raises has its exception reported as unraisable; the other lines still go.
void drain() {
    if (draining) {
        return;  // the outer loop delivers what the handler's own calls queue
    }
    draining = true;
    struct Reset {
        ~Reset() { draining = false; }
    } reset;
    for (;;) {
        std::deque<QueuedLine> lines;
        size_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            const uint64_t limit =
                open_serve_calls.empty() ? UINT64_MAX : *open_serve_calls.begin();
            while (!queue.empty() && queue.front().seq < limit) {
                lines.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            std::swap(dropped, dropped_lines);
        }
        if (lines.empty() && dropped == 0) {
            break;
        }
        if (dropped != 0) {
            lines.push_front(QueuedLine{
                ZORVAN_LOG_WARNING,
                "[zorvan_ipc W] " + std::to_string(dropped) +
                    " lines dropped: the log handler fell behind",
                0, 0});
        }
        for (const QueuedLine& line : lines) {
            try {
                deliver(line);
            } catch (py::error_already_set& error) {
                error.discard_as_unraisable("zorvan_ipc log handler");
            }
        }
    }
}

// A child forked while another thread held the queue's lock would find it held for ever: the
// lock is taken around fork() and released on both sides. The child runs none of the parent's
// other threads, so none of their serve() calls: their lines' wait ends there.
void lock_queue_for_fork() { queue_mutex.lock(); }
void unlock_queue_in_parent() { queue_mutex.unlock(); }
void unlock_queue_in_child() {
    open_serve_calls.clear();
    queue_mutex.unlock();
}

int run_pending_drain(void*) {
    drain_scheduled.store(false);
    drain();
    return 0;
}

// True when a line handed to the default handler now would only reach logging's last resort
// (stderr): Python's logging has no handler for the module's logger. The GIL is held.
bool logging_unconfigured() {
    if (!default_handler()) {
        return false;
    }
    try {
        return !module_logger().attr("hasHandlers")().cast<bool>();
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("zorvan_ipc logging check");
        return false;
    }
}

// One call of the module on this thread, from before it calls the library to its end: the
// lines the thread logs meanwhile are held, and for serve() the queue keeps every later line
// back as well, until the call says how it ended. The GIL is held when the object is made and
// when it ends.
class CallLog {
  public:
    enum Kind { kPlain, kServe };

    explicit CallLog(Kind kind = kPlain) {
        held.active = true;
        if (kind == kServe) {
            std::lock_guard<std::mutex> lock(queue_mutex);
            began_ = next_seq;
            serve_ = open_serve_calls.insert(began_);
            serving_ = true;
        }
    }
    ~CallLog() { end(false); }
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    // The call succeeded: its lines go to the handler.
    void succeeded() {
        end(false);
        drain();
    }

    // The call failed and is about to raise: its lines go to the handler, unless they would
    // only be printed by logging's last resort, next to the exception that says the same.
    void failed() {
        end(logging_unconfigured());
        drain();
    }

  private:
    // The server thread's own lines about a failed start: Error lines of that thread, which
    // came during this call and is new since it began (a server running before logged before).
    bool started_server_line(const QueuedLine& line) const {
        return line.seq >= began_ && line.thread_first_seq >= began_ &&
               line.level >= ZORVAN_LOG_ERROR &&
               line.text.find(kServerThreadMark) != std::string::npos;
    }

    void end(bool discard) {
        if (ended_) {
            return;
        }
        ended_ = true;
        held.active = false;
        std::vector<QueuedLine> lines;
        lines.swap(held.lines);
        const size_t dropped = held.dropped;
        held.dropped = 0;
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (serving_) {
            open_serve_calls.erase(serve_);
            if (discard) {
                for (auto it = queue.begin(); it != queue.end();) {
                    it = started_server_line(*it) ? queue.erase(it) : std::next(it);
                }
            }
        }
        if (!discard) {
            for (QueuedLine& line : lines) {
                enqueue_locked(line.level, std::move(line.text));
            }
            dropped_lines += dropped;
        }
    }

    bool ended_ = false;
    bool serving_ = false;
    uint64_t began_ = 0;
    std::multiset<uint64_t>::iterator serve_;
};

// ---- errors -------------------------------------------------------------------------------

// Raises the OSError subclass that `err` names (FileNotFoundError for ENOENT, and so on) with
// strerror "WHAT: WHY (strerror(err))" and `path` as filename, after the call's lines.
[[noreturn]] void raise_failure(CallLog& log, int err, const std::string& what,
                                const std::string& why,
                                const std::optional<std::string>& path = std::nullopt) {
    std::string message = what;
    message += why.empty() ? " (" : ": " + why + " (";
    message += std::strerror(err);
    message += ")";
    log.failed();
    PyObject* filename = nullptr;
    if (path) {
        filename = PyUnicode_DecodeUTF8(path->data(), static_cast<Py_ssize_t>(path->size()),
                                        "surrogateescape");
    } else {
        Py_INCREF(Py_None);
        filename = Py_None;
    }
    if (filename == nullptr) {
        throw py::error_already_set();
    }
    PyObject* args = Py_BuildValue("(isN)", err, message.c_str(), filename);
    if (args != nullptr) {
        PyErr_SetObject(PyExc_OSError, args);
        Py_DECREF(args);
    }
    throw py::error_already_set();
}

// A string the library takes as a C string would be cut at its first NUL: refused instead.
void refuse_nul(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos) {
        throw py::value_error(std::string(what) +
                              " contains a NUL character, which would cut it short");
    }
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

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// A socket path holds at most this many bytes (sun_path less its terminating NUL).
constexpr size_t kMaxSocketPath = 107;

std::string too_long(const std::string& path) {
    return "the path is " + std::to_string(path.size()) + " bytes long; a socket path holds at most " +
           std::to_string(kMaxSocketPath);
}

std::string shared_reasons(int err) {
    switch (err) {
        case EMFILE:
            return "this process has no descriptor left";
        case ENFILE:
            return "the system has no descriptor left";
        case ENOMEM:
            return "out of memory";
        default:
            return "";
    }
}

// Why connecting found nobody at `path` (ENOENT or ECONNREFUSED): what is there, looked at
// without connecting again. A symlink is judged by what it points at, as connect() was.
std::string nobody_there(const std::string& path, int err) {
    struct stat st;
    if (stat(path.c_str(), &st) < 0) {
        return errno == ENOENT ? "there is no file at this path" : "";
    }
    if (!S_ISSOCK(st.st_mode)) {
        return "the path is not a socket";
    }
    if (err == ECONNREFUSED) {
        return "no server is listening on this socket file, which is stale";
    }
    return "";
}

std::string attach_reason(const std::string& path, int err, const std::optional<double>& timeout,
                          const std::optional<uid_t>& server_uid) {
    switch (err) {
        case ENOENT:
        case ECONNREFUSED:
            if (path.empty()) {
                return "no server is listening at the abstract address";
            }
            return nobody_there(path, err);
        case ETIMEDOUT:
            return timeout ? "no answer from the server within " + seconds_text(*timeout) + " s"
                           : "no answer from the server";
        case EACCES:
            // connect() also fails with EACCES when the file system keeps this process from
            // the socket file: only a socket it may connect to was refused by its server.
            if (!path.empty() && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) < 0) {
                return "this process may not connect to the socket file (it needs write "
                       "permission on it and search permission on its directories)";
            }
            return "the server's allow lists refuse this client";
        case EPERM:
            if (server_uid) {
                return "the server runs as another user than uid " + std::to_string(*server_uid);
            }
            return "the region's size cannot be sealed, so its owner could shrink it under the "
                   "mapping";
        case ENAMETOOLONG:
            return too_long(path);
        case EIO:
            return "the server closed the connection without sending the region";
        case EBADMSG:
            return "the server's answer carried no descriptor";
        case EBADF:
        case ENOTTY:
            return "the server sent a descriptor that is not a shared memory region";
        default:
            return shared_reasons(err);
    }
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// ---- regions ------------------------------------------------------------------------------

using Handle = std::shared_ptr<zorvan_region>;

Handle own(zorvan_region* region) { return Handle(region, &zorvan_region_close); }

// What a region serves: the path and options of the last serve() that succeeded in this process.
struct Serving {
    std::string path;
    std::vector<uid_t> allow_uids;
    std::vector<gid_t> allow_gids;
    std::optional<mode_t> mode;
    pid_t pid;
};

// A region as Python sees it. Blocking calls run on a copy of the handle with the GIL
// released, so close() from another thread meanwhile only drops this object's reference: the
// library's handle goes when the last call using it returns. Buffer views point into a mapping
// of this object's own (see the top of the file): close() refuses while a counted view is
// alive (a memoryview, numpy.frombuffer), and once any view was given out, that mapping is
// unmapped only when this object is freed.
class Region {
  public:
    explicit Region(zorvan_region* region) : handle_(own(region)) {}
    ~Region() {
        py::gil_scoped_release release;
        handle_.reset();
        unmap_view();
    }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    static std::unique_ptr<Region> create(const std::string& name, size_t size) {
        refuse_nul(name, "the region's name");
        CallLog log;
        zorvan_region* region = zorvan_region_create(name.c_str(), size);
        const int err = errno;
        if (region == nullptr) {
            std::string why = shared_reasons(err);
            if (err == EINVAL && size == 0) {
                why = "a region holds at least 1 byte";
            } else if (err == ENOSYS) {
                why = "the platform's shared memory function is missing";
            }
            raise_failure(log, err,
                          "cannot create region " + quoted(name) + " of " + std::to_string(size) +
                              " bytes",
                          why);
        }
        return wrap(region, log);
    }

    static std::unique_ptr<Region> attach(const std::string& path,
                                          const std::optional<double>& timeout,
                                          const std::optional<uid_t>& server_uid) {
        refuse_nul(path, "the socket path");
        zorvan_attach_options options = ZORVAN_ATTACH_OPTIONS_INIT;
        options.timeout_ms = timeout_to_ms(timeout);
        if (server_uid) {
            options.check_server_uid = 1;
            options.server_uid = *server_uid;
        }
        CallLog log;
        zorvan_region* region = nullptr;
        int err = 0;
        {
            py::gil_scoped_release release;
            region = zorvan_region_attach_with(path.c_str(), &options);
            err = errno;
        }
        if (region == nullptr) {
            raise_failure(log, err,
                          path.empty() ? "cannot attach to the abstract address" : "cannot attach",
                          attach_reason(path, err, timeout, server_uid),
                          path.empty() ? std::nullopt : std::optional<std::string>(path));
        }
        return wrap(region, log);
    }

    static std::unique_ptr<Region> from_fd(int fd) {
        CallLog log;
        zorvan_region* region = zorvan_region_attach_fd(fd);
        const int err = errno;
        if (region == nullptr) {
            std::string why = shared_reasons(err);
            switch (err) {
                case EBADF:
                    why = "it is not an open descriptor of a shared memory region";
                    break;
                case ENOTTY:
                    why = "it is not a shared memory region";
                    break;
                case EPERM:
                    why = "the region's size cannot be sealed, so its owner could shrink it under "
                          "the mapping (a memfd needs MFD_ALLOW_SEALING)";
                    break;
                case EINVAL:
                    why = "the region is empty";
                    break;
                default:
                    break;
            }
            raise_failure(log, err, "cannot map descriptor " + std::to_string(fd), why);
        }
        return wrap(region, log);
    }

    void serve(const std::string& path, const std::vector<uid_t>& allow_uids,
               const std::vector<gid_t>& allow_gids, const std::optional<mode_t>& mode) {
        refuse_nul(path, "the socket path");
        if (mode && *mode == 0) {
            // The library takes 0 for "from the umask": a mode of 0 is not what it would get.
            throw py::value_error("mode must be None or permission bits from 1 to 0o777");
        }
        Handle handle = live();
        zorvan_serve_options options = ZORVAN_SERVE_OPTIONS_INIT;
        options.allow_uids = allow_uids.data();
        options.allow_uid_count = allow_uids.size();
        options.allow_gids = allow_gids.data();
        options.allow_gid_count = allow_gids.size();
        options.socket_mode = mode.value_or(0);
        CallLog log(CallLog::kServe);
        int rc = 0;
        int err = 0;
        {
            py::gil_scoped_release release;
            rc = zorvan_region_serve_with(handle.get(), path.c_str(), &options);
            err = errno;
        }
        if (rc < 0) {
            const std::optional<std::string> filename =
                path.empty() ? std::nullopt : std::optional<std::string>(path);
            raise_failure(log, err,
                          path.empty() ? "cannot serve at an abstract address" : "cannot serve",
                          serve_reason(path, err, mode), filename);
        }
        const Serving* known = serving();
        if (known == nullptr) {
            serving_ = Serving{path, allow_uids, allow_gids, mode, getpid()};
        }
        log.succeeded();
    }

    void stop() {
        Handle handle = live();
        {
            py::gil_scoped_release release;
            zorvan_region_stop(handle.get());
        }
        serving_.reset();
        drain();
    }

    void close() {
        if (exports_ > 0) {
            throw py::buffer_error(
                "cannot close the region while " + std::to_string(exports_) +
                " buffer view(s) of it are alive (a memoryview, numpy.frombuffer(), ...): "
                "release them first");
        }
        Handle handle = std::move(handle_);
        serving_.reset();
        {
            py::gil_scoped_release release;
            handle.reset();
        }
        // A view given out and released may still be used (NumPy's ndarray(buffer=...)
        // keeps this object instead): its mapping goes with this object.
        if (!view_given_out_) {
            unmap_view();
        }
        drain();
    }

    bool closed() const { return handle_ == nullptr; }
    std::string name() const { return zorvan_region_name(live().get()); }
    size_t size() const { return zorvan_region_size(live().get()); }
    bool writable() const { return zorvan_region_writable(live().get()) == 1; }
    int fd() const { return zorvan_region_fd(live().get()); }
    uintptr_t address() {
        (void)live();  // closed: ValueError, even while arrays still use the memory
        return reinterpret_cast<uintptr_t>(view());
    }

    void set_read_only() {
        Handle handle = live();
        CallLog log;
        const int rc = zorvan_region_set_read_only(handle.get());
        const int err = errno;
        if (rc < 0) {
            std::string why;
            if (err == EPERM) {
                why = "this process's descriptor of the region is open for reading only";
            } else if (err == ENOSYS) {
                why = "the platform cannot lower a region's protection";
            }
            raise_failure(log, err, "cannot make the region read-only", why);
        }
        log.succeeded();
    }

    uint32_t load_word(size_t offset) const {
        Handle handle = live();
        uint32_t value = 0;
        CallLog log;
        const int rc = zorvan_region_load_word(handle.get(), offset, &value);
        const int err = errno;
        if (rc < 0) {
            raise_failure(log, err, "cannot load the word at offset " + std::to_string(offset),
                          word_reason(handle, offset, err));
        }
        log.succeeded();
        return value;
    }

    uint32_t fetch_add_word(size_t offset, uint32_t delta) {
        Handle handle = live();
        uint32_t previous = 0;
        CallLog log;
        const int rc = zorvan_region_fetch_add_word(handle.get(), offset, delta, &previous);
        const int err = errno;
        if (rc < 0) {
            raise_failure(log, err, "cannot add to the word at offset " + std::to_string(offset),
                          err == EACCES ? "this mapping of the region is read-only"
                                        : word_reason(handle, offset, err));
        }
        log.succeeded();
        return previous;
    }

    bool wait_word(size_t offset, uint32_t expected, const std::optional<double>& timeout) const {
        Handle handle = live();
        const int timeout_ms = timeout_to_ms(timeout);
        CallLog log;
        int rc = 0;
        int err = 0;
        {
            py::gil_scoped_release release;
            rc = zorvan_region_wait_word(handle.get(), offset, expected, timeout_ms);
            err = errno;
        }
        if (rc < 0 && err != ETIMEDOUT) {
            raise_failure(log, err, "cannot wait on the word at offset " + std::to_string(offset),
                          word_reason(handle, offset, err));
        }
        log.succeeded();
        return rc == 0;
    }

    int wake_word(size_t offset, const std::optional<int>& count) const {
        Handle handle = live();
        CallLog log;
        const int rc = zorvan_region_wake_word(handle.get(), offset, count.value_or(INT_MAX));
        const int err = errno;
        if (rc < 0) {
            std::string why = word_reason(handle, offset, err);
            if (err == EINVAL && count && *count < 1) {
                why = "count must be None or at least 1";
            }
            raise_failure(log, err,
                          "cannot wake waiters on the word at offset " + std::to_string(offset),
                          why);
        }
        log.succeeded();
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
    int get_buffer(PyObject* self, Py_buffer* view_info, int flags) {
        if (closed()) {
            PyErr_SetString(PyExc_ValueError, "the region is closed");
            view_info->obj = nullptr;
            return -1;
        }
        void* start = nullptr;
        try {
            start = view();
        } catch (py::error_already_set& error) {
            error.restore();
            view_info->obj = nullptr;
            return -1;
        } catch (const std::exception& error) {
            PyErr_SetString(PyExc_BufferError, error.what());
            view_info->obj = nullptr;
            return -1;
        }
        zorvan_region* region = handle_.get();
        const int rc = PyBuffer_FillInfo(view_info, self, start,
                                         static_cast<Py_ssize_t>(zorvan_region_size(region)),
                                         zorvan_region_writable(region) == 1 ? 0 : 1, flags);
        if (rc == 0) {
            ++exports_;
            view_given_out_ = true;
        }
        return rc;
    }
    void release_buffer() { --exports_; }

  private:
    static std::unique_ptr<Region> wrap(zorvan_region* region, CallLog& log) {
        std::unique_ptr<Region> wrapped;
        try {
            wrapped.reset(new Region(region));
        } catch (...) {
            zorvan_region_close(region);
            throw;
        }
        log.succeeded();
        return wrapped;
    }

    // The handle, or ValueError once closed.
    Handle live() const {
        if (handle_ == nullptr) {
            throw py::value_error("the region is closed");
        }
        return handle_;
    }

    // The serve() that succeeded last, when this process made it and it was not stopped.
    const Serving* serving() const {
        return serving_ && serving_->pid == getpid() ? &*serving_ : nullptr;
    }

    std::string serve_reason(const std::string& path, int err,
                             const std::optional<mode_t>& mode) const {
        struct stat st;
        const bool socket_there =
            !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        switch (err) {
            case EBUSY: {
                const Serving* known = serving();
                if (known == nullptr) {
                    return "this region is served elsewhere already; stop() it first";
                }
                if (known->path == path) {
                    return "this region is served here already with other allow lists or mode; "
                           "stop() it first";
                }
                return "this region is served at " +
                       (known->path.empty() ? std::string("an abstract address")
                                            : known->path) +
                       " already; stop() it first";
            }
            case ENOENT:
                return "its directory does not exist";
            case EEXIST:
                return "a file that is not a socket is there; it is left alone";
            case EADDRINUSE:
                return "a live server answers at this path; its socket file is left alone";
            case EACCES:
            case EPERM:
                if (socket_there) {
                    return "a stale socket file is there that this process may not remove; it "
                           "is left in place";
                }
                if (err == EPERM && mode) {
                    return "the socket file's mode cannot be set safely here (that needs "
                           "CAP_NET_ADMIN); no socket is left";
                }
                return "this process may not make the socket file in its directory";
            case ENAMETOOLONG:
                return too_long(path);
            case EINVAL:
                if (mode && (*mode & ~static_cast<mode_t>(0777)) != 0) {
                    char text[96];
                    std::snprintf(text, sizeof text,
                                  "mode 0o%o has bits beyond the permission bits (0o777)",
                                  static_cast<unsigned>(*mode));
                    return text;
                }
                if (!path.empty() && path.back() == '/') {
                    return "the path names no file (it ends with '/')";
                }
                return "";
            case EAGAIN:
                return "no thread could be started for the server";
            default:
                return shared_reasons(err);
        }
    }

    static std::string word_reason(const Handle& handle, size_t offset, int err) {
        if (err != EINVAL) {
            return "";
        }
        if (offset % 4 != 0) {
            return "a word's offset is a multiple of 4";
        }
        const size_t size = zorvan_region_size(handle.get());
        if (size < 4 || offset > size - 4) {
            return "the region's " + std::to_string(size) + " bytes hold no word there";
        }
        return "";
    }

    // The mapping buffer views point into, made on first use: the library's mapping
    // duplicated (same pages, same rights), else the descriptor mapped again.
    void* view() {
        if (view_ != nullptr) {
            return view_;
        }
        Handle handle = live();
        void* const base = zorvan_region_data(handle.get());
        const size_t size = zorvan_region_size(handle.get());
        void* mapping = mremap(base, 0, size, MREMAP_MAYMOVE);
        if (mapping == MAP_FAILED) {
            const int prot = PROT_READ | (zorvan_region_writable(handle.get()) == 1 ? PROT_WRITE : 0);
            mapping = mmap(nullptr, size, prot, MAP_SHARED, zorvan_region_fd(handle.get()), 0);
        }
        if (mapping == MAP_FAILED) {
            const int err = errno;
            PyErr_Format(PyExc_BufferError, "cannot map the region for buffer views: %s",
                         std::strerror(err));
            throw py::error_already_set();
        }
        view_ = mapping;
        view_size_ = size;
        return view_;
    }

    void unmap_view() {
        if (view_ != nullptr) {
            munmap(view_, view_size_);
            view_ = nullptr;
            view_size_ = 0;
        }
    }

    Handle handle_;
    std::optional<Serving> serving_;
    void* view_ = nullptr;         // the views' mapping, or null
    size_t view_size_ = 0;
    bool view_given_out_ = false;  // a view was given out: view_ lives as long as this object
    int exports_ = 0;              // buffer views alive; changed with the GIL held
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
             "Serves the region's descriptor at `path` from a background thread. Serving "
             "again at the same path with the same options does nothing; anything else while "
             "it serves is OSError(EBUSY).")
        .def("stop", &Region::stop, "Stops serving; returns once the server has ended.")
        .def("close", &Region::close,
             "Stops serving and closes the descriptor. BufferError while a memoryview or "
             "numpy.frombuffer() array of it is alive. Memory that a buffer view was given is "
             "unmapped when the Region object itself is freed.")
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
                               "The address of the region's first byte as buffer views see it, "
                               "in this process.")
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

    pthread_atfork(&lock_queue_for_fork, &unlock_queue_in_parent, &unlock_queue_in_child);
    if (zorvan_set_log_sink(&on_line, nullptr) != 0) {
        throw std::bad_alloc();
    }
    py::module_::import("atexit").attr("register")(py::cpp_function(&at_interpreter_exit));
}
