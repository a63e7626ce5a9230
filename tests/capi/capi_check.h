/* What the C interface's test programs share: checks that count failures, a temporary
 * directory for socket files, a count of open descriptors, and running one named case. */
#ifndef ZORVAN_CAPI_CHECK_H
#define ZORVAN_CAPI_CHECK_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failures = 0;

#define CHECK(cond)                                                                     \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);    \
            failures++;                                                                 \
        }                                                                               \
    } while (0)

/* `call` must fail (-1 or NULL, as `failed` says) with errno `expected`. */
#define CHECK_FAILS(failed, expected)                                                   \
    do {                                                                                \
        int fails_ = (failed);                                                          \
        int errno_ = errno;                                                             \
        if (!fails_ || errno_ != (expected)) {                                          \
            fprintf(stderr, "%s:%d: %s: expected failure with %s, got %s (errno %d)\n", \
                    __FILE__, __LINE__, #failed, strerror(expected),                    \
                    fails_ ? "failure" : "success", errno_);                            \
            failures++;                                                                 \
        }                                                                               \
    } while (0)

static char dir[] = "/tmp/zorvan-capi.XXXXXX";

static inline void path_in_dir(char* out, size_t size, const char* name) {
    snprintf(out, size, "%s/%s", dir, name);
}

static inline int open_fd_count(void) {
    int count = 0;
    char path[64];
    int fd;
    for (fd = 0; fd < 1024; fd++) {
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
        if (access(path, F_OK) == 0) {
            count++;
        }
    }
    return count;
}

struct named_case {
    const char* name;
    void (*run)(void);
};

static inline void remove_dir(void) {
    char command[64];
    snprintf(command, sizeof(command), "rm -rf %s", dir);
    if (system(command) != 0) {
        fprintf(stderr, "cannot remove %s\n", dir);
    }
}

/* main(): runs the case named by the only argument in a fresh directory; 0 when every check
 * passed, 1 when one failed, 2 for a usage error or an unknown case. */
static inline int run_named_case(int argc, char** argv, const struct named_case* cases,
                                 size_t count) {
    size_t i;
    if (argc != 2) {
        fprintf(stderr, "usage: %s CASE\n", argv[0]);
        return 2;
    }
    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 2;
    }
    for (i = 0; i < count; i++) {
        if (strcmp(cases[i].name, argv[1]) == 0) {
            cases[i].run();
            remove_dir();
            if (failures != 0) {
                fprintf(stderr, "%s: %d check(s) failed\n", argv[1], failures);
                return 1;
            }
            return 0;
        }
    }
    remove_dir();
    fprintf(stderr, "no case %s\n", argv[1]);
    return 2;
}

#endif /* ZORVAN_CAPI_CHECK_H */
