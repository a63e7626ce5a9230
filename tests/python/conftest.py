"""Fixtures of the zorvan_ipc tests: a short socket directory, a peer process, and counts of
this process's descriptors and region mappings."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer.py")


@pytest.fixture
def sock_dir():
    # Socket paths must stay under 108 bytes: pytest's tmp_path can be longer.
    path = tempfile.mkdtemp(prefix="zorvan-py.", dir="/tmp")
    yield path
    shutil.rmtree(path, ignore_errors=True)


class Peer:
    """Another Python process running peer.py; it prints one line when ready."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, PEER, *map(str, args)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def tell(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def line(self):
        text = self.proc.stdout.readline().strip()
        assert text, "the peer ended early (exit %s)" % self.proc.poll()
        return text

    def finish(self, timeout=30):
        self.proc.stdin.close()
        return self.proc.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def peers():
    started = []

    def start(*args):
        peer = Peer(*args)
        started.append(peer)
        return peer

    yield start
    for peer in started:
        peer.kill()
        peer.proc.stdout.close()


def open_fds():
    return sorted(int(fd) for fd in os.listdir("/proc/self/fd"))


def region_mappings():
    with open("/proc/self/maps") as maps:
        return [line for line in maps if "memfd:" in line or "ashmem" in line]


@pytest.fixture
def no_leaks():
    """Fails the test if it leaves a descriptor or a region mapping behind."""
    fds, maps = open_fds(), region_mappings()
    yield
    assert open_fds() == fds
    assert region_mappings() == maps
