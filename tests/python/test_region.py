"""A region within one process: its properties, buffer views, words, read-only sharing,
closing, and the log."""
import logging
import os
import threading

import numpy
import pytest

import zorvan_ipc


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
        peer.close()
        with pytest.raises(OSError):
            os.fstat(fd)
    read_end, write_end = os.pipe()
    with pytest.raises(OSError):
        zorvan_ipc.Region.from_fd(read_end)
    os.fstat(read_end)  # still the caller's
    os.close(read_end)
    os.close(write_end)


def test_close_refuses_while_a_view_is_alive(no_leaks):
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


@pytest.mark.parametrize("call", [
    lambda r: r.size, lambda r: r.name, lambda r: r.fd, lambda r: r.load_word(0),
    lambda r: r.serve("/tmp/never.sock"), lambda r: r.wait_word(0, 0, timeout=0),
    lambda r: r.set_read_only(),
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
