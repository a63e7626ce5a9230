// The Region class: a shared memory region as Python sees it, its buffer views and the
// mapping of the module's own they point into.
//
// Buffer views point into a mapping of the module's own (a second mapping of the region's
// pages, made when first needed), which lives until the Region object is freed once any view
// has been given out. NumPy's ndarray(buffer=region) releases the buffer at once and keeps the
// region itself as the array's base, so no count of live views can tell when the memory is
// still used; the object's own lifetime can. close() gives up everything else (the server, the
// library's mapping, the descriptor).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "region.h"

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "errors.h"
#include "log_bridge.h"
#include "zorvan/region.h"

namespace zorvan_python {

namespace py = pybind11;

namespace {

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
        const zorvan_attach_options options = attach_options(timeout, server_uid);
        CallLog log;
        const auto [region, err] =
            without_gil([&] { return zorvan_region_attach_with(path.c_str(), &options); });
        if (region == nullptr) {
            raise_failure(log, err,
                          path.empty() ? "cannot attach to the abstract address" : "cannot attach",
                          attach_reason(path, err, timeout, server_uid), socket_filename(path));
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
        refuse_zero_mode(mode);
        Handle handle = live();
        const zorvan_serve_options options = serve_options(allow_uids, allow_gids, mode);
        CallLog log(CallLog::kServe);
        const auto [rc, err] = without_gil(
            [&] { return zorvan_region_serve_with(handle.get(), path.c_str(), &options); });
        if (rc < 0) {
            raise_serve_failure(log, err, path, mode, busy_reason(path));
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
        const auto [rc, err] = without_gil(
            [&] { return zorvan_region_wait_word(handle.get(), offset, expected, timeout_ms); });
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

    // Why serve() at `path` found the region served already (EBUSY): where this process
    // serves it, when it does.
    std::string busy_reason(const std::string& path) const {
        const Serving* known = serving();
        if (known == nullptr) {
            return "this region is served elsewhere already; stop() it first";
        }
        if (known->path == path) {
            return "this region is served here already with other allow lists or mode; "
                   "stop() it first";
        }
        return "this region is served at " +
               (known->path.empty() ? std::string("an abstract address") : known->path) +
               " already; stop() it first";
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

}  // namespace

void define_region_class(py::module_& m) {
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
}

}  // namespace zorvan_python
