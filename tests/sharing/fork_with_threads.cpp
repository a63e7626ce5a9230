// The sharing tests fork children that run a server thread of their own (seccomp filters and
// other users can only be tried in a process of their own). ThreadSanitizer would end such a
// child: a process forked from a threaded one may make threads here, the tests know.
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
