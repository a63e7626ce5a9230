"""The other process of the zorvan_ipc tests. Usage: peer.py COMMAND ARGS...

serve NAME SIZE PATH    create, fill byte i with i % 251, serve, print "ready", wait for stdin EOF
numpy_write PATH        attach, print "<region address> <numpy data address>", write b"peer" at
                        64 through a numpy view, add 1 to word 0 and wake it, exit
wait PATH OFFSET VALUE  attach, print "waiting", wait for the word to leave VALUE; exit 0 if
                        woken or changed, 3 on timeout
channel_publish PATH COUNT SIZE
                        create a channel of SIZE-byte messages (capacity 4, overflow "block"),
                        serve it, print "ready", read a line, then send COUNT frames (frame(i,
                        SIZE) loaned and written through numpy), close, exit
channel_subscribe PATH  attach to the channel at PATH, print "attached", then "message HEX" for
                        each message until the publisher is gone, then "end"
"""
import sys

import numpy

import zorvan_ipc


def frame(i, size):
    """Frame i of a channel test: size // 4 float32 values."""
    return numpy.arange(size // 4, dtype=numpy.float32) * (i + 1)


def main(command, *args):
    if command == "serve":
        name, size, path = args[0], int(args[1]), args[2]
        region = zorvan_ipc.Region.create(name, size)
        view = numpy.frombuffer(region, dtype=numpy.uint8)
        view[:] = numpy.arange(size) % 251
        del view
        region.serve(path)
        print("ready", flush=True)
        sys.stdin.read()
        region.close()
        return 0
    if command == "numpy_write":
        with zorvan_ipc.Region.attach(args[0]) as region:
            view = numpy.frombuffer(region, dtype=numpy.uint8)
            print(region.address, view.ctypes.data, flush=True)
            view[64:68] = numpy.frombuffer(b"peer", dtype=numpy.uint8)
            del view
            region.fetch_add_word(0, 1)
            region.wake_word(0)
        return 0
    if command == "wait":
        path, offset, value = args[0], int(args[1]), int(args[2])
        with zorvan_ipc.Region.attach(path) as region:
            print("waiting", flush=True)
            woken = region.wait_word(offset, value, timeout=30)
        return 0 if woken else 3
    if command == "channel_publish":
        path, count, size = args[0], int(args[1]), int(args[2])
        with zorvan_ipc.Publisher.create("peer-frames", message_size=size, capacity=4) as pub:
            pub.serve(path)
            print("ready", flush=True)
            sys.stdin.readline()
            for i in range(count):
                with pub.loan(size, timeout=30) as buf:
                    numpy.frombuffer(buf, dtype=numpy.float32)[:] = frame(i, size)
        return 0
    if command == "channel_subscribe":
        with zorvan_ipc.Subscriber.attach(args[0]) as sub:
            print("attached", flush=True)
            for message in sub:
                print("message", message.hex(), flush=True)
        print("end", flush=True)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
