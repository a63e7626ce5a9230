/* The C interface from a C99 program: one case per run, named on the command line. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capi_check.h"
#include "zorvan/region.h"

/* A created region: its properties, its bytes, its descriptor. */
static void case_create(void) {
    /* The count is taken before the region exists, so the two later comparisons show that the
       handle holds exactly one descriptor and that closing it gives that descriptor back. */
    int before = open_fd_count();
    zorvan_region* r = zorvan_region_create("capi-create", 8192);
    CHECK(r != NULL);
    if (r == NULL) {
        return;
    }
    CHECK(zorvan_region_size(r) == 8192);
    CHECK(strcmp(zorvan_region_name(r), "capi-create") == 0);
    CHECK(zorvan_region_writable(r) == 1);
    CHECK(zorvan_region_fd(r) >= 0);
    CHECK((fcntl(zorvan_region_fd(r), F_GETFD) & FD_CLOEXEC) != 0);
    CHECK(open_fd_count() == before + 1);
    /* Writing "z" and its terminator into bytes 8190 and 8191, the last two of the 8192, shows
       that the whole requested size is mapped and writable. */
    memcpy((char*)zorvan_region_data(r) + 8190, "z", 2);
    CHECK(((const char*)zorvan_region_data(r))[8190] == 'z');
    zorvan_region_close(r);
    CHECK(open_fd_count() == before);
}

/* Served by this process, attached by a forked child that checks the bytes, writes its own and
 * wakes the parent through a word. */
static void case_share_across_fork(void) {
    char sock[128];
    zorvan_region* r = zorvan_region_create("capi-share", 4096);
    uint32_t seq = 0;
    pid_t child;
    int status = 0;
    CHECK(r != NULL);
    if (r == NULL) {
        return;
    }
    path_in_dir(sock, sizeof(sock), "share.sock");
    /* The parent's text goes in before serving, at offset 64, so it is already there when the
       child maps the region. The child writes at 128, which keeps the two strings apart. */
    strcpy((char*)zorvan_region_data(r) + 64, "from parent");
    CHECK(zorvan_region_serve(r, sock) == 0);
    /* The fork comes after serve, so the socket file already exists when the child tries to
       attach. */
    child = fork();
    if (child == 0) {
        zorvan_region* peer = zorvan_region_attach(sock, 5000);
        int ok = peer != NULL && zorvan_region_size(peer) == 4096 &&
                 strcmp((const char*)zorvan_region_data(peer) + 64, "from parent") == 0;
        if (ok) {
            strcpy((char*)zorvan_region_data(peer) + 128, "from child");
            /* The child writes its string before it bumps word 0 from 0 to 1. By the time the
               parent sees 1, the text at 128 is in place. Waking with INT_MAX wakes every waiter
               on the word. */
            ok = zorvan_region_fetch_add_word(peer, 0, 1, NULL) == 0 &&
                 zorvan_region_wake_word(peer, 0, INT_MAX) >= 0;
        }
        /* peer may be NULL here, and closing NULL does nothing. */
        zorvan_region_close(peer);
        /* The exit status is the child's whole verdict: 0 when attach, both reads and both word
           calls succeeded, and 1 otherwise. The parent checks it after waitpid. */
        _exit(ok ? 0 : 1);
    }
    CHECK(child > 0);
    /* The word goes from 0 to 1 once the child has written. */
    while (zorvan_region_load_word(r, 0, &seq) == 0 && seq == 0) {
        if (zorvan_region_wait_word(r, 0, 0, 10000) < 0) {
            CHECK(errno != ETIMEDOUT);
            break;
        }
    }
    CHECK(seq == 1);
    CHECK(strcmp((const char*)zorvan_region_data(r) + 128, "from child") == 0);
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    /* Stopping removes the socket file, and the access check below confirms it. The mapping stays
       usable until close. */
    zorvan_region_stop(r);
    CHECK(access(sock, F_OK) != 0);
    zorvan_region_close(r);
}

/* After set_read_only, later attaches map read-only while the creator keeps writing. */
static void case_read_only(void) {
    char sock[128];
    zorvan_region* r = zorvan_region_create("capi-ro", 4096);
    zorvan_region* peer;
    uint32_t previous = 7;
    CHECK(r != NULL);
    if (r == NULL) {
        return;
    }
    path_in_dir(sock, sizeof(sock), "ro.sock");
    /* Read-only is set before serving, so every attach that follows gets a read-only mapping. */
    CHECK(zorvan_region_set_read_only(r) == 0);
    CHECK(zorvan_region_serve(r, sock) == 0);
    peer = zorvan_region_attach(sock, 5000);
    CHECK(peer != NULL);
    if (peer != NULL) {
        CHECK(zorvan_region_writable(peer) == 0);
        /* Through the read-only mapping a write to a word is refused with EACCES. */
        CHECK_FAILS(zorvan_region_fetch_add_word(peer, 0, 1, NULL) < 0, EACCES);
        /* previous starts at 7, so reading 0 here shows that fetch_add stored the old value. Word
           0 goes from 0 to 5 through the creator's writable mapping. */
        CHECK(zorvan_region_fetch_add_word(r, 0, 5, &previous) == 0);
        CHECK(previous == 0);
        /* The peer sees the creator's 5 through the shared memory. */
        CHECK(zorvan_region_load_word(peer, 0, &previous) == 0 && previous == 5);
        /* Asking again changes nothing and still succeeds. */
        CHECK(zorvan_region_set_read_only(r) == 0);
    }
    /* peer may be NULL if the attach failed, and closing NULL does nothing. */
    zorvan_region_close(peer);
    zorvan_region_close(r);
}

/* A region that has given up PROT_EXEC still becomes read-only (PROT_READ alone). */
static void case_read_only_without_exec(void) {
    zorvan_region* r = zorvan_region_create("capi-ro-noexec", 4096);
    char proc[64];
    int fd;
    zorvan_region* peer;
    CHECK(r != NULL);
    if (r == NULL) {
        return;
    }
    /* This drops PROT_EXEC and keeps read and write. EOPNOTSUPP is the only failure accepted, and
       in that case the test is skipped, not failed. */
    if (zorvan_region_set_prot(r, PROT_READ | PROT_WRITE) != 0) {
        CHECK(errno == EOPNOTSUPP); /* the kernel cannot record the loss of PROT_EXEC */
        fprintf(stderr, "skipped: PROT_EXEC cannot be given up here\n");
        zorvan_region_close(r);
        return;
    }
    CHECK(zorvan_region_set_read_only(r) == 0);
    snprintf(proc, sizeof(proc), "/proc/self/fd/%d", zorvan_region_fd(r));
    /* The region's own descriptor is reopened through /proc for read and write. The peer still
       comes out unwritable, so read-only here follows from the region, not from how the descriptor
       was opened. */
    fd = open(proc, O_RDWR | O_CLOEXEC);
    CHECK(fd >= 0);
    peer = zorvan_region_attach_fd(fd);
    CHECK(peer != NULL && zorvan_region_writable(peer) == 0);
    /* attach_fd takes the descriptor only on success, so on failure the test closes it itself. */
    if (peer == NULL) {
        close(fd);
    }
    zorvan_region_close(peer);
    zorvan_region_close(r);
}

/* A descriptor opened for reading only maps read-only; the handle owns it on success, the
 * caller keeps it on failure. */
static void case_attach_fd(void) {
    char proc[64];
    int fd;
    int pipe_fds[2];
    zorvan_region* r = zorvan_region_create("capi-fd", 4096);
    zorvan_region* ro;
    CHECK(r != NULL);
    if (r == NULL) {
        return;
    }
    snprintf(proc, sizeof(proc), "/proc/self/fd/%d", zorvan_region_fd(r));
    /* Opening the same memory read-only through /proc gives a descriptor that cannot back a
       writable mapping. */
    fd = open(proc, O_RDONLY | O_CLOEXEC);
    CHECK(fd >= 0);
    ro = zorvan_region_attach_fd(fd);
    CHECK(ro != NULL);
    if (ro != NULL) {
        CHECK(zorvan_region_fd(ro) == fd);
        CHECK(zorvan_region_writable(ro) == 0);
        CHECK(zorvan_region_size(ro) == 4096);
        zorvan_region_close(ro);
        /* After close the descriptor is invalid (EBADF), which shows the handle owned it. */
        CHECK(fcntl(fd, F_GETFD) < 0 && errno == EBADF);
    }
    CHECK(pipe(pipe_fds) == 0);
    /* A pipe is not a region and is refused with ENOTTY. The next check shows the caller still
       holds the descriptor. */
    CHECK_FAILS(zorvan_region_attach_fd(pipe_fds[0]) == NULL, ENOTTY);
    CHECK(fcntl(pipe_fds[0], F_GETFD) >= 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    CHECK_FAILS(zorvan_region_attach_fd(-1) == NULL, EBADF);
    zorvan_region_close(r);
}

/* A socket that accepts connections (the kernel's backlog) and never answers. */
static int silent_listener(const char* path) {
    struct sockaddr_un addr;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path);
    /* Backlog 4 lets a connect complete without any accept. An attach therefore connects, gets no
       answer, and runs out its timeout. */
    if (fd < 0 || bind(fd, (const struct sockaddr*)&addr, sizeof(addr)) != 0 ||
        listen(fd, 4) != 0) {
        return -1;
    }
    return fd;
}

/* Each refusal with its errno. */
static void case_errors(void) {
    char sock[128];
    char file[128];
    char missing[128];
    char silent[128];
    char long_path[200];
    zorvan_region* r = zorvan_region_create("capi-errors", 4096);
    zorvan_attach_options other_uid = ZORVAN_ATTACH_OPTIONS_INIT;
    zorvan_serve_options nobody = ZORVAN_SERVE_OPTIONS_INIT;
    uid_t not_me = getuid() + 1;
    int listener;
    int fd;
    CHECK(r != NULL);
    if (r == NULL) {
        return;
    }
    path_in_dir(sock, sizeof(sock), "errors.sock");
    path_in_dir(file, sizeof(file), "plain-file");
    path_in_dir(missing, sizeof(missing), "no-such-dir/x.sock");
    path_in_dir(silent, sizeof(silent), "silent.sock");
    /* 199 characters after the leading slash, longer than sun_path, so the path cannot be put into
       a socket address. */
    memset(long_path, 'a', sizeof(long_path) - 1);
    long_path[0] = '/';
    long_path[sizeof(long_path) - 1] = '\0';

    CHECK_FAILS(zorvan_region_create(NULL, 4096) == NULL, EINVAL);
    CHECK_FAILS(zorvan_region_create("zero", 0) == NULL, EINVAL);

    /* The parent directory does not exist, so there is nothing to connect to: ENOENT. */
    CHECK_FAILS(zorvan_region_attach(missing, 1000) == NULL, ENOENT);
    CHECK_FAILS(zorvan_region_attach(NULL, 1000) == NULL, EINVAL);
    CHECK_FAILS(zorvan_region_attach(long_path, 1000) == NULL, ENAMETOOLONG);
    listener = silent_listener(silent);
    CHECK(listener >= 0);
    /* With only 100 ms the attach gives up on the silent listener with ETIMEDOUT. */
    CHECK_FAILS(zorvan_region_attach(silent, 100) == NULL, ETIMEDOUT);
    close(listener);
    /* The file stays behind with no server: refused. */
    CHECK_FAILS(zorvan_region_attach(silent, 1000) == NULL, ECONNREFUSED);

    fd = open(file, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    CHECK(fd >= 0);
    close(fd);
    /* An existing plain file at the path is refused with EEXIST; serve does not replace it. */
    CHECK_FAILS(zorvan_region_serve(r, file) < 0, EEXIST);
    CHECK_FAILS(zorvan_region_serve(r, missing) < 0, ENOENT);
    CHECK_FAILS(zorvan_region_serve(NULL, sock) < 0, EINVAL);
    CHECK_FAILS(zorvan_region_serve(r, NULL) < 0, EINVAL);
    /* A count of 1 with no allow_uids set describes no valid list: EINVAL. */
    nobody.allow_uid_count = 1;
    CHECK_FAILS(zorvan_region_serve_with(r, sock, &nobody) < 0, EINVAL);
    nobody.allow_uids = &not_me;
    /* Only getuid() + 1 may attach. This process's own attach below is therefore turned away with
       EACCES. */
    CHECK(zorvan_region_serve_with(r, sock, &nobody) == 0);
    /* Serving again: the same path and options change nothing; anything else is EBUSY, so
     * that nobody believes other allow lists hold. */
    CHECK(zorvan_region_serve_with(r, sock, &nobody) == 0);
    CHECK_FAILS(zorvan_region_serve(r, sock) < 0, EBUSY);
    CHECK_FAILS(zorvan_region_serve_with(r, file, &nobody) < 0, EBUSY);
    CHECK_FAILS(zorvan_region_attach(sock, 5000) == NULL, EACCES);
    other_uid.timeout_ms = 5000;
    other_uid.check_server_uid = 1;
    other_uid.server_uid = not_me;
    /* The server runs under this process's uid, not not_me, so the client-side check fails with
       EPERM. */
    CHECK_FAILS(zorvan_region_attach_with(sock, &other_uid) == NULL, EPERM);

    /* Word offsets 2 and 4094 are not multiples of 4, and 4096 lies at the end of the 4096-byte
       region. Each is refused. */
    CHECK_FAILS(zorvan_region_load_word(r, 2, NULL) < 0, EINVAL);
    CHECK_FAILS(zorvan_region_load_word(r, 4096, NULL) < 0, EINVAL);
    CHECK_FAILS(zorvan_region_fetch_add_word(r, 4094, 1, NULL) < 0, EINVAL);
    /* Word 0 stays 0 and nobody wakes it, so the 10 ms wait ends with ETIMEDOUT. */
    CHECK_FAILS(zorvan_region_wait_word(r, 0, 0, 10) < 0, ETIMEDOUT);
    CHECK_FAILS(zorvan_region_wait_word(r, 0, 0, -2) < 0, EINVAL);
    CHECK_FAILS(zorvan_region_wake_word(r, 0, 0) < 0, EINVAL);
    /* 0x100 is not a protection flag combination this call accepts. */
    CHECK_FAILS(zorvan_region_set_prot(r, 0x100) < 0, EINVAL);
    CHECK_FAILS(zorvan_set_log_level(256) < 0, EINVAL);

    CHECK_FAILS(zorvan_region_data(NULL) == NULL, EINVAL);
    CHECK_FAILS(zorvan_region_size(NULL) == 0, EINVAL);
    CHECK_FAILS(zorvan_region_name(NULL) == NULL, EINVAL);
    CHECK_FAILS(zorvan_region_fd(NULL) < 0, EINVAL);
    CHECK_FAILS(zorvan_region_set_read_only(NULL) < 0, EINVAL);
    /* writable(NULL) answers 0 like any unwritable region and is not checked for errno. */
    CHECK(zorvan_region_writable(NULL) == 0);
    zorvan_region_close(r);
}

/* Stopping, closing and setting the sink keep errno; closing NULL does nothing. */
static void case_errno_kept(void) {
    char sock[128];
    zorvan_region* r = zorvan_region_create("capi-errno", 4096);
    CHECK(r != NULL);
    if (r == NULL) {
        return;
    }
    path_in_dir(sock, sizeof(sock), "errno.sock");
    CHECK(zorvan_region_serve(r, sock) == 0);
    /* Any of the calls below that touched errno would replace EXDEV and fail the checks. */
    errno = EXDEV;
    zorvan_region_stop(r);
    CHECK(errno == EXDEV);
    zorvan_region_close(r);
    CHECK(errno == EXDEV);
    zorvan_region_close(NULL);
    zorvan_region_stop(NULL);
    CHECK(zorvan_set_log_sink(NULL, NULL) == 0);
    CHECK(errno == EXDEV);
}

/* Holds what capture_line last saw, plus how many times it was called. tag and line are cut to
   their buffers by snprintf. */
struct captured {
    int calls;
    int level;
    char tag[64];
    char line[1100];
};

/* context is the &seen that case_log_sink passes to zorvan_set_log_sink. */
static void capture_line(int level, const char* tag, const char* line, void* context) {
    struct captured* seen = (struct captured*)context;
    seen->calls++;
    seen->level = level;
    snprintf(seen->tag, sizeof(seen->tag), "%s", tag);
    snprintf(seen->line, sizeof(seen->line), "%s", line);
}

/* The sink receives failures' lines with their level and tag, and the threshold drops lines. */
static void case_log_sink(void) {
    struct captured seen;
    zorvan_region* r = zorvan_region_create("capi-log", 4096);
    CHECK(r != NULL);
    if (r == NULL) {
        return;
    }
    memset(&seen, 0, sizeof(seen));
    CHECK(zorvan_set_log_sink(capture_line, &seen) == 0);
    /* Misaligned offset 3 fails, and that failure must produce exactly one ERROR line, tagged
       "SharedMemory", starting with "[SharedMemory E]" and ending in a newline. */
    CHECK_FAILS(zorvan_region_load_word(r, 3, NULL) < 0, EINVAL);
    CHECK(seen.calls == 1);
    CHECK(seen.level == ZORVAN_LOG_ERROR);
    CHECK(strcmp(seen.tag, "SharedMemory") == 0);
    CHECK(strstr(seen.line, "[SharedMemory E]") == seen.line);
    CHECK(strchr(seen.line, '\n') != NULL);

    /* With the threshold above ERROR, the same failure logs nothing: calls stays 1. */
    CHECK(zorvan_set_log_level(ZORVAN_LOG_ERROR + 1) == 0);
    CHECK_FAILS(zorvan_region_load_word(r, 3, NULL) < 0, EINVAL);
    CHECK(seen.calls == 1);
    CHECK(zorvan_set_log_level(ZORVAN_LOG_INFO) == 0);

    /* Removing the sink stops lines from reaching capture_line, and the seen struct is not touched
       after this. */
    CHECK(zorvan_set_log_sink(NULL, NULL) == 0);
    CHECK_FAILS(zorvan_region_load_word(r, 3, NULL) < 0, EINVAL);
    CHECK(seen.calls == 1);
    zorvan_region_close(r);
}

/* The socket file's mode as asked. */
static void case_serve_mode(void) {
    char sock[128];
    struct stat st;
    zorvan_serve_options options = ZORVAN_SERVE_OPTIONS_INIT;
    zorvan_region* r = zorvan_region_create("capi-mode", 4096);
    zorvan_region* peer;
    CHECK(r != NULL);
    if (r == NULL) {
        return;
    }
    path_in_dir(sock, sizeof(sock), "mode.sock");
    options.socket_mode = 0600;
    CHECK(zorvan_region_serve_with(r, sock, &options) == 0);
    /* Masking with 07777 compares only the permission bits, leaving out the socket type bits. */
    CHECK(stat(sock, &st) == 0 && (st.st_mode & 07777) == 0600);
    /* NULL options are accepted for attach, as they are for serve. */
    peer = zorvan_region_attach_with(sock, NULL);
    CHECK(peer != NULL);
    zorvan_region_close(peer);
    zorvan_region_close(r);
    /* Close without a stop still removes the socket file. */
    CHECK(access(sock, F_OK) != 0);
}

/* A listening socket the process was given: served, its file and its listening left alone. */
static void case_serve_fd(void) {
    char sock[128];
    struct sockaddr_un addr;
    int given;
    int listening = 0;
    socklen_t len = sizeof(listening);
    zorvan_region* r = zorvan_region_create("capi-serve-fd", 4096);
    zorvan_region* peer;
    CHECK(r != NULL);
    if (r == NULL) {
        return;
    }
    path_in_dir(sock, sizeof(sock), "given.sock");
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, sock);
    given = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CHECK(given >= 0);
    CHECK(bind(given, (struct sockaddr*)&addr, sizeof(addr)) == 0);
    /* The test binds and listens itself, so the socket and its file belong to the caller. */
    CHECK(listen(given, 4) == 0);
    CHECK_FAILS(zorvan_region_serve_fd(NULL, given, NULL) < 0, EINVAL);
    CHECK_FAILS(zorvan_region_serve_fd(r, -1, NULL) < 0, EBADF);
    /* NULL options are accepted for serve_fd, and the already listening socket is served as given. */
    CHECK(zorvan_region_serve_fd(r, given, NULL) == 0);
    peer = zorvan_region_attach(sock, 5000);
    CHECK(peer != NULL);
    zorvan_region_close(peer);
    zorvan_region_stop(r);
    CHECK(access(sock, F_OK) == 0);
    /* Stopping leaves the file and the listening state alone (SO_ACCEPTCONN is still 1). Closing
       and unlinking stay the caller's job, as done below. */
    CHECK(getsockopt(given, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 1);
    zorvan_region_close(r);
    close(given);
    unlink(sock);
}

/* run_named_case looks up each name here as the single command-line argument. */
static const struct named_case cases[] = {
    {"create", case_create},
    {"share_across_fork", case_share_across_fork},
    {"read_only", case_read_only},
    {"read_only_without_exec", case_read_only_without_exec},
    {"attach_fd", case_attach_fd},
    {"errors", case_errors},
    {"errno_kept", case_errno_kept},
    {"log_sink", case_log_sink},
    {"serve_mode", case_serve_mode},
    {"serve_fd", case_serve_fd},
};

/* The exit status is 0 when every check passed, 1 when one failed, and 2 for bad usage or an
   unknown case. */
int main(int argc, char** argv) {
    return run_named_case(argc, argv, cases, sizeof(cases) / sizeof(cases[0]));
}
