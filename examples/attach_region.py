#!/usr/bin/env python3
"""Attach to a region that libzorvan_ipc serves, with Python's standard library only.

Connects to the socket path, receives the region's descriptor (one zero byte with the
descriptor attached; a refused client gets the byte 0x15 alone) and maps it:

    zorvan-shm serve --socket /tmp/r.sock --size 64K --name frames &
    python3 attach_region.py /tmp/r.sock                       # name=frames, size=65536, ...
    python3 attach_region.py /tmp/r.sock --write 4096 "from python"
    python3 attach_region.py /tmp/r.sock --read 4096 11        # the bytes, on stdout

Needs Python 3.9 or later (socket.recv_fds) on Linux. Before mapping it makes sure that
nobody can shrink the region under the mapping (touching memory past the end of a shrunk
memfd raises SIGBUS), as the library does: a region whose size cannot be sealed is refused.
"""

import argparse
import fcntl
import mmap
import os
import socket
import sys

REFUSAL = b"\x15"
SIZE_SEALS = fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW


class AttachError(Exception):
    pass


def receive_region(path, timeout):
    """The descriptor served at `path` (close-on-exec; the caller closes it)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(path)
        msg, fds, flags, _ = socket.recv_fds(sock, 1, 1, socket.MSG_CMSG_CLOEXEC)
    if flags & socket.MSG_CTRUNC:
        for fd in fds:
            os.close(fd)
        raise AttachError("the reply's descriptors were cut")
    if not fds:
        if msg == REFUSAL:
            raise AttachError("the server refused this client")
        if not msg:
            raise AttachError("the server closed without sending")
        raise AttachError("the reply carried no descriptor")
    for extra in fds[1:]:
        os.close(extra)
    return fds[0]


def fix_size(fd):
    """Seals the region's size unless some holder has done so already."""
    if fcntl.fcntl(fd, fcntl.F_GET_SEALS) & SIZE_SEALS == SIZE_SEALS:
        return
    try:
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, SIZE_SEALS)
    except OSError as error:
        raise AttachError(f"the region's size cannot be sealed: {error.strerror}") from None


def region_name(fd):
    """The memfd's name, as the library reports it."""
    link = os.readlink(f"/proc/self/fd/{fd}")
    name = link.removeprefix("/memfd:").removesuffix(" (deleted)")
    return name.removeprefix("dev/ashmem/")


def map_region(fd):
    """The whole region mapped shared: read-write, or read-only where writing is refused."""
    size = os.fstat(fd).st_size
    try:
        return mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE), True
    except PermissionError:
        return mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ), False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("socket", help="the path the region is served at")
    parser.add_argument("--read", nargs=2, type=int, metavar=("OFFSET", "LENGTH"),
                        help="write LENGTH bytes from OFFSET to stdout")
    parser.add_argument("--write", nargs=2, metavar=("OFFSET", "TEXT"),
                        help="write TEXT into the region at OFFSET")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait")
    args = parser.parse_args()

    try:
        fd = receive_region(args.socket, args.timeout)
    except (OSError, AttachError) as error:
        print(f"attach_region: cannot attach to {args.socket}: {error}", file=sys.stderr)
        return 1
    try:
        fix_size(fd)
        region, writable = map_region(fd)
        name = region_name(fd)
    except (OSError, ValueError, AttachError) as error:
        print(f"attach_region: {args.socket}: {error}", file=sys.stderr)
        return 1
    finally:
        os.close(fd)  # the mapping keeps the region

    with region:
        if args.read:
            offset, length = args.read
            if offset < 0 or length < 0 or offset + length > len(region):
                print("attach_region: --read reaches outside the region", file=sys.stderr)
                return 1
            sys.stdout.buffer.write(region[offset:offset + length])
        elif args.write:
            offset, data = int(args.write[0]), args.write[1].encode()
            if not writable:
                print("attach_region: the region is read-only", file=sys.stderr)
                return 1
            if offset < 0 or offset + len(data) > len(region):
                print("attach_region: --write reaches outside the region", file=sys.stderr)
                return 1
            region[offset:offset + len(data)] = data
        else:
            print(f"name={name}\nsize={len(region)}\nwritable={'yes' if writable else 'no'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
