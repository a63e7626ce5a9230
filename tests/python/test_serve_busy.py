"""serve() while the region serves: the same start again changes nothing; any other is
OSError(EBUSY) with a worded message. A file of its own, one ctest test of its own: it needs
the library's start_server() to refuse such a start (before, it returned 0 and served nothing
at the new path)."""
import errno
import os

import pytest

import zorvan_ipc

NOT_ME = os.getuid() + 1


def test_serving_elsewhere_is_busy(sock_dir):
    a = os.path.join(sock_dir, "a.sock")
    b = os.path.join(sock_dir, "b.sock")
    with zorvan_ipc.Region.create("busy", 4096) as region:
        region.serve(a, allow_uids=[os.getuid()])
        region.serve(a, allow_uids=[os.getuid()])  # the same start again: nothing changes
        with pytest.raises(OSError) as info:
            region.serve(b, allow_uids=[os.getuid()])
        assert info.value.errno == errno.EBUSY and info.value.filename == b
        assert info.value.strerror == (
            "cannot serve: this region is served at %s already; stop() it first (%s)"
            % (a, os.strerror(errno.EBUSY)))
        assert not os.path.exists(b)
        with pytest.raises(OSError) as info:
            region.serve(a, allow_uids=[NOT_ME])
        assert info.value.errno == errno.EBUSY and info.value.filename == a
        assert "served here already with other allow lists or mode" in info.value.strerror
        with zorvan_ipc.Region.attach(a) as peer:  # still served at A, as first asked
            assert peer.size == 4096
        region.stop()
        region.serve(b)  # once stopped, anywhere
        with zorvan_ipc.Region.attach(b) as peer:
            assert peer.size == 4096
