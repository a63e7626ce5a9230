#!/usr/bin/env python3
"""Serve a plain memfd to libzorvan_ipc's clients, with Python's standard library only.

The region is an ordinary memfd (any name; made with MFD_ALLOW_SEALING so that a client can
fix its size), and the wire protocol is one zero byte with the descriptor attached
(SCM_RIGHTS), one descriptor per connection, the connection closed after sending:

    python3 serve_memfd.py /tmp/py.sock --name "py frames" --size 65536 --text hello &
    zorvan-shm info --socket /tmp/py.sock      # name=py frames, size=65536, writable=yes
    zorvan-shm read --socket /tmp/py.sock --offset 0 --length 5

Needs Python 3.9 or later (socket.send_fds) on Linux. Prints "serving PATH" once clients may
connect; serves --clients connections (default: until SIGINT or SIGTERM), then prints how the
region's size is sealed and removes the socket file.
"""

import argparse
import fcntl
import os
import signal
import socket
import sys

# The seals a client of the library puts on a region when it maps it: its size is fixed.
SIZE_SEALS = fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW


def make_region(name, size, text, sealable=True):
    """A new memfd of `size` bytes holding `text` at offset 0."""
    flags = os.MFD_CLOEXEC | (os.MFD_ALLOW_SEALING if sealable else 0)
    fd = os.memfd_create(name, flags)
    os.ftruncate(fd, size)
    os.pwrite(fd, text.encode(), 0)
    return fd


def serve_one(listener, region_fd):
    """Hands the region's descriptor to the next client, then closes the connection."""
    conn, _ = listener.accept()
    with conn:
        socket.send_fds(conn, [b"\0"], [region_fd])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("socket", help="path of the socket file to serve at")
    parser.add_argument("--name", default="python region", help="the memfd's name")
    parser.add_argument("--size", type=int, default=4096, help="the region's size in bytes")
    parser.add_argument("--text", default="", help="text written at offset 0")
    parser.add_argument("--no-sealing", action="store_true",
                        help="make the memfd without MFD_ALLOW_SEALING: the library's clients "
                             "then refuse it, since its size cannot be fixed")
    parser.add_argument("--clients", type=int, default=0,
                        help="connections to serve before exiting (0: no limit)")
    args = parser.parse_args()
    if args.size <= 0 or len(args.text.encode()) > args.size:
        parser.error("--size must be positive and hold --text")

    region = make_region(args.name, args.size, args.text, sealable=not args.no_sealing)
    # SIGTERM ends the loop as Ctrl-C does, so the socket file is removed either way.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind(args.socket)
    except OSError as error:
        print(f"serve_memfd: cannot serve at {args.socket}: {error.strerror}", file=sys.stderr)
        return 1
    served = 0
    try:
        listener.listen(16)
        print(f"serving {args.socket}", flush=True)
        while args.clients == 0 or served < args.clients:
            serve_one(listener, region)
            served += 1
    except KeyboardInterrupt:
        pass
    finally:
        listener.close()
        os.unlink(args.socket)

    sealed = (fcntl.fcntl(region, fcntl.F_GET_SEALS) & SIZE_SEALS) == SIZE_SEALS
    print(f"served {served}; size sealed: {'yes' if sealed else 'no'}", flush=True)
    os.close(region)
    return 0


if __name__ == "__main__":
    sys.exit(main())
