"""Two Python processes sharing regions: numpy views at the same memory, wake-ups, and what
is left in this process after close() and after the creator is killed."""
import errno
import os
import signal
import socket
import threading
import time

import numpy
import pytest

import zorvan_ipc
from conftest import open_fds, region_mappings


def pattern(size):
    return (numpy.arange(size) % 251).astype(numpy.uint8)


def test_numpy_views_share_memory_across_processes(no_leaks, sock_dir, peers):
    path = os.path.join(sock_dir, "numpy.sock")
    with zorvan_ipc.Region.create("numpy", 1 << 16) as region:
        view = numpy.frombuffer(region, dtype=numpy.uint8)
        assert view.ctypes.data == region.address
        view[:] = pattern(region.size)
        region.serve(path)
        writer = peers("numpy_write", path)
        region_address, numpy_address = map(int, writer.line().split())
        assert numpy_address == region_address  # no copy on the peer's side either
        assert writer.finish() == 0
        assert region.load_word(0) == int.from_bytes(bytes(pattern(4)), "little") + 1
        assert bytes(view[64:68]) == b"peer"
        assert numpy.array_equal(view[68:], pattern(region.size)[68:])
        del view


def test_attach_sees_the_creators_bytes_and_later_writes(no_leaks, sock_dir, peers):
    path = os.path.join(sock_dir, "creator.sock")
    creator = peers("serve", "creator", 4096, path)
    assert creator.line() == "ready"
    with zorvan_ipc.Region.attach(path) as region:
        array = numpy.frombuffer(region, dtype=numpy.uint8)
        assert (region.name, region.size, region.writable) == ("creator", 4096, True)
        assert array.ctypes.data == region.address
        assert numpy.array_equal(array, pattern(4096))
        del array
    assert creator.finish() == 0


def test_wait_and_wake_across_processes(sock_dir, peers):
    path = os.path.join(sock_dir, "wake.sock")
    with zorvan_ipc.Region.create("wake", 4096) as region:
        region.serve(path)
        waiter = peers("wait", path, 16, 0)
        assert waiter.line() == "waiting"
        region.fetch_add_word(16, 1)
        # The waiter is asleep, or about to see the new value and return by itself.
        while region.wake_word(16) == 0 and waiter.proc.poll() is None:
            pass
        assert waiter.finish() == 0  # woken or changed, not timed out


def test_close_leaves_no_descriptor_or_mapping(sock_dir, peers):
    path = os.path.join(sock_dir, "leak.sock")
    creator = peers("serve", "leak", 1 << 20, path)
    assert creator.line() == "ready"
    fds, maps = open_fds(), region_mappings()
    regions = [zorvan_ipc.Region.attach(path) for _ in range(3)]
    regions.append(zorvan_ipc.Region.create("local", 4096))
    regions[-1].serve(os.path.join(sock_dir, "local.sock"))
    assert len(open_fds()) > len(fds) and len(region_mappings()) > len(maps)
    for region in regions:
        region.close()
    assert (open_fds(), region_mappings()) == (fds, maps)


def test_creator_killed_leaves_region_usable_then_nothing_behind(sock_dir, peers):
    path = os.path.join(sock_dir, "killed.sock")
    creator = peers("serve", "killed", 1 << 20, path)
    assert creator.line() == "ready"
    fds, maps = open_fds(), region_mappings()
    region = zorvan_ipc.Region.attach(path)
    array = numpy.frombuffer(region, dtype=numpy.uint8)
    os.kill(creator.proc.pid, signal.SIGKILL)
    creator.proc.wait()
    # The memory lives on with its last holder.
    assert numpy.array_equal(array[:1000], pattern(1000))
    array[0] = 7
    assert array[0] == 7
    del array
    region.close()
    del region  # a view was given out: its mapping goes with the object
    # Its socket file stays behind with no server: attaching is refused and leaks nothing.
    with pytest.raises(ConnectionRefusedError):
        zorvan_ipc.Region.attach(path)
    assert (open_fds(), region_mappings()) == (fds, maps)


def test_child_forked_during_a_serve_gets_its_log_lines(sock_dir):
    # While serve() runs, later log lines wait for it (they may tell why it failed). A child
    # forked meanwhile has no such call running: its lines must not wait for it.
    path = os.path.join(sock_dir, "probe.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4)  # answers nothing: serve() probes it for up to 100 ms, then refuses
    entered = threading.Event()
    raised = []

    def serve():
        with zorvan_ipc.Region.create("probe", 64) as region:
            entered.set()
            try:
                region.serve(path)
            except OSError as error:
                raised.append(error.errno)

    server = threading.Thread(target=serve)
    server.start()
    entered.wait()
    time.sleep(0.02)
    child = os.fork()
    if child == 0:
        status = 1
        try:
            lines = []
            zorvan_ipc.set_log_handler(lines.append)
            with zorvan_ipc.Region.create("child", 64) as region:
                try:
                    region.load_word(2)
                except OSError:
                    pass
            zorvan_ipc.set_log_handler(None)
            status = 0 if len(lines) == 1 else 3
        finally:
            os._exit(status)
    _, status = os.waitpid(child, 0)
    server.join()
    listener.close()
    assert raised == [errno.EADDRINUSE]
    assert os.waitstatus_to_exitcode(status) == 0
