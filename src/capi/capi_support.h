// What every call of the C interface does the same way: a missing argument is refused with
// one line, and nothing thrown inside the library gets past the interface.
#pragma once

#include <cerrno>
#include <cstring>
#include <new>

#include "zorvan/ipc/AndroidAshmem.h"
#include "zorvan/log.h"
#include "zorvan/region.h"

namespace Zorvan {
namespace capi {

// Refuses a missing argument: EINVAL with one Error line naming it, filed under the caller's
// tag, file, function and line.
inline bool refuse_null_at(const void* pointer, const char* what, const char* tag,
                           const char* file, const char* func, int line) {
    if (pointer != nullptr) {
        return false;
    }
    errno = EINVAL;
    zorvan_log(Error, tag, zorvan_get_src_name(file), func, line, "%s is NULL. error info %s\n",
               what, strerror(errno));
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

// Whether each allow list that `options` counts entries of is given (NULL options: yes).
inline bool allow_lists_given(const zorvan_serve_options* options) {
    return options == nullptr ||
           ((options->allow_uid_count == 0 || options->allow_uids != nullptr) &&
            (options->allow_gid_count == 0 || options->allow_gids != nullptr));
}

// The C++ form of `options` (NULL: every client, the umask's mode), whose allow lists are
// given. May throw std::bad_alloc.
inline IPC::ServeOptions to_serve_options(const zorvan_serve_options* options) {
    IPC::ServeOptions out;
    if (options != nullptr) {
        out.allow_uids.assign(options->allow_uids,
                              options->allow_uids + options->allow_uid_count);
        out.allow_gids.assign(options->allow_gids,
                              options->allow_gids + options->allow_gid_count);
        out.socket_mode = options->socket_mode;
    }
    return out;
}

// The C++ form of `options` (NULL: no time limit, any server).
inline IPC::AttachOptions to_attach_options(const zorvan_attach_options* options) {
    IPC::AttachOptions out;
    if (options != nullptr) {
        out.timeout_ms = options->timeout_ms;
        if (options->check_server_uid != 0) {
            out.server_uid = options->server_uid;
        }
    }
    return out;
}

}  // namespace capi
}  // namespace Zorvan

// True, with errno EINVAL and one line, when `pointer` is NULL; `kTag` is the calling file's.
#define ZORVAN_CAPI_REFUSE_NULL(pointer, what) \
    ::Zorvan::capi::refuse_null_at((pointer), (what), kTag, __FILE__, __func__, __LINE__)

// True, with errno EINVAL and one line, when serve options count entries of an allow list
// that is NULL; `kTag` is the calling file's.
#define ZORVAN_CAPI_REFUSE_ALLOW_LISTS(options)     \
    (!::Zorvan::capi::allow_lists_given(options) && \
     ZORVAN_CAPI_REFUSE_NULL(nullptr, "an allow list with entries"))
