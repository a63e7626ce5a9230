"""Every failure as the OSError subclass its errno names, with a message in words and the path
as filename; strings the library would cut at a NUL refused; the log printing a failure at
most once."""
import errno
import os
import socket
import subprocess
import sys
import threading

import pytest

import zorvan_ipc

NOT_ME = os.getuid() + 1


def served(sock_dir, **options):
    region = zorvan_ipc.Region.create("errors", 4096)
    path = os.path.join(sock_dir, "served.sock")
    region.serve(path, **options)
    return region, path


def stale_socket(sock_dir):
    path = os.path.join(sock_dir, "stale.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()
    return None, path


def silent_listener(sock_dir):
    """Accepts connections (the kernel's backlog) and never answers."""
    path = os.path.join(sock_dir, "silent.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(4)
    return s, path


def plain_file(sock_dir):
    path = os.path.join(sock_dir, "plain")
    open(path, "w").close()
    return None, path


def no_path(_):
    return None, None


# (case, errno, exception type, what failed, why, whether the path is the filename,
#  setup -> (keep-alive, path), call)
CASES = [
    ("attach_no_file", errno.ENOENT, FileNotFoundError, "cannot attach",
     "there is no file at this path", True,
     lambda d: (None, os.path.join(d, "missing.sock")), lambda p, _: zorvan_ipc.Region.attach(p)),
    ("attach_stale_socket", errno.ECONNREFUSED, ConnectionRefusedError, "cannot attach",
     "no server is listening on this socket file, which is stale", True,
     stale_socket, lambda p, _: zorvan_ipc.Region.attach(p)),
    ("attach_not_a_socket", errno.ECONNREFUSED, ConnectionRefusedError, "cannot attach",
     "the path is not a socket", True,
     plain_file, lambda p, _: zorvan_ipc.Region.attach(p)),
    ("attach_timeout", errno.ETIMEDOUT, TimeoutError, "cannot attach",
     "no answer from the server within 0.05 s", True,
     silent_listener, lambda p, _: zorvan_ipc.Region.attach(p, timeout=0.05)),
    ("attach_refused_by_allow_list", errno.EACCES, PermissionError, "cannot attach",
     "the server's allow lists refuse this client", True,
     lambda d: served(d, allow_uids=[NOT_ME]), lambda p, _: zorvan_ipc.Region.attach(p)),
    ("attach_server_of_other_uid", errno.EPERM, PermissionError, "cannot attach",
     "the server runs as another user than uid %d" % NOT_ME, True,
     served, lambda p, _: zorvan_ipc.Region.attach(p, server_uid=NOT_ME)),
    ("attach_path_too_long", errno.ENAMETOOLONG, OSError, "cannot attach",
     "the path is 121 bytes long; a socket path holds at most 107", True,
     lambda d: (None, "/" + "a" * 120), lambda p, _: zorvan_ipc.Region.attach(p)),
    ("serve_over_plain_file", errno.EEXIST, FileExistsError, "cannot serve",
     "a file that is not a socket is there; it is left alone", True,
     plain_file, lambda p, r: r.serve(p)),
    ("serve_no_directory", errno.ENOENT, FileNotFoundError, "cannot serve",
     "its directory does not exist", True,
     lambda d: (None, os.path.join(d, "no", "x.sock")), lambda p, r: r.serve(p)),
    ("serve_where_a_server_answers", errno.EADDRINUSE, OSError, "cannot serve",
     "a live server answers at this path; its socket file is left alone", True,
     served, lambda p, r: r.serve(p)),
    ("serve_path_too_long", errno.ENAMETOOLONG, OSError, "cannot serve",
     "the path is 121 bytes long; a socket path holds at most 107", True,
     lambda d: (None, "/" + "a" * 120), lambda p, r: r.serve(p)),
    ("serve_mode_beyond_permissions", errno.EINVAL, OSError, "cannot serve",
     "mode 0o1777 has bits beyond the permission bits (0o777)", True,
     lambda d: (None, os.path.join(d, "mode.sock")), lambda p, r: r.serve(p, mode=0o1777)),
    ("create_size_zero", errno.EINVAL, OSError, "cannot create region 'zero' of 0 bytes",
     "a region holds at least 1 byte", False,
     no_path, lambda p, _: zorvan_ipc.Region.create("zero", 0)),
    ("word_offset_unaligned", errno.EINVAL, OSError, "cannot load the word at offset 2",
     "a word's offset is a multiple of 4", False,
     no_path, lambda p, r: r.load_word(2)),
    ("word_offset_outside", errno.EINVAL, OSError, "cannot add to the word at offset 4096",
     "the region's 4096 bytes hold no word there", False,
     no_path, lambda p, r: r.fetch_add_word(4096, 1)),
    ("wake_count_zero", errno.EINVAL, OSError, "cannot wake waiters on the word at offset 0",
     "count must be None or at least 1", False,
     no_path, lambda p, r: r.wake_word(0, count=0)),
    ("from_fd_not_a_region", errno.EBADF, OSError, "cannot map descriptor -1",
     "it is not an open descriptor of a shared memory region", False,
     no_path, lambda p, _: zorvan_ipc.Region.from_fd(-1)),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_failure_raises_by_errno_with_a_worded_message(case, sock_dir):
    _, code, exc_type, what, why, has_path, setup, call = case
    lines = []
    zorvan_ipc.set_log_handler(lines.append)
    keep, path = setup(sock_dir)
    try:
        with zorvan_ipc.Region.create("subject", 4096) as region:
            with pytest.raises(OSError) as info:
                call(path, region)
        error = info.value
        assert type(error) is exc_type
        assert error.errno == code
        # What failed, why, and the system's word for errno; the path is the filename.
        assert error.strerror == "%s: %s (%s)" % (what, why, os.strerror(code))
        assert error.filename == (path if has_path else None)
        if has_path:
            assert str(error) == "[Errno %d] %s: %r" % (code, error.strerror, path)
        # The library's lines still reach the handler; the message is not one of them.
        assert lines and error.strerror not in lines
    finally:
        zorvan_ipc.set_log_handler(None)
        if keep is not None:
            keep.close()


def test_concurrent_failures_each_carry_their_own_reason(sock_dir):
    # The reason travels with the failure: threads failing at once in different ways, while
    # the log interleaves their lines, each get their own errno, words and path.
    _, stale = stale_socket(sock_dir)
    _, plain = plain_file(sock_dir)
    calls = {
        "missing": (lambda: zorvan_ipc.Region.attach(os.path.join(sock_dir, "missing.sock")),
                    errno.ENOENT, os.path.join(sock_dir, "missing.sock")),
        "stale": (lambda: zorvan_ipc.Region.attach(stale), errno.ECONNREFUSED, stale),
        "plain": (lambda: zorvan_ipc.Region.create("t", 64).serve(plain), errno.EEXIST, plain),
        "words": (lambda: zorvan_ipc.Region.create("t", 64).load_word(3), errno.EINVAL, None),
    }
    wrong = []

    def run(name):
        call, code, path = calls[name]
        for _ in range(40):
            try:
                call()
                wrong.append((name, "no exception"))
            except OSError as error:
                if (error.errno, error.filename) != (code, path):
                    wrong.append((name, error))

    threads = [threading.Thread(target=run, args=(name,)) for name in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert wrong == []


@pytest.mark.parametrize("call", [
    lambda d, r: zorvan_ipc.Region.create("a\0b", 64),
    lambda d, r: zorvan_ipc.Region.attach(os.path.join(d, "a.sock\0ignored")),
    lambda d, r: r.serve(os.path.join(d, "a.sock\0ignored")),
    lambda d, r: r.serve("\0abstract"),
], ids=["create_name", "attach_path", "serve_path", "serve_abstract_path"])
def test_strings_cut_at_a_nul_are_refused(call, sock_dir):
    peer_path = os.path.join(sock_dir, "a.sock")
    with zorvan_ipc.Region.create("nul", 64) as region, \
            zorvan_ipc.Region.create("peer", 64) as peer:
        peer.serve(peer_path)  # what the cut path would reach
        with pytest.raises(ValueError, match="NUL"):
            call(sock_dir, region)
        peer.stop()
        assert os.listdir(sock_dir) == []  # nothing was served at the cut path either


def test_mode_zero_is_refused(sock_dir):
    # The library takes 0 for "from the umask": not the mode asked for.
    with zorvan_ipc.Region.create("mode", 64) as region:
        with pytest.raises(ValueError, match="mode"):
            region.serve(os.path.join(sock_dir, "m.sock"), mode=0)
        assert os.listdir(sock_dir) == []


# A failure printed by Python with its logging left unconfigured: the program's stderr.
UNCONFIGURED = r"""
import os, socket, sys, threading
import zorvan_ipc

d = sys.argv[1]
plain = os.path.join(d, "plain")
open(plain, "w").close()
stale = os.path.join(d, "stale.sock")
s = socket.socket(socket.AF_UNIX)
s.bind(stale)
s.close()

def attach():
    try:
        zorvan_ipc.Region.attach(os.path.join(d, "missing.sock"))
    except OSError as error:
        print("caught:", error, file=sys.stderr)

def serve():
    try:
        zorvan_ipc.Region.create("r", 64).serve(plain)
    except OSError as error:
        print("caught:", error, file=sys.stderr)

attach()
serve()
for target in (attach, serve):  # from another thread, while the main thread runs Python
    t = threading.Thread(target=target)
    t.start()
    while t.is_alive():
        sum(range(1000))
    t.join()
# A Warning that no exception carries is still printed: a stale socket file replaced.
served = zorvan_ipc.Region.create("w", 64)
served.serve(stale)
served.close()
zorvan_ipc.Region.attach(os.path.join(d, "uncaught.sock"))
"""


def test_unconfigured_logging_prints_a_failure_once(sock_dir):
    done = subprocess.run([sys.executable, "-c", UNCONFIGURED, sock_dir],
                          capture_output=True, text=True, timeout=60)
    err = done.stderr.splitlines()
    assert done.returncode == 1, done.stderr
    caught = [line for line in err if line.startswith("caught:")]
    assert len(caught) == 4
    assert [line for line in err if "[AndroidAshmem E]" in line] == []
    warnings = [line for line in err if "[AndroidAshmem W]" in line]
    assert len(warnings) == 1 and "stale.sock" in warnings[0]
    assert err[-1] == ("FileNotFoundError: [Errno 2] cannot attach: there is no file at this "
                       "path (No such file or directory): %r"
                       % os.path.join(sock_dir, "uncaught.sock"))
    assert sum("uncaught.sock" in line for line in err) == 1


def test_configured_logging_gets_the_lines_of_a_failure(caplog, sock_dir):
    # Under pytest the root logger has handlers: the failing call's line reaches them.
    with caplog.at_level("INFO", logger="zorvan_ipc"):
        with pytest.raises(FileNotFoundError):
            zorvan_ipc.Region.attach(os.path.join(sock_dir, "missing.sock"))
    records = [r for r in caplog.records if r.name == "zorvan_ipc"]
    errors = [r.getMessage() for r in records if r.levelname == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith("[AndroidAshmem E]")
    assert errors[0].endswith("connect(): error info: No such file or directory")


def test_attach_releases_the_gil(sock_dir):
    # While the attach waits for a silent server, this thread closes it: the client sees the
    # connection end instead of running into its timeout, which it would if it held the GIL.
    listener, path = silent_listener(sock_dir)
    raised = []

    def attach():
        try:
            zorvan_ipc.Region.attach(path, timeout=30)
        except OSError as error:
            raised.append(error)

    client = threading.Thread(target=attach)
    client.start()
    listener.close()
    client.join()
    assert len(raised) == 1 and raised[0].errno != errno.ETIMEDOUT


@pytest.mark.parametrize("timeout", [-1, float("nan")])
def test_bad_timeout_is_a_value_error(timeout):
    with zorvan_ipc.Region.create("timeout", 64) as region:
        with pytest.raises(ValueError):
            region.wait_word(0, 0, timeout=timeout)
        with pytest.raises(ValueError):
            zorvan_ipc.Region.attach("/tmp/never.sock", timeout=timeout)
