/* Channels through the C interface from a C99 program: one case per run, named on the command
 * line. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capi_check.h"
#include "zorvan/channel.h"
#include "zorvan/region.h"

#define WAIT_MS 30000 /* for what must come: generous, never reached when it works */

/* 1 when `fd` is readable now. */
static int readable(int fd) {
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) != 0;
}

static zorvan_publisher* serve_channel(const char* sock, size_t message_size, size_t capacity,
                                       int overflow) {
    zorvan_publisher* p = zorvan_publisher_create("capi-channel", message_size, capacity, overflow);
    CHECK(p != NULL);
    if (p != NULL && zorvan_publisher_serve(p, sock) != 0) {
        CHECK(!"serve");
        zorvan_publisher_close(p);
        return NULL;
    }
    return p;
}

#define MESSAGES 20   /* more than the ring holds: the publisher waits for the child too */
#define ABORTED_AT 5  /* a loan given back before this message: never delivered */

static void message_text(char* out, size_t size, int i) {
    snprintf(out, size, "message %d", i);
}

/* The forked subscriber: reads every message in order, alternately copied out and peeked in
 * place, then the empty last one, then EPIPE once the publisher has closed. Its exit status
 * is its number of failed checks. */
static void subscribe_in_child(const char* sock, int ready_fd) {
    zorvan_subscriber* s = zorvan_subscriber_attach(sock, WAIT_MS);
    char expected[64];
    char buffer[64];
    char ok = s != NULL ? 'y' : 'n';
    const void* data;
    size_t size = 0;
    int i;
    CHECK(write(ready_fd, &ok, 1) == 1);
    close(ready_fd);
    if (s == NULL) {
        _exit(1);
    }
    for (i = 0; i < MESSAGES; i++) {
        message_text(expected, sizeof(expected), i);
        if (i % 2 == 0) {
            ssize_t n = zorvan_subscriber_receive(s, buffer, sizeof(buffer), WAIT_MS);
            CHECK(n == (ssize_t)strlen(expected) + 1);
            CHECK(n > 0 && strcmp(buffer, expected) == 0);
        } else {
            data = zorvan_subscriber_peek(s, &size, WAIT_MS);
            CHECK(data != NULL && size == strlen(expected) + 1);
            CHECK(data != NULL && strcmp((const char*)data, expected) == 0);
            /* Peeking again before the release gives the same message. */
            CHECK(zorvan_subscriber_peek(s, &size, 0) == data);
            zorvan_subscriber_release(s);
        }
    }
    CHECK(zorvan_subscriber_receive(s, NULL, 0, WAIT_MS) == 0); /* the empty message */
    CHECK_FAILS(zorvan_subscriber_peek(s, &size, WAIT_MS) == NULL, EPIPE);
    CHECK(readable(zorvan_subscriber_fd(s)));
    CHECK(zorvan_subscriber_lost(s) == 0);
    zorvan_subscriber_close(s);
    _exit(failures > 125 ? 125 : failures);
}

/* A publisher and a forked subscriber: every message arrives once, in order, whole, through
 * both ways of publishing and both ways of reading; an aborted loan never arrives. */
static void case_exchange_across_fork(void) {
    char sock[128];
    char text[64];
    int ready[2];
    char answer = 0;
    pid_t child;
    int status = 0;
    int i;
    zorvan_publisher* p;
    path_in_dir(sock, sizeof(sock), "exchange.sock");
    p = serve_channel(sock, 64, 8, ZORVAN_OVERFLOW_BLOCK);
    if (p == NULL) {
        return;
    }
    CHECK(pipe(ready) == 0);
    child = fork();
    if (child == 0) {
        close(ready[0]);
        subscribe_in_child(sock, ready[1]);
    }
    CHECK(child > 0);
    close(ready[1]);
    CHECK(read(ready[0], &answer, 1) == 1 && answer == 'y');
    close(ready[0]);
    /* Live before its attach returned. */
    CHECK(zorvan_publisher_subscribers(p) == 1);
    for (i = 0; i < MESSAGES; i++) {
        message_text(text, sizeof(text), i);
        if (i == ABORTED_AT) {
            void* slot = zorvan_publisher_loan(p, sizeof(text), WAIT_MS);
            CHECK(slot != NULL);
            if (slot != NULL) {
                strcpy((char*)slot, "aborted");
            }
            zorvan_publisher_abort(p);
        }
        if (i % 3 == 0) {
            void* slot = zorvan_publisher_loan(p, strlen(text) + 1, WAIT_MS);
            CHECK(slot != NULL);
            if (slot == NULL) {
                break;
            }
            memcpy(slot, text, strlen(text) + 1);
            CHECK(zorvan_publisher_commit(p, strlen(text) + 1) == 0);
        } else {
            CHECK(zorvan_publisher_send(p, text, strlen(text) + 1, WAIT_MS) == 0);
        }
    }
    CHECK(zorvan_publisher_send(p, NULL, 0, WAIT_MS) == 0);
    zorvan_publisher_close(p);
    CHECK(access(sock, F_OK) != 0);
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct overflow_case {
    const char* label;
    int overflow;
    int full_errno; /* what loan and send into the full ring give; 0: they succeed */
};

/* Each constant names its policy: a subscriber that reads nothing fills the ring, and the next
 * loan or send waits (Block, timing out at once here), fails (Fail) or overwrites (Overwrite:
 * the subscriber then skips to the oldest message left and counts the one it lost). */
static void case_overflow(void) {
    static const struct overflow_case cases[] = {
        {"block", ZORVAN_OVERFLOW_BLOCK, ETIMEDOUT},
        {"fail", ZORVAN_OVERFLOW_FAIL, EAGAIN},
        {"overwrite", ZORVAN_OVERFLOW_OVERWRITE, 0},
    };
    size_t c;
    for (c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
        const struct overflow_case* oc = &cases[c];
        char sock[128];
        zorvan_publisher* p;
        zorvan_subscriber* s;
        uint32_t value = 0;
        uint32_t seq;
        void* slot;
        path_in_dir(sock, sizeof(sock), oc->label);
        p = serve_channel(sock, sizeof(uint32_t), 4, oc->overflow);
        s = zorvan_subscriber_attach(sock, WAIT_MS);
        CHECK(s != NULL);
        if (p == NULL || s == NULL) {
            zorvan_subscriber_close(s);
            zorvan_publisher_close(p);
            continue;
        }
        for (seq = 0; seq < 4; seq++) {
            CHECK(zorvan_publisher_send(p, &seq, sizeof(seq), 0) == 0);
        }
        slot = zorvan_publisher_loan(p, sizeof(seq), 0);
        if (oc->full_errno != 0) {
            CHECK_FAILS(slot == NULL, oc->full_errno);
            CHECK_FAILS(zorvan_publisher_send(p, &seq, sizeof(seq), 0) < 0, oc->full_errno);
            CHECK(zorvan_subscriber_receive(s, &value, sizeof(value), 0) == sizeof(value));
            CHECK(value == 0);
            /* One read makes room for one more. */
            CHECK(zorvan_publisher_send(p, &seq, sizeof(seq), 0) == 0);
            CHECK(zorvan_subscriber_lost(s) == 0);
        } else {
            CHECK(slot != NULL);
            zorvan_publisher_abort(p);
            CHECK(zorvan_publisher_send(p, &seq, sizeof(seq), 0) == 0);
            CHECK(zorvan_subscriber_receive(s, &value, sizeof(value), 0) == sizeof(value));
            CHECK(value == 1);
            CHECK(zorvan_subscriber_lost(s) == 1);
        }
        if (failures != 0) {
            fprintf(stderr, "in the %s case\n", oc->label);
        }
        zorvan_subscriber_close(s);
        zorvan_publisher_close(p);
    }
}

/* Stopping keeps the attached subscribers and lets no new one in; closing gives them what was
 * committed, then EPIPE, and wakes their descriptor. Nothing is left open. */
static void case_stop_and_close(void) {
    char sock[128];
    char buffer[16];
    size_t size = 0;
    int before = open_fd_count();
    zorvan_publisher* p;
    zorvan_subscriber* s;
    int fd;
    path_in_dir(sock, sizeof(sock), "close.sock");
    p = serve_channel(sock, sizeof(buffer), 4, ZORVAN_OVERFLOW_BLOCK);
    s = zorvan_subscriber_attach(sock, WAIT_MS);
    CHECK(s != NULL);
    if (p == NULL || s == NULL) {
        zorvan_subscriber_close(s);
        zorvan_publisher_close(p);
        return;
    }
    fd = zorvan_subscriber_fd(s);
    CHECK(fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    /* The descriptor is woken by commits once the subscriber has found the ring empty. */
    CHECK_FAILS(zorvan_subscriber_peek(s, &size, 0) == NULL, ETIMEDOUT);
    CHECK(!readable(fd));
    zorvan_publisher_stop(p);
    CHECK(access(sock, F_OK) != 0);
    CHECK_FAILS(zorvan_subscriber_attach(sock, WAIT_MS) == NULL, ENOENT);
    CHECK(zorvan_publisher_send(p, "one", 4, 0) == 0);
    CHECK(zorvan_publisher_send(p, "two", 4, 0) == 0);
    CHECK(readable(fd));
    zorvan_publisher_close(p);
    CHECK(zorvan_subscriber_receive(s, buffer, sizeof(buffer), 0) == 4);
    CHECK(strcmp(buffer, "one") == 0);
    CHECK(zorvan_subscriber_receive(s, buffer, sizeof(buffer), 0) == 4);
    CHECK(strcmp(buffer, "two") == 0);
    CHECK(readable(fd));
    CHECK_FAILS(zorvan_subscriber_receive(s, buffer, sizeof(buffer), WAIT_MS) < 0, EPIPE);
    CHECK_FAILS(zorvan_subscriber_peek(s, &size, 0) == NULL, EPIPE);
    zorvan_subscriber_close(s);
    CHECK(open_fd_count() == before);
}

/* Each refusal with its errno: NULL arguments, options that make no channel, sizes that do not
 * fit, a loan at the wrong time, and servers that are not what the subscriber asked for. */
static void case_errors(void) {
    char sock[128];
    char region_sock[128];
    char missing[128];
    char buffer[8];
    size_t size = 0;
    uid_t not_me = getuid() + 1;
    zorvan_serve_options half_list = ZORVAN_SERVE_OPTIONS_INIT;
    zorvan_attach_options other_uid = ZORVAN_ATTACH_OPTIONS_INIT;
    zorvan_publisher* p;
    zorvan_subscriber* s;
    zorvan_region* region;
    path_in_dir(sock, sizeof(sock), "errors.sock");
    path_in_dir(region_sock, sizeof(region_sock), "region.sock");
    path_in_dir(missing, sizeof(missing), "missing.sock");

    CHECK_FAILS(zorvan_publisher_create(NULL, 8, 4, ZORVAN_OVERFLOW_BLOCK) == NULL, EINVAL);
    CHECK_FAILS(zorvan_publisher_create("bad", 8, 4, 3) == NULL, EINVAL);
    CHECK_FAILS(zorvan_publisher_create("bad", 8, 4, -1) == NULL, EINVAL);
    CHECK_FAILS(zorvan_publisher_create("bad", 8, 3, ZORVAN_OVERFLOW_BLOCK) == NULL, EINVAL);
    CHECK_FAILS(zorvan_publisher_create("bad", 0, 4, ZORVAN_OVERFLOW_BLOCK) == NULL, EINVAL);

    CHECK_FAILS(zorvan_publisher_serve(NULL, sock) < 0, EINVAL);
    CHECK_FAILS(zorvan_publisher_serve_with(NULL, sock, NULL) < 0, EINVAL);
    CHECK_FAILS(zorvan_publisher_loan(NULL, 1, 0) == NULL, EINVAL);
    CHECK_FAILS(zorvan_publisher_commit(NULL, 1) < 0, EINVAL);
    CHECK_FAILS(zorvan_publisher_send(NULL, "x", 1, 0) < 0, EINVAL);
    CHECK_FAILS(zorvan_publisher_subscribers(NULL) == 0, EINVAL);
    CHECK_FAILS(zorvan_subscriber_attach(NULL, 0) == NULL, EINVAL);
    CHECK_FAILS(zorvan_subscriber_attach_with(NULL, NULL) == NULL, EINVAL);
    CHECK_FAILS(zorvan_subscriber_peek(NULL, &size, 0) == NULL, EINVAL);
    CHECK_FAILS(zorvan_subscriber_receive(NULL, buffer, sizeof(buffer), 0) < 0, EINVAL);
    CHECK_FAILS(zorvan_subscriber_lost(NULL) == 0, EINVAL);
    CHECK_FAILS(zorvan_subscriber_fd(NULL) < 0, EINVAL);
    /* The calls that end something take NULL and keep errno. */
    errno = EXDEV;
    zorvan_publisher_stop(NULL);
    zorvan_publisher_abort(NULL);
    zorvan_publisher_close(NULL);
    zorvan_subscriber_release(NULL);
    zorvan_subscriber_close(NULL);
    CHECK(errno == EXDEV);

    p = zorvan_publisher_create("capi-errors", sizeof(buffer), 4, ZORVAN_OVERFLOW_FAIL);
    CHECK(p != NULL);
    if (p == NULL) {
        return;
    }
    CHECK_FAILS(zorvan_publisher_serve(p, NULL) < 0, EINVAL);
    half_list.allow_uid_count = 1;
    CHECK_FAILS(zorvan_publisher_serve_with(p, sock, &half_list) < 0, EINVAL);
    CHECK(zorvan_publisher_serve_with(p, sock, NULL) == 0);
    CHECK_FAILS(zorvan_publisher_send(p, NULL, 1, 0) < 0, EINVAL);
    CHECK_FAILS(zorvan_publisher_loan(p, sizeof(buffer) + 1, 0) == NULL, EMSGSIZE);
    CHECK_FAILS(zorvan_publisher_send(p, "too long", 9, 0) < 0, EMSGSIZE);
    CHECK_FAILS(zorvan_publisher_commit(p, 1) < 0, EINVAL); /* no loan out */
    CHECK(zorvan_publisher_loan(p, 1, 0) != NULL);
    CHECK_FAILS(zorvan_publisher_loan(p, 1, 0) == NULL, EBUSY);
    CHECK_FAILS(zorvan_publisher_commit(p, sizeof(buffer) + 1) < 0, EMSGSIZE);
    zorvan_publisher_abort(p);

    other_uid.timeout_ms = WAIT_MS;
    other_uid.check_server_uid = 1;
    other_uid.server_uid = not_me;
    CHECK_FAILS(zorvan_subscriber_attach_with(sock, &other_uid) == NULL, EPERM);
    CHECK_FAILS(zorvan_subscriber_attach(missing, WAIT_MS) == NULL, ENOENT);
    region = zorvan_region_create("capi-not-a-channel", 4096);
    CHECK(region != NULL && zorvan_region_serve(region, region_sock) == 0);
    CHECK_FAILS(zorvan_subscriber_attach(region_sock, WAIT_MS) == NULL, EPROTO);
    zorvan_region_close(region);

    s = zorvan_subscriber_attach(sock, WAIT_MS);
    CHECK(s != NULL);
    if (s != NULL) {
        CHECK_FAILS(zorvan_subscriber_peek(s, NULL, 0) == NULL, EINVAL);
        CHECK_FAILS(zorvan_subscriber_receive(s, NULL, 1, 0) < 0, EINVAL);
        CHECK_FAILS(zorvan_subscriber_receive(s, buffer, sizeof(buffer), 0) < 0, ETIMEDOUT);
        CHECK(zorvan_publisher_send(p, "1234567", 8, 0) == 0);
        /* Too small a buffer leaves the message unread. */
        CHECK_FAILS(zorvan_subscriber_receive(s, buffer, 7, 0) < 0, EMSGSIZE);
        CHECK_FAILS(zorvan_subscriber_receive(s, NULL, 0, 0) < 0, EMSGSIZE);
        CHECK(zorvan_subscriber_receive(s, buffer, sizeof(buffer), 0) == 8);
        CHECK(strcmp(buffer, "1234567") == 0);
    }
    zorvan_subscriber_close(s);
    zorvan_publisher_close(p);
}

static const struct named_case cases[] = {
    {"exchange_across_fork", case_exchange_across_fork},
    {"overflow", case_overflow},
    {"stop_and_close", case_stop_and_close},
    {"errors", case_errors},
};

int main(int argc, char** argv) {
    return run_named_case(argc, argv, cases, sizeof(cases) / sizeof(cases[0]));
}
