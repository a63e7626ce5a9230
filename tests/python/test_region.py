"""A region within one process: its properties, buffer views, words, read-only sharing,
closing (and what views may still read afterwards), and the log."""
import logging
import os
import subprocess
import sys
import threading

import numpy
import pytest

import zorvan_ipc
from conftest import open_fds, region_mappings


def test_version_is_the_librarys():
    assert zorvan_ipc.__version__ == os.environ["ZORVAN_EXPECTED_VERSION"]


def test_created_region_properties_and_zero_copy_views(no_leaks):
    with zorvan_ipc.Region.create("props", 8192) as region:
        assert (region.name, region.size, len(region), region.writable) == ("props", 8192, 8192, True)
        assert region.fd >= 0 and os.get_inheritable(region.fd) is False
        view = memoryview(region)
        array = numpy.frombuffer(region, dtype=numpy.uint8)
        assert (view.readonly, view.nbytes, array.flags.writeable) == (False, 8192, True)
        assert array.ctypes.data == region.address
        view[100:104] = b"abcd"
        assert bytes(array[100:104]) == b"abcd"
        del view, array


def test_words_in_one_process():
    with zorvan_ipc.Region.create("words", 64) as region:
        assert region.fetch_add_word(8, 5) == 0
        assert region.fetch_add_word(8, 0xFFFFFFFF) == 5  # wraps
        assert region.load_word(8) == 4
        assert region.wait_word(8, 4, timeout=0) is False
        assert region.wait_word(8, 3, timeout=0) is True  # the word already moved on
        assert region.wake_word(8) == 0
        assert region.wake_word(8, count=1) == 0


def test_wait_word_releases_the_gil():
    # The waiter sleeps without the GIL, so this thread can run and wake it; holding the GIL,
    # it would sleep out its whole timeout and return False.
    with zorvan_ipc.Region.create("gil", 64) as region:
        result = []
        waiter = threading.Thread(target=lambda: result.append(region.wait_word(0, 0, timeout=30)))
        waiter.start()
        while region.wake_word(0) == 0 and waiter.is_alive():
            pass
        waiter.join()
        assert result == [True]


def test_read_only_region_gives_read_only_views(sock_dir, no_leaks):
    path = os.path.join(sock_dir, "ro.sock")
    with zorvan_ipc.Region.create("ro", 4096) as region:
        region.set_read_only()
        region.serve(path)
        memoryview(region)[0:2] = b"ok"  # the creator's own mapping keeps writing
        with zorvan_ipc.Region.attach(path) as peer:
            assert peer.writable is False
            view = memoryview(peer)
            assert view.readonly and bytes(view[0:2]) == b"ok"
            with pytest.raises(TypeError):
                view[0:1] = b"x"
            array = numpy.frombuffer(peer, dtype=numpy.uint8)
            assert array.flags.writeable is False
            with pytest.raises(ValueError):
                array[0] = 1
            with pytest.raises(PermissionError):
                peer.fetch_add_word(0, 1)
            assert peer.load_word(0) == region.load_word(0)
            del view, array


def test_from_fd_owns_the_descriptor_on_success_only(no_leaks):
    with zorvan_ipc.Region.create("fd", 4096) as region:
        fd = os.open("/proc/self/fd/%d" % region.fd, os.O_RDONLY | os.O_CLOEXEC)
        peer = zorvan_ipc.Region.from_fd(fd)
        assert (peer.fd, peer.writable, peer.size) == (fd, False, 4096)
        memoryview(region)[0:2] = b"fd"
        view = memoryview(peer)  # read-only, of a descriptor open for reading only
        assert view.readonly and bytes(view[0:2]) == b"fd"
        view.release()
        peer.close()
        with pytest.raises(OSError):
            os.fstat(fd)
    read_end, write_end = os.pipe()
    with pytest.raises(OSError):
        zorvan_ipc.Region.from_fd(read_end)
    os.fstat(read_end)  # still the caller's
    os.close(read_end)
    os.close(write_end)


def test_close_refuses_while_a_counted_view_is_alive(no_leaks):
    region = zorvan_ipc.Region.create("views", 4096)
    view = memoryview(region)
    array = numpy.frombuffer(region, dtype=numpy.uint8)
    for holder in ("view", "array"):
        with pytest.raises(BufferError):
            region.close()
        assert region.closed is False
        if holder == "view":
            view.release()
        else:
            del array
    region.close()
    region.close()  # a second close does nothing
    assert region.closed is True
    with pytest.raises(ValueError):
        memoryview(region)


def test_context_manager_exit_refuses_under_a_live_view():
    view = None
    with pytest.raises(BufferError):
        with zorvan_ipc.Region.create("ctx", 4096) as region:
            view = memoryview(region)
    assert region.closed is False and view[0] == 0
    view.release()
    region.close()


def test_close_under_an_uncounted_array_gives_up_the_descriptor_not_the_memory():
    # numpy.ndarray(buffer=region) releases the buffer at once and keeps the region object as
    # its base: close() goes through, closes the descriptor and stops serving, and the memory
    # the array points at stays mapped until the region object itself is freed.
    fds, maps = open_fds(), region_mappings()
    region = zorvan_ipc.Region.create("uncounted", 4096)
    region.serve("")
    array = numpy.ndarray((512,), numpy.float64, buffer=region)
    array[3] = 2.5
    fd = region.fd
    region.close()
    assert region.closed is True
    with pytest.raises(ValueError, match="closed"):
        region.address
    with pytest.raises(OSError):
        os.fstat(fd)
    assert open_fds() == fds
    del region  # the array still holds it
    # Checked before the array is touched, so that a regression fails here instead of
    # crashing pytest (the sequences below read in processes of their own).
    assert len(region_mappings()) == len(maps) + 1
    assert array[3] == 2.5
    array[4] = 1.0
    del array
    assert region_mappings() == maps


def test_close_unmaps_at_once_when_no_view_was_given(no_leaks):
    region = zorvan_ipc.Region.create("no-view", 4096)
    assert region.address != 0
    fds, maps = open_fds(), region_mappings()
    region.close()
    assert len(open_fds()) == len(fds) - 1 and len(region_mappings()) < len(maps)


# Sequences that once read, or could read, memory already unmapped. Each runs in a process of
# its own, so that a crash fails its case instead of ending pytest: it must print "ok".
# `r` is a region of 4096 bytes whose first 8 bytes hold the float64 2.5; `closed(r)` calls
# r.close() and says whether it went through (False: BufferError).
AFTER_CLOSE = {
    "ndarray_buffer": """
a = numpy.ndarray((4,), numpy.float64, buffer=r)
assert closed(r)
assert a[0] == 2.5
a[1] = 3.0
""",
    "ndarray_buffer_region_name_dropped": """
a = numpy.ndarray((4,), numpy.float64, buffer=r)
assert closed(r)
del r
gc.collect()
assert a[0] == 2.5
""",
    "ndarray_buffer_slice_outlives_array": """
a = numpy.ndarray((512,), numpy.float64, buffer=r)[100:]
b = a.reshape(2, 206)[1]
assert closed(r)
del a, r
gc.collect()
b[5] = 7.0
assert b[5] == 7.0
""",
    "ndarray_buffer_of_a_memoryview": """
a = numpy.ndarray((4,), numpy.float64, buffer=memoryview(r))
assert closed(r)
assert a[0] == 2.5
""",
    "ndarray_buffer_of_a_memoryview_slice": """
a = numpy.ndarray((2,), numpy.float64, buffer=memoryview(r)[0:16])
assert closed(r)
assert a[0] == 2.5
""",
    "ndarray_buffer_with_exit": """
with r:
    a = numpy.ndarray((4,), numpy.float64, buffer=r)
assert r.closed and a[0] == 2.5
""",
    "ndarray_buffer_closed_by_another_thread": """
a = numpy.ndarray((4,), numpy.float64, buffer=r)
t = threading.Thread(target=r.close)
t.start()
t.join()
assert r.closed and a[0] == 2.5
""",
    "frombuffer": """
a = numpy.frombuffer(r, dtype=numpy.float64)
assert not closed(r)
assert a[0] == 2.5
del a
assert closed(r)
""",
    "frombuffer_slice_outlives_array": """
a = numpy.frombuffer(r, dtype=numpy.float64)[2:10]
assert not closed(r)
a[0] = 1.0
""",
    "frombuffer_of_a_memoryview_slice": """
a = numpy.frombuffer(memoryview(r)[8:], dtype=numpy.uint8)
assert not closed(r)
assert a[0] == 0
""",
    "asarray": """
a = numpy.asarray(r)
assert not closed(r)
assert a[7] == 0x40
""",
    "memoryview": """
m = memoryview(r)
assert not closed(r)
assert m.cast("d")[0] == 2.5
m.release()
assert closed(r)
""",
    "memoryview_slice_after_parent_released": """
m = memoryview(r)
s = m[0:8]
m.release()
assert not closed(r)
assert s.cast("d")[0] == 2.5
""",
    "memoryview_cast": """
d = memoryview(r).cast("d")
assert not closed(r)
assert d[0] == 2.5
""",
    "ctypes_from_buffer": """
c = (ctypes.c_double * 4).from_buffer(r)
assert not closed(r)
assert c[0] == 2.5
""",
    "buffer_after_close_is_refused": """
assert closed(r)
for make in (memoryview, lambda o: numpy.frombuffer(o, numpy.uint8),
             lambda o: numpy.ndarray((4,), numpy.float64, buffer=o)):
    try:
        make(r)
    except ValueError:
        continue
    raise AssertionError("a view of a closed region")
""",
}

AFTER_CLOSE_PRELUDE = """
import ctypes, gc, sys, threading
import numpy
import zorvan_ipc

def closed(region):
    try:
        region.close()
        return True
    except BufferError:
        return False

r = zorvan_ipc.Region.create("after-close", 4096)
r.fetch_add_word(4, 0x40040000)  # 2.5 as a float64, little-endian: 00 00 00 00 00 00 04 40
"""


@pytest.mark.parametrize("sequence", sorted(AFTER_CLOSE))
def test_no_sequence_reads_unmapped_memory(sequence):
    script = AFTER_CLOSE_PRELUDE + AFTER_CLOSE[sequence] + "\ngc.collect()\nprint('ok')\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, "exit %d (-11: SIGSEGV)\n%s" % (done.returncode, done.stderr)
    assert done.stdout.splitlines()[-1] == "ok"


@pytest.mark.parametrize("call", [
    lambda r: r.size, lambda r: r.name, lambda r: r.fd, lambda r: r.load_word(0),
    lambda r: r.serve("/tmp/never.sock"), lambda r: r.wait_word(0, 0, timeout=0),
    lambda r: r.set_read_only(), lambda r: r.address,
])
def test_a_closed_region_raises_value_error(call):
    region = zorvan_ipc.Region.create("closed", 64)
    region.close()
    with pytest.raises(ValueError, match="closed"):
        call(region)


def test_log_handler_level_and_default_logging(caplog):
    lines = []
    zorvan_ipc.set_log_handler(lines.append)
    try:
        with zorvan_ipc.Region.create("log", 64) as region:
            with pytest.raises(OSError):
                region.load_word(2)
            assert len(lines) == 1 and lines[0].startswith("[SharedMemory E]")
            assert not lines[0].endswith("\n")
            zorvan_ipc.set_log_level("error")
            region.serve("")  # an Info line at most: dropped
            region.stop()
            assert len(lines) == 1
            zorvan_ipc.set_log_level("info")
            zorvan_ipc.set_log_handler(None)  # back to Python's logging
            with caplog.at_level(logging.DEBUG, logger="zorvan_ipc"):
                with pytest.raises(OSError):
                    region.load_word(2)
            records = [r for r in caplog.records if r.name == "zorvan_ipc"]
            assert [r.levelno for r in records] == [logging.ERROR]
            assert records[0].getMessage().startswith("[SharedMemory E]")
    finally:
        zorvan_ipc.set_log_level("info")
        zorvan_ipc.set_log_handler(None)
    with pytest.raises(ValueError):
        zorvan_ipc.set_log_level("loud")
    with pytest.raises(TypeError):
        zorvan_ipc.set_log_handler(5)
