// The OSError a failed call of the library raises, and the words that say why it failed.
//
// Each call keeps the errno of the C call as it returns, and raises the OSError subclass it
// names with a message in words made from the operation, its arguments and that errno (never
// from a log line). When Python's logging is left unconfigured (no handler would take the
// "zorvan_ipc" logger's records, so logging's last resort would print them on stderr), the
// lines of a call that raises are not handed on: the exception says it once.
#include <pybind11/pybind11.h>

#include "errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "log_bridge.h"

namespace zorvan_python {

namespace py = pybind11;

namespace {

// A socket path holds at most this many bytes (sun_path less its terminating NUL).
constexpr size_t kMaxSocketPath = 107;

std::string too_long(const std::string& path) {
    return "the path is " + std::to_string(path.size()) + " bytes long; a socket path holds at most " +
           std::to_string(kMaxSocketPath);
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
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

}  // namespace

[[noreturn]] void raise_failure(CallLog& log, int err, const std::string& what,
                                const std::string& why,
                                const std::optional<std::string>& path) {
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

std::optional<std::string> socket_filename(const std::string& path) {
    return path.empty() ? std::nullopt : std::optional<std::string>(path);
}

[[noreturn]] void raise_serve_failure(CallLog& log, int err, const std::string& path,
                                      const std::optional<mode_t>& mode, const std::string& busy) {
    raise_failure(log, err, path.empty() ? "cannot serve at an abstract address" : "cannot serve",
                  err == EBUSY ? busy : serve_reason(path, err, mode), socket_filename(path));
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

std::string serve_reason(const std::string& path, int err, const std::optional<mode_t>& mode) {
    struct stat st;
    const bool socket_there =
        !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    switch (err) {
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

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace zorvan_python
