#!/usr/bin/env python3
"""Channels from Python between two processes against multiprocessing.Pipe.

    PYTHONPATH=<module dir> python3 bench/python_channel_bench.py [--repetitions N]
        [--messages N] [--round-trips N] [--frames N]

Three cases, each between this process (pinned to CPU 0) and a child forked for each
repetition (pinned to CPU 1), wall-clock time:

  64 B one way:   Publisher.send(bytes) / Subscriber.receive(), against Connection.send_bytes /
                  recv_bytes of a one-way Pipe; --messages per repetition, timed from the first
                  send until the child says it has read the last.
  64 B round trip: a ping-pong over two channels (send, then receive the answer), against a
                  duplex Pipe; --round-trips per repetition.
  1 MiB frames:   numpy frames one way: the channel's writer copies a frame into pub.loan(n)
                  with numpy and its reader sums the frame in place, numpy.frombuffer on
                  sub.peek()'s view; the Pipe's writer sends the frame (send_bytes, no copy of
                  its own) and its reader sums what recv_bytes() gave; --frames per repetition.

Every message carries its number in its first and last 8 bytes, which the reader checks; the
reader of the frames also checks the sum of the whole frame. A wrong message or a child that
fails stops the run. The figures are the medians over the repetitions, with the smallest and
largest beside them; the ratios compare the medians.
"""
import argparse
import multiprocessing
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time

import zorvan_ipc

try:
    import numpy
except ImportError:  # the frames are skipped
    numpy = None

SMALL = 64
FRAME = 1 << 20
MAIN_CPU = 0
PEER_CPU = 1
WAIT = 30.0  # seconds: a wait this long means the other side has failed

# The child's exit status when a message was wrong.
WRONG_MESSAGE = 3


def pin(cpu):
    """Pins this process to `cpu` when the machine has it."""
    if cpu < os.cpu_count():
        os.sched_setaffinity(0, {cpu})


def small_messages(count):
    """The 64 B messages 0..count-1, made before the clock starts: the number at both ends."""
    return [i.to_bytes(8, "little") * (SMALL // 8) for i in range(count)]


def numbered(message, i):
    return (int.from_bytes(message[:8], "little") == i
            and int.from_bytes(message[-8:], "little") == i)


def expect(control, what):
    if not control.poll(WAIT) or control.recv_bytes() != what:
        raise RuntimeError("the child did not say %r" % what)


class Child:
    """A child process forked for one repetition, pinned to PEER_CPU, that runs `body(control,
    *args)` and exits with what it returns."""

    def __init__(self, body, *args):
        context = multiprocessing.get_context("fork")
        self.control, theirs = context.Pipe()
        self.process = context.Process(target=Child._run, args=(body, theirs) + args)
        self.process.start()
        theirs.close()

    @staticmethod
    def _run(body, control, *args):
        pin(PEER_CPU)
        sys.exit(body(control, *args))

    def finish(self):
        self.process.join(WAIT)
        if self.process.exitcode != 0:
            self.process.kill()
            raise RuntimeError("the child failed (exit status %s)" % self.process.exitcode)


# 64 B one way.

def channel_reader(control, path, count):
    expect(control, b"served")
    with zorvan_ipc.Subscriber.attach(path, timeout=WAIT) as sub:
        control.send_bytes(b"ready")
        for i in range(count):
            message = sub.receive(timeout=WAIT)
            if message is None or len(message) != SMALL or not numbered(message, i):
                return WRONG_MESSAGE
    control.send_bytes(b"done")
    return 0


def channel_one_way(directory, count):
    path = os.path.join(directory, "small.sock")
    child = Child(channel_reader, path, count)
    messages = small_messages(count)
    with zorvan_ipc.Publisher.create("bench-py-small", message_size=SMALL, capacity=64) as pub:
        pub.serve(path)
        child.control.send_bytes(b"served")
        expect(child.control, b"ready")
        send = pub.send
        begun = time.perf_counter()
        for message in messages:
            send(message)
        expect(child.control, b"done")
        took = time.perf_counter() - begun
    child.finish()
    return count / took


def pipe_reader(control, reader, count):
    control.send_bytes(b"ready")
    recv = reader.recv_bytes
    for i in range(count):
        message = recv()
        if len(message) != SMALL or not numbered(message, i):
            return WRONG_MESSAGE
    control.send_bytes(b"done")
    return 0


def pipe_one_way(_directory, count):
    reader, writer = multiprocessing.get_context("fork").Pipe(duplex=False)
    child = Child(pipe_reader, reader, count)
    reader.close()
    messages = small_messages(count)
    expect(child.control, b"ready")
    send = writer.send_bytes
    begun = time.perf_counter()
    for message in messages:
        send(message)
    expect(child.control, b"done")
    took = time.perf_counter() - begun
    writer.close()
    child.finish()
    return count / took


# 64 B round trip.

def channel_ponger(control, ping_path, pong_path, rounds):
    with zorvan_ipc.Publisher.create("bench-py-pong", message_size=SMALL, capacity=64) as pong:
        pong.serve(pong_path)
        expect(control, b"served")
        with zorvan_ipc.Subscriber.attach(ping_path, timeout=WAIT) as ping:
            control.send_bytes(b"ready")
            for i in range(rounds):
                message = ping.receive(timeout=WAIT)
                if message is None or not numbered(message, i):
                    return WRONG_MESSAGE
                pong.send(message)
    return 0


def channel_round_trip(directory, rounds):
    ping_path = os.path.join(directory, "ping.sock")
    pong_path = os.path.join(directory, "pong.sock")
    child = Child(channel_ponger, ping_path, pong_path, rounds)
    messages = small_messages(rounds)
    with zorvan_ipc.Publisher.create("bench-py-ping", message_size=SMALL, capacity=64) as ping:
        ping.serve(ping_path)
        child.control.send_bytes(b"served")
        expect(child.control, b"ready")
        with zorvan_ipc.Subscriber.attach(pong_path, timeout=WAIT) as pong:
            send = ping.send
            receive = pong.receive
            begun = time.perf_counter()
            for i, message in enumerate(messages):
                send(message)
                answer = receive(timeout=WAIT)
                if answer is None or not numbered(answer, i):
                    raise RuntimeError("round trip %d: wrong or no answer" % i)
            took = time.perf_counter() - begun
    child.finish()
    return took / rounds


def pipe_ponger(control, end, rounds):
    control.send_bytes(b"ready")
    for i in range(rounds):
        message = end.recv_bytes()
        if not numbered(message, i):
            return WRONG_MESSAGE
        end.send_bytes(message)
    return 0


def pipe_round_trip(_directory, rounds):
    ours, theirs = multiprocessing.get_context("fork").Pipe()
    child = Child(pipe_ponger, theirs, rounds)
    theirs.close()
    messages = small_messages(rounds)
    expect(child.control, b"ready")
    send = ours.send_bytes
    recv = ours.recv_bytes
    begun = time.perf_counter()
    for i, message in enumerate(messages):
        send(message)
        if not numbered(recv(), i):
            raise RuntimeError("round trip %d: wrong answer" % i)
    took = time.perf_counter() - begun
    ours.close()
    child.finish()
    return took / rounds


# 1 MiB frames.

def frame_template():
    """A frame's bytes (the first and last 8 are its number), and the sum of its 64-bit words
    without those two: the reader's check is that sum plus twice the number."""
    frame = (numpy.arange(FRAME) % 251).astype(numpy.uint8)
    words = frame.view(numpy.uint64)
    return frame, int(words[1:-1].sum(dtype=numpy.uint64))


MASK = (1 << 64) - 1


def frame_ok(buffer, i, inner_sum):
    """Whether the frame in `buffer` is frame `i`: its numbers, and the sum of all its words
    (numpy, read in place)."""
    head, = struct.unpack_from("<Q", buffer, 0)
    tail, = struct.unpack_from("<Q", buffer, FRAME - 8)
    total = int(numpy.frombuffer(buffer, dtype=numpy.uint64).sum(dtype=numpy.uint64))
    return head == i and tail == i and total == (inner_sum + 2 * i) & MASK


def channel_frame_reader(control, path, count):
    _, inner_sum = frame_template()
    expect(control, b"served")
    with zorvan_ipc.Subscriber.attach(path, timeout=WAIT) as sub:
        control.send_bytes(b"ready")
        for i in range(count):
            with sub.peek(timeout=WAIT) as view:
                if view is None or len(view) != FRAME or not frame_ok(view, i, inner_sum):
                    return WRONG_MESSAGE
    control.send_bytes(b"done")
    return 0


def channel_frames(directory, count):
    path = os.path.join(directory, "frames.sock")
    child = Child(channel_frame_reader, path, count)
    frame, _ = frame_template()
    with zorvan_ipc.Publisher.create("bench-py-frames", message_size=FRAME, capacity=4) as pub:
        pub.serve(path)
        child.control.send_bytes(b"served")
        expect(child.control, b"ready")
        begun = time.perf_counter()
        for i in range(count):
            with pub.loan(FRAME) as buf:
                slot = numpy.frombuffer(buf, dtype=numpy.uint8)
                numpy.copyto(slot, frame)
                del slot  # no view of the loan may outlive the block
                struct.pack_into("<Q", buf, 0, i)
                struct.pack_into("<Q", buf, FRAME - 8, i)
        expect(child.control, b"done")
        took = time.perf_counter() - begun
    child.finish()
    return count / took


def pipe_frame_reader(control, reader, count):
    _, inner_sum = frame_template()
    control.send_bytes(b"ready")
    for i in range(count):
        data = reader.recv_bytes()
        if len(data) != FRAME or not frame_ok(data, i, inner_sum):
            return WRONG_MESSAGE
    control.send_bytes(b"done")
    return 0


def pipe_frames(_directory, count):
    reader, writer = multiprocessing.get_context("fork").Pipe(duplex=False)
    child = Child(pipe_frame_reader, reader, count)
    reader.close()
    frame, _ = frame_template()
    expect(child.control, b"ready")
    begun = time.perf_counter()
    for i in range(count):
        struct.pack_into("<Q", frame, 0, i)
        struct.pack_into("<Q", frame, FRAME - 8, i)
        writer.send_bytes(frame)
    expect(child.control, b"done")
    took = time.perf_counter() - begun
    writer.close()
    child.finish()
    return count / took


def repeat(case, directory, amount, repetitions):
    return [case(directory, amount) for _ in range(repetitions)]


def spread(values, scale=1.0, digits=2):
    values = [v * scale for v in values]
    return "%.*f (%.*f .. %.*f)" % (digits, statistics.median(values), digits, min(values),
                                    digits, max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--messages", type=int, default=50000,
                        help="64 B messages per repetition of the one-way case")
    parser.add_argument("--round-trips", type=int, default=5000,
                        help="round trips per repetition of the ping-pong")
    parser.add_argument("--frames", type=int, default=200,
                        help="1 MiB frames per repetition")
    args = parser.parse_args()
    zorvan_ipc.set_log_level("warning")

    saved = os.sched_getaffinity(0)
    directory = tempfile.mkdtemp(prefix="zorvan-bench.", dir="/tmp")
    rows = []
    try:
        pin(MAIN_CPU)
        # The library's and the Pipe's repetitions alternate, so that load elsewhere on the
        # machine falls on both alike.
        results = {}
        cases = [("channel one way", channel_one_way, args.messages),
                 ("pipe one way", pipe_one_way, args.messages),
                 ("channel round trip", channel_round_trip, args.round_trips),
                 ("pipe round trip", pipe_round_trip, args.round_trips)]
        if numpy is not None:
            cases += [("channel frames", channel_frames, args.frames),
                      ("pipe frames", pipe_frames, args.frames)]
        for _ in range(args.repetitions):
            for name, case, amount in cases:
                results.setdefault(name, []).append(case(directory, amount))
    finally:
        os.sched_setaffinity(0, saved)
        shutil.rmtree(directory, ignore_errors=True)

    print("Python %s, zorvan_ipc from %s, numpy %s; %d repetitions; median (smallest .. "
          "largest)" % (sys.version.split()[0], zorvan_ipc.__file__,
                        numpy.__version__ if numpy is not None else "missing",
                        args.repetitions))
    print()
    print("| Case | zorvan_ipc channel | multiprocessing.Pipe | Ratio | Target |")
    print("|---|---|---|---:|---|")
    lib, pipe = results["channel one way"], results["pipe one way"]
    ratio = statistics.median(lib) / statistics.median(pipe)
    rows.append(("64 B one way", ratio, 3))
    print("| 64 B one way, k messages/s | %s | %s | %.2fx | >= 3x |"
          % (spread(lib, 1e-3, 1), spread(pipe, 1e-3, 1), ratio))
    lib, pipe = results["channel round trip"], results["pipe round trip"]
    ratio = statistics.median(pipe) / statistics.median(lib)
    rows.append(("64 B round trip", ratio, None))
    print("| 64 B round trip, us (ratio: Pipe time / channel time) | %s | %s | %.2fx | |"
          % (spread(lib, 1e6), spread(pipe, 1e6), ratio))
    if numpy is not None:
        lib, pipe = results["channel frames"], results["pipe frames"]
        ratio = statistics.median(lib) / statistics.median(pipe)
        rows.append(("1 MiB frames", ratio, 10))
        print("| 1 MiB numpy frames one way, frames/s | %s | %s | %.2fx | >= 10x |"
              % (spread(lib, 1, 0), spread(pipe, 1, 0), ratio))
        print("| the same in GB/s | %s | %s | | |"
              % (spread(lib, FRAME / 1e9), spread(pipe, FRAME / 1e9)))
    else:
        print("| 1 MiB numpy frames | numpy is not importable by %s: skipped | | | |"
              % sys.executable)
    print()
    missed = [name for name, ratio, goal in rows if goal is not None and ratio < goal]
    print("Targets missed: " + "; ".join(missed) if missed else "Targets met.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
