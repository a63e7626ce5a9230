// The OSError a failed call of the library raises, and the words that say why it failed
// (errors.cpp); and how a call that may block runs, so that its errno is kept for them.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/types.h>

#include <cerrno>
#include <optional>
#include <string>
#include <type_traits>

namespace zorvan_python {

class CallLog;

// Raises the OSError subclass that `err` names (FileNotFoundError for ENOENT, and so on) with
// strerror "WHAT: WHY (strerror(err))" and `path` as filename, after the call's lines.
[[noreturn]] void raise_failure(CallLog& log, int err, const std::string& what,
                                const std::string& why,
                                const std::optional<std::string>& path = std::nullopt);

// The filename an OSError names for the socket path `path`: none for the abstract address ("").
std::optional<std::string> socket_filename(const std::string& path);

// Raises what serve() at `path` ("": an abstract address) raises when the library fails with
// `err`; `busy` says why for EBUSY, which only the object served can explain.
[[noreturn]] void raise_serve_failure(CallLog& log, int err, const std::string& path,
                                      const std::optional<mode_t>& mode, const std::string& busy);

// What a call of the library returned and the errno it left.
template <typename Result>
struct Outcome {
    Result value;
    int err;
};

// Runs `call`, a call of the library that may block, with the GIL released. errno is read
// before the GIL is taken back.
template <typename Call>
Outcome<std::invoke_result_t<Call>> without_gil(Call call) {
    pybind11::gil_scoped_release release;
    const std::invoke_result_t<Call> value = call();
    return {value, errno};
}

// Why any call may fail: no descriptor left, no memory; "" for every other errno.
std::string shared_reasons(int err);

// Why attaching to the region served at `path` ("": the abstract address) failed with `err`.
std::string attach_reason(const std::string& path, int err, const std::optional<double>& timeout,
                          const std::optional<uid_t>& server_uid);

// Why serving at `path` ("": an abstract address) failed with `err`, for every errno but
// EBUSY, which only the region itself can explain.
std::string serve_reason(const std::string& path, int err, const std::optional<mode_t>& mode);

// `text` in single quotes, as a name stands in a message.
std::string quoted(const std::string& text);

}  // namespace zorvan_python
