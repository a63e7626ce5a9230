"""Channels from Python: messages between processes in order, loans and peeks in place with
numpy, what their views may not outlive, the overflow policies, timeouts, the end of the
stream, the descriptor for selectors, and Ctrl-C or close() ending a blocking call."""
import errno
import os
import platform
import selectors
import signal
import threading
import time

import numpy
import pytest

import zorvan_ipc
from conftest import region_mappings
from peer import frame

WAIT = 30  # seconds, for what must come: generous, never reached when it works

# The system calls a blocked call sleeps in, by machine: a subscriber waits in epoll, a
# publisher in poll.
WAIT_SYSCALLS = {
    "x86_64": {"epoll": {232, 281, 441}, "poll": {7, 271}},
    "aarch64": {"epoll": {22, 441}, "poll": {73}},
}


def wait_in_syscall(tid, kind, timeout=WAIT):
    """Waits until thread `tid` of this process sleeps in a system call of `kind`: True, or
    False after `timeout` seconds."""
    numbers = WAIT_SYSCALLS[platform.machine()][kind]
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open("/proc/self/task/%d/syscall" % tid) as status:
            first = status.read().split()[0]
        if first.isdigit() and int(first) in numbers:
            return True
        time.sleep(0.005)
    return False


needs_known_machine = pytest.mark.skipif(platform.machine() not in WAIT_SYSCALLS,
                                         reason="system call numbers unknown on this machine")


@pytest.fixture
def channel(sock_dir):
    """A publisher served in sock_dir, and the means to attach subscribers to it; both closed
    at the end."""
    opened = []

    def make(message_size=64, capacity=4, overflow="block"):
        pub = zorvan_ipc.Publisher.create("py-channel", message_size=message_size,
                                          capacity=capacity, overflow=overflow)
        opened.append(pub)
        path = os.path.join(sock_dir, "channel%d.sock" % len(opened))
        pub.serve(path)

        def attach():
            sub = zorvan_ipc.Subscriber.attach(path, timeout=WAIT)
            opened.append(sub)
            return sub

        return pub, attach

    yield make
    for end in reversed(opened):
        end.close()


def mapped_from_memfd(address):
    """Whether `address` lies in a mapping of shared memory (not a copy on the heap)."""
    for line in region_mappings():
        start, end = (int(x, 16) for x in line.split()[0].split("-"))
        if start <= address < end:
            return True
    return False


def test_messages_reach_another_process_in_order_and_its_iteration_ends_at_close(
        no_leaks, sock_dir, peers):
    path = os.path.join(sock_dir, "to-peer.sock")
    # More than the ring holds: the publisher waits for the other process too.
    messages = [b"message %d" % i for i in range(20)] + [b"", bytes(range(64))]
    with zorvan_ipc.Publisher.create("to-peer", message_size=64, capacity=4) as pub:
        pub.serve(path)
        reader = peers("channel_subscribe", path)
        assert reader.line() == "attached"
        assert pub.subscribers == 1
        for i, message in enumerate(messages):
            if i % 2 == 0:
                pub.send(message)
            else:
                with pub.loan(len(message)) as buf:
                    buf[:] = message
    got = []
    line = reader.line()
    while line.startswith("message"):
        got.append(bytes.fromhex(line[len("message"):].strip()))
        line = reader.line()
    assert got == messages
    assert line == "end"
    assert reader.finish() == 0


def test_frames_from_another_process_are_peeked_in_place_with_numpy(no_leaks, sock_dir, peers):
    path = os.path.join(sock_dir, "from-peer.sock")
    size, count = 4096, 12
    writer = peers("channel_publish", path, count, size)
    assert writer.line() == "ready"
    with zorvan_ipc.Subscriber.attach(path, timeout=WAIT) as sub:
        writer.tell("go")
        for i in range(count):
            with sub.peek(timeout=WAIT) as view:
                assert view.readonly and len(view) == size
                array = numpy.frombuffer(view, dtype=numpy.float32)
                assert not array.flags.writeable
                assert mapped_from_memfd(array.ctypes.data)
                assert numpy.array_equal(array, frame(i, size))
                del array
        with pytest.raises(BrokenPipeError):
            sub.receive(timeout=WAIT)
    assert writer.finish() == 0


def test_loan_and_peek_with_numpy_in_place(channel):
    pub, attach = channel(message_size=4096)
    sub = attach()
    with pub.loan(4096) as buf:
        assert not buf.readonly and len(buf) == 4096
        values = numpy.frombuffer(buf, dtype=numpy.float64)
        values[:] = numpy.linspace(0.0, 1.0, 512)
        del values
    with sub.peek(timeout=0) as view:
        first = numpy.frombuffer(view, dtype=numpy.float64)
        assert numpy.array_equal(first, numpy.linspace(0.0, 1.0, 512))
        with pytest.raises(TypeError):
            view[0] = 1  # read-only
        assert mapped_from_memfd(first.ctypes.data)
        del first
    # Both views are released with their block.
    for released in (buf, view):
        with pytest.raises(ValueError):
            released[0]
    # Sizes: a loan of 0 bytes publishes an empty message; more than message_size is refused.
    with pub.loan(0) as buf:
        assert len(buf) == 0
    assert sub.receive(timeout=0) == b""
    with pytest.raises(OSError) as raised:
        pub.loan(4097)
    assert raised.value.errno == errno.EMSGSIZE


def test_a_loan_ended_by_an_exception_is_not_published(channel):
    pub, attach = channel()
    sub = attach()
    with pytest.raises(RuntimeError):
        with pub.loan(4) as buf:
            buf[:] = b"lost"
            raise RuntimeError("given up")
    assert sub.receive(timeout=0) is None
    pub.send(b"kept")
    assert sub.receive(timeout=0) == b"kept"


# What may keep a view's memory after its with block: each holds the buffer behind the view.
KEEPERS = [
    ("numpy.frombuffer", lambda view: numpy.frombuffer(view, dtype=numpy.uint8)),
    ("numpy.ndarray(buffer=)", lambda view: numpy.ndarray((len(view),), numpy.uint8,
                                                          buffer=view)),
    ("a slice of the memoryview", lambda view: view[1:]),
    ("the memoryview's obj", lambda view: view.obj),
]


@pytest.mark.parametrize("make_keeper", [k for _, k in KEEPERS], ids=[n for n, _ in KEEPERS])
def test_a_peeked_message_kept_past_its_block_stays_whole_and_blocks_the_next_read(
        channel, make_keeper):
    pub, attach = channel(message_size=8, capacity=2, overflow="overwrite")
    sub = attach()
    pub.send(b"held 000")
    with sub.peek(timeout=0) as view:
        keeper = make_keeper(view)
    # The publisher laps the ring many times: the message kept is still whole.
    for i in range(10):
        pub.send(b"next %03d" % i)
    assert bytes(memoryview(keeper)[-3:]) == b"000"
    for refused in (lambda: sub.peek(timeout=0), lambda: sub.receive(timeout=0), sub.close):
        with pytest.raises(BufferError):
            refused()
    del keeper
    # Released now: reading goes on with the oldest message still in the ring.
    assert sub.receive(timeout=0) == b"next 008"
    assert sub.lost == 8


@pytest.mark.parametrize("make_keeper", [k for _, k in KEEPERS], ids=[n for n, _ in KEEPERS])
def test_a_loaned_buffer_kept_past_its_block_is_not_published(channel, make_keeper):
    pub, attach = channel(message_size=8)
    sub = attach()
    with pytest.raises(BufferError):
        with pub.loan(8) as buf:
            buf[:] = b"unsent.."
            keeper = make_keeper(buf)
    assert sub.receive(timeout=0) is None
    for refused in (lambda: pub.loan(1), lambda: pub.send(b"x"), pub.close):
        with pytest.raises(BufferError):
            refused()
    del keeper
    pub.send(b"sent")
    assert sub.receive(timeout=0) == b"sent"
    assert sub.receive(timeout=0) is None


# (overflow, what a send or loan into the full ring raises, what the idle subscriber reads
#  after one read and one more send (or, when they never fail, two more sends), what it lost)
OVERFLOWS = [
    ("block", TimeoutError, [b"1", b"2", b"3", b"4"], 0),
    ("fail", BlockingIOError, [b"1", b"2", b"3", b"4"], 0),
    ("overwrite", None, [b"2", b"3", b"4", b"5"], 2),
]


@pytest.mark.parametrize("overflow,full_error,then,lost", OVERFLOWS,
                         ids=[o for o, _, _, _ in OVERFLOWS])
def test_overflow_policies_on_a_full_ring(channel, overflow, full_error, then, lost):
    pub, attach = channel(capacity=4, overflow=overflow)
    sub = attach()
    for i in range(4):
        pub.send(b"%d" % i, timeout=0)
    if full_error is None:
        pub.send(b"4", timeout=0)
        with pub.loan(1, timeout=0) as buf:
            buf[:] = b"5"
    else:
        with pytest.raises(full_error):
            pub.send(b"4", timeout=0)
        with pytest.raises(full_error):
            pub.loan(1, timeout=0)
        # One read makes room for one more.
        assert sub.receive(timeout=0) == b"0"
        pub.send(b"4", timeout=0)
    assert list(iter(lambda: sub.receive(timeout=0), None)) == then
    assert sub.lost == lost


@pytest.mark.parametrize("arguments,error,text", [
    ({"overflow": "drop"}, ValueError, "overflow must be"),
    ({"capacity": 3}, OSError, "capacity must be a power of two"),
    ({"message_size": 0}, OSError, "message_size from 1"),
], ids=["overflow", "capacity", "message_size"])
def test_options_that_make_no_channel_are_refused(arguments, error, text):
    with pytest.raises(error) as raised:
        zorvan_ipc.Publisher.create("bad", **arguments)
    assert text in str(raised.value)
    if error is OSError:
        assert raised.value.errno == errno.EINVAL


def test_attach_refusals_say_why(sock_dir, channel):
    region_path = os.path.join(sock_dir, "region.sock")
    with zorvan_ipc.Region.create("not-a-channel", 4096) as region:
        region.serve(region_path)
        with pytest.raises(OSError) as raised:
            zorvan_ipc.Subscriber.attach(region_path, timeout=WAIT)
    assert raised.value.errno == errno.EPROTO
    assert "not a channel" in raised.value.strerror
    _, attach = channel()
    for _ in range(16):
        attach()
    with pytest.raises(OSError) as raised:
        attach()
    assert raised.value.errno == errno.EUSERS
    assert "all the subscribers it takes" in raised.value.strerror
    with pytest.raises(TypeError):
        zorvan_ipc.Publisher.create("typed").send("text, not bytes")


@needs_known_machine
def test_timeout_zero_never_waits_and_none_waits_for_the_message(channel):
    pub, attach = channel()
    sub = attach()
    assert sub.receive(timeout=0) is None
    with sub.peek(timeout=0) as view:
        assert view is None
    with pytest.raises(ValueError):
        sub.receive(timeout=-1)
    # Sent once this thread sleeps in receive(timeout=None) (or after WAIT seconds).
    sender = threading.Thread(
        target=lambda: (wait_in_syscall(threading.main_thread().native_id, "epoll"),
                        pub.send(b"late")))
    sender.start()
    try:
        assert sub.receive(timeout=None) == b"late"
    finally:
        sender.join()


def test_broken_pipe_after_the_publisher_closes(channel):
    pub, attach = channel()
    sub = attach()
    pub.send(b"one")
    pub.send(b"two")
    pub.close()
    assert pub.closed
    with pytest.raises(ValueError):
        pub.send(b"three")
    assert sub.receive(timeout=0) == b"one"
    with sub.peek(timeout=0) as view:
        assert bytes(view) == b"two"
    for _ in range(2):
        with pytest.raises(BrokenPipeError):
            sub.receive(timeout=WAIT)
    with pytest.raises(BrokenPipeError):
        sub.peek(timeout=WAIT)
    sub.close()
    with pytest.raises(ValueError):
        sub.receive()
    with pytest.raises(ValueError):
        sub.fileno()


def test_iteration_ends_when_the_publisher_closes(channel):
    pub, attach = channel()
    sub = attach()
    with pub:
        for message in (b"a", b"b", b"c"):
            pub.send(message)
    assert list(sub) == [b"a", b"b", b"c"]


def test_fileno_with_selectors(channel):
    pub, attach = channel()
    sub = attach()
    with selectors.DefaultSelector() as selector:
        pub.send(b"early")  # before the descriptor was asked for
        selector.register(sub, selectors.EVENT_READ)
        assert [key.fileobj for key, _ in selector.select(timeout=WAIT)] == [sub]
        assert sub.receive(timeout=0) == b"early"
        assert sub.receive(timeout=0) is None
        assert selector.select(timeout=0) == []
        pub.send(b"ready")
        assert [key.fileobj for key, _ in selector.select(timeout=WAIT)] == [sub]
        assert sub.receive(timeout=0) == b"ready"
        pub.close()
        assert [key.fileobj for key, _ in selector.select(timeout=WAIT)] == [sub]
        with pytest.raises(BrokenPipeError):
            sub.receive(timeout=0)


def when_blocked(kind, act, unblock):
    """Runs `act` on a thread of its own once the main thread sleeps in `kind`. If the main
    thread is not done with its call within WAIT seconds after that, `unblock` ends the call
    the other way, and the returned state says so."""
    state = {"unblocked": False}
    done = threading.Event()

    def run():
        if wait_in_syscall(threading.main_thread().native_id, kind):
            threading.Thread(target=act, daemon=True).start()
            if done.wait(WAIT):
                return
        state["unblocked"] = True
        unblock()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, done, state


def blocked_calls(pub, sub):
    def peek():
        with sub.peek(timeout=None):
            pass

    def send_into_full_ring():
        pub.send(b"full")  # capacity 1: the first send fills it
        pub.send(b"waits")

    return {
        "receive": ("epoll", lambda: sub.receive(timeout=None), lambda: pub.send(b"unblock")),
        "peek": ("epoll", peek, lambda: pub.send(b"unblock")),
        "send": ("poll", send_into_full_ring, lambda: sub.receive(timeout=0)),
    }


@needs_known_machine
@pytest.mark.parametrize("name", ["receive", "peek", "send"])
def test_ctrl_c_ends_a_blocking_call(channel, name):
    pub, attach = channel(capacity=1)
    sub = attach()
    kind, call, unblock = blocked_calls(pub, sub)[name]
    with pytest.raises(KeyboardInterrupt):
        thread, done, state = when_blocked(
            kind, lambda: os.kill(os.getpid(), signal.SIGINT), unblock)
        try:
            call()
        finally:
            done.set()
            thread.join()
    assert not state["unblocked"], "the call did not end at Ctrl-C"
    # Nothing is left taken: the channel goes on.
    while sub.receive(timeout=0) is not None:
        pass
    pub.send(b"after")
    assert sub.receive(timeout=0) == b"after"


@needs_known_machine
@pytest.mark.parametrize("name", ["receive", "peek", "send"])
def test_close_from_another_thread_ends_a_blocking_call(channel, name):
    pub, attach = channel(capacity=1)
    sub = attach()
    kind, call, unblock = blocked_calls(pub, sub)[name]
    closing = sub if kind == "epoll" else pub
    thread, done, state = when_blocked(kind, closing.close, unblock)
    try:
        with pytest.raises(ValueError, match="closed"):
            call()
    finally:
        done.set()
        thread.join()
    assert not state["unblocked"], "the call did not end at close()"
    assert closing.closed
