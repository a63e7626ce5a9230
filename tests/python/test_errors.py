"""Every failure as the OSError subclass its errno names, with the library's line as message."""
import errno
import os
import socket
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


# (case, errno, exception type, piece of the library's line, setup -> (keep-alive, path), call)
CASES = [
    ("attach_no_file", errno.ENOENT, FileNotFoundError, "LSC connect()",
     lambda d: (None, os.path.join(d, "missing.sock")), lambda p, _: zorvan_ipc.Region.attach(p)),
    ("attach_stale_socket", errno.ECONNREFUSED, ConnectionRefusedError, "LSC connect()",
     stale_socket, lambda p, _: zorvan_ipc.Region.attach(p)),
    ("attach_timeout", errno.ETIMEDOUT, TimeoutError, "no answer from the server",
     silent_listener, lambda p, _: zorvan_ipc.Region.attach(p, timeout=0.05)),
    ("attach_refused_by_allow_list", errno.EACCES, PermissionError, "refused this client",
     lambda d: served(d, allow_uids=[NOT_ME]), lambda p, _: zorvan_ipc.Region.attach(p)),
    ("attach_server_of_other_uid", errno.EPERM, PermissionError, "runs as uid",
     served, lambda p, _: zorvan_ipc.Region.attach(p, server_uid=NOT_ME)),
    ("attach_path_too_long", errno.ENAMETOOLONG, OSError, "",
     lambda d: (None, "/" + "a" * 120), lambda p, _: zorvan_ipc.Region.attach(p)),
    ("serve_over_plain_file", errno.EEXIST, FileExistsError, "",
     plain_file, lambda p, r: r.serve(p)),
    ("serve_no_directory", errno.ENOENT, FileNotFoundError, "",
     lambda d: (None, os.path.join(d, "no", "x.sock")), lambda p, r: r.serve(p)),
    ("create_size_zero", errno.EINVAL, OSError, "",
     lambda d: (None, None), lambda p, _: zorvan_ipc.Region.create("zero", 0)),
    ("word_offset_unaligned", errno.EINVAL, OSError, "[SharedMemory E]",
     lambda d: (None, None), lambda p, r: r.load_word(2)),
    ("word_offset_outside", errno.EINVAL, OSError, "[SharedMemory E]",
     lambda d: (None, None), lambda p, r: r.fetch_add_word(4096, 1)),
    ("wake_count_zero", errno.EINVAL, OSError, "[SharedMemory E]",
     lambda d: (None, None), lambda p, r: r.wake_word(0, count=0)),
    ("from_fd_not_a_region", errno.EBADF, OSError, "",
     lambda d: (None, None), lambda p, _: zorvan_ipc.Region.from_fd(-1)),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_failure_raises_by_errno_with_the_library_line(case, sock_dir):
    _, code, exc_type, piece, setup, call = case
    lines = []
    zorvan_ipc.set_log_handler(lines.append)
    keep, path = setup(sock_dir)
    try:
        with zorvan_ipc.Region.create("subject", 4096) as region:
            with pytest.raises(OSError) as info:
                call(path, region)
        assert type(info.value) is exc_type
        assert info.value.errno == code
        # The message is the line the failing call logged, not a generic strerror.
        assert info.value.strerror in lines
        assert piece in info.value.strerror
    finally:
        zorvan_ipc.set_log_handler(None)
        if isinstance(keep, zorvan_ipc.Region):
            keep.close()
        elif keep is not None:
            keep.close()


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
