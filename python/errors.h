// The OSError a failed call of the library raises, and the words that say why it failed
// (errors.cpp).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zorvan_python {

class CallLog;

// Raises the OSError subclass that `err` names (FileNotFoundError for ENOENT, and so on) with
// strerror "WHAT: WHY (strerror(err))" and `path` as filename, after the call's lines.
[[noreturn]] void raise_failure(CallLog& log, int err, const std::string& what,
                                const std::string& why,
                                const std::optional<std::string>& path = std::nullopt);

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
