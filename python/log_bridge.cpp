// The bridge that carries the library's log lines to Python's logging (or to the handler set by
// set_log_handler()).
//
// The module sets the library's sink for good. The sink never touches Python (it runs under
// the log's own lock, possibly on the server's thread, where taking the GIL could deadlock
// against a thread that holds the GIL and waits to log). A thread that runs a call of this
// module holds the lines it logs meanwhile (thread-locally) and hands them on when the call
// ends; every other line is queued at once. The queue is handed to the Python handler with the
// GIL held, outside the log's lock: after each call of the module, and from a pending call that
// the interpreter's main thread runs soon after.
#include <pybind11/pybind11.h>

#include "log_bridge.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zorvan/region.h"

namespace zorvan_python {

namespace py = pybind11;

namespace {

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

}  // namespace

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

namespace {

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

// The server thread's own lines about a failed start: Error lines of that thread, which came
// during the serve() call that began at `began` and is new since then (a server running before
// logged before).
bool started_server_line(const QueuedLine& line, uint64_t began) {
    return line.seq >= began && line.thread_first_seq >= began &&
           line.level >= ZORVAN_LOG_ERROR &&
           line.text.find(kServerThreadMark) != std::string::npos;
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

CallLog::CallLog(Kind kind) {
    held.active = true;
    if (kind == kServe) {
        std::lock_guard<std::mutex> lock(queue_mutex);
        began_ = next_seq;
        serve_ = open_serve_calls.insert(began_);
        serving_ = true;
    }
}

CallLog::~CallLog() { end(false); }

void CallLog::succeeded() {
    end(false);
    drain();
}

void CallLog::failed() {
    end(logging_unconfigured());
    drain();
}

void CallLog::end(bool discard) {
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
                it = started_server_line(*it, began_) ? queue.erase(it) : std::next(it);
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

void define_log_functions(py::module_& m) {
    m.def(
        "set_log_level",
        [](const std::string& name) { zorvan_set_log_level(level_from_name(name)); },
        py::arg("level"), "Drops the library's lines below 'error', 'warning', 'info' or 'debug'.");
    m.def("set_log_handler", &set_log_handler, py::arg("handler"),
          "Sends each line (str) to `handler`; None: the default, Python's logging (logger "
          "'zorvan_ipc').");
}

void start_log_bridge() {
    pthread_atfork(&lock_queue_for_fork, &unlock_queue_in_parent, &unlock_queue_in_child);
    if (zorvan_set_log_sink(&on_line, nullptr) != 0) {
        throw std::bad_alloc();
    }
    py::module_::import("atexit").attr("register")(py::cpp_function(&at_interpreter_exit));
}

}  // namespace zorvan_python
