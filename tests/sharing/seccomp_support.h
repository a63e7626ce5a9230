// Seccomp filters that put the calling process in the situations a deployment may impose: a
// container runtime that refuses unshare(), a kernel without SO_PASSRIGHTS, and a supervisor
// that acts between two system calls of the library. Filters apply to the calling thread and
// the threads it makes afterwards, for the rest of the process: install them in a forked child.
#pragma once

#include <functional>
#include <string>

namespace zorvan_sharing {

struct FilterRules {
    bool refuse_unshare = false;   // unshare() fails with EPERM
    bool hide_passrights = false;  // setsockopt(SOL_SOCKET, SO_PASSRIGHTS) fails with ENOPROTOOPT
    bool watch_stat = false;       // every newfstatat stops until the listener answers
};

// Sets no_new_privs and installs a filter with `rules`. The listener descriptor when
// watch_stat is set, 0 when installed without one, -1 on failure.
int install_filter(const FilterRules& rules);

// Answers every stopped system call on `listener` (letting it go on) until the process on the
// other end has ended, calling `before_continue` first for each. False when the listener
// failed.
bool supervise(int listener, const std::function<void()>& before_continue);

}  // namespace zorvan_sharing
