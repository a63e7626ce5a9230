"""Shared memory regions, and channels of messages through them, passed between processes
over Unix-domain sockets."""
from types import TracebackType
from typing import Callable, ContextManager, Iterable, Iterator, Literal, Optional, Type

__version__: str
"""The library's version, which the module was built with ("1.0.0")."""

class Region:
    """A shared memory region, created here or attached from another process.

    Supports the buffer protocol with no copy: ``memoryview(region)``,
    ``numpy.frombuffer(region, dtype=numpy.uint8)``. A read-only region gives read-only
    views. Failures raise OSError subclasses chosen by errno, with ``strerror`` saying what
    failed and why and ``filename`` the socket path (attach, serve); calls on a closed region,
    and names or paths holding a NUL character, raise ValueError.
    """

    @staticmethod
    def create(name: str, size: int) -> "Region":
        """Creates a region of ``size`` bytes, mapped read-write. ValueError for a name
        holding a NUL character."""
    @staticmethod
    def attach(path: str, timeout: Optional[float] = 10.0,
               server_uid: Optional[int] = None) -> "Region":
        """Attaches to the region served at ``path``; ``timeout`` in seconds (None: no
        limit); ``server_uid`` refuses a server run by another uid (PermissionError)."""
    @staticmethod
    def from_fd(fd: int) -> "Region":
        """Maps the region behind ``fd``, taking ownership of ``fd`` on success."""
    def serve(self, path: str, allow_uids: Iterable[int] = (), allow_gids: Iterable[int] = (),
              mode: Optional[int] = None) -> None:
        """Serves the region's descriptor at ``path`` from a background thread. Only clients
        whose uid is in ``allow_uids`` or gid in ``allow_gids`` are served when either is
        given; ``mode`` is the socket file's exact mode, 1 to 0o777 (None: from the umask).
        Serving again at the same path with the same options does nothing; at another path,
        or with other options, while it serves: OSError with errno EBUSY."""
    def stop(self) -> None:
        """Stops serving; returns once the server has ended and removed its socket file."""
    def close(self) -> None:
        """Stops serving, closes the descriptor and unmaps. BufferError while a buffer view
        (memoryview, numpy.frombuffer) is alive. Memory a view was given stays mapped until
        the Region object is freed, so that numpy.ndarray(buffer=region), which holds the
        object and not a view, keeps working after close()."""
    def set_read_only(self) -> None:
        """Takes the right to write away from every mapping made from now on, in every
        process; mappings that exist, this one included, keep theirs."""
    def load_word(self, offset: int) -> int:
        """The 32-bit word at ``offset`` (a multiple of 4), loaded with acquire order."""
    def fetch_add_word(self, offset: int, delta: int) -> int:
        """Adds ``delta`` atomically (wrapping at 2**32); returns the previous value."""
    def wait_word(self, offset: int, expected: int, timeout: Optional[float] = None) -> bool:
        """Sleeps (without the GIL) while the word holds ``expected``: True when woken or
        changed, False when ``timeout`` seconds passed first."""
    def wake_word(self, offset: int, count: Optional[int] = None) -> int:
        """Wakes up to ``count`` waiters (None: all), in any process; returns how many."""
    @property
    def name(self) -> str: ...
    @property
    def size(self) -> int: ...
    @property
    def writable(self) -> bool: ...
    @property
    def fd(self) -> int:
        """The region's descriptor, owned by the region."""
    @property
    def address(self) -> int:
        """The address of the region's first byte as buffer views see it, in this process."""
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> "Region": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException], tb: Optional[TracebackType]) -> bool: ...
    def __len__(self) -> int: ...
    def __buffer__(self, flags: int) -> memoryview: ...

class Publisher:
    """The publishing end of a channel: every message goes, in order, to each subscriber
    attached when it was sent, through a ring of slots in shared memory.

    Failures raise OSError subclasses chosen by errno, as Region's do; calls on a closed
    publisher raise ValueError. Blocking calls release the GIL and end with KeyboardInterrupt
    on Ctrl-C. Also a context manager: close() on exit.
    """

    @staticmethod
    def create(name: str, message_size: int = 4096, capacity: int = 64,
               overflow: Literal["block", "fail", "overwrite"] = "block") -> "Publisher":
        """Makes a channel of ``capacity`` slots (a power of two) of at most ``message_size``
        bytes. ``overflow`` says what a full ring (a subscriber a whole ring behind) does to
        loan() and send(): "block" waits for room, "fail" raises BlockingIOError, "overwrite"
        never waits (a lapped subscriber loses the oldest messages, counted in its ``lost``).
        ValueError for another overflow or a name holding a NUL character; OSError (EINVAL)
        for sizes no channel has."""
    def serve(self, path: str, allow_uids: Iterable[int] = (), allow_gids: Iterable[int] = (),
              mode: Optional[int] = None) -> None:
        """Lets subscribers attach at ``path``, with the allow lists and socket mode of
        Region.serve(). Up to 16 subscribers at once; the next is refused (OSError EUSERS)."""
    def stop(self) -> None:
        """Stops serving and removes the socket file; attached subscribers go on receiving."""
    def loan(self, size: int, timeout: Optional[float] = None) -> ContextManager[memoryview]:
        """A slot of ``size`` bytes to fill in place: ``with pub.loan(n) as buf:`` gives a
        writable memoryview, published when the block ends normally and given back unpublished
        when it ends with an exception. Waits and fails as send() does. Arrays and views made
        from ``buf`` must be gone by the end of the block: else the message is not published
        (BufferError), and loan(), send() and close() are refused until they are gone."""
    def send(self, data: bytes, timeout: Optional[float] = None) -> None:
        """Publishes a copy of the bytes-like ``data``. A full ring under "block" waits up to
        ``timeout`` seconds (None: no limit, 0: never waits), then raises TimeoutError; under
        "fail" it raises BlockingIOError. OSError (EMSGSIZE) for more than message_size
        bytes."""
    @property
    def subscribers(self) -> int:
        """The subscribers attached now."""
    def close(self) -> None:
        """Closes the channel: serving stops, and each subscriber reads what was sent, then
        gets BrokenPipeError. BufferError while a loaned buffer is still in use."""
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> "Publisher": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException], tb: Optional[TracebackType]) -> bool: ...

class Subscriber:
    """The receiving end of a channel: every message sent after it attached, in order.

    Iterating gives each message as bytes until the publisher is gone. Blocking calls release
    the GIL and end with KeyboardInterrupt on Ctrl-C. Also a context manager: close() on exit.
    """

    @staticmethod
    def attach(path: str, timeout: Optional[float] = 10.0,
               server_uid: Optional[int] = None) -> "Subscriber":
        """Attaches to the channel served at ``path``; ``timeout`` in seconds (None: no
        limit); ``server_uid`` refuses a server run by another uid (PermissionError). OSError
        EUSERS when the channel has all the subscribers it takes, EPROTO when what is served
        there is no channel."""
    def receive(self, timeout: Optional[float] = None) -> Optional[bytes]:
        """The next message, copied; None when none came within ``timeout`` seconds (None: no
        limit, 0: never waits). BrokenPipeError once the publisher is gone and everything it
        sent has been read."""
    def peek(self, timeout: Optional[float] = None) -> ContextManager[Optional[memoryview]]:
        """The next message in place: ``with sub.peek() as view:`` gives a read-only
        memoryview of it (numpy.frombuffer works), or None when none came in time; the
        message is released when the block ends, and the view with it (using it then raises
        ValueError). Arrays and views made from ``view`` must be gone by then: else the
        message stays held, and peek(), receive() and close() raise BufferError until they
        are gone. Fails as receive() does."""
    @property
    def lost(self) -> int:
        """Messages overwritten (overflow "overwrite") before this subscriber read them."""
    def fileno(self) -> int:
        """A descriptor readable while a message waits or the publisher is gone, for
        selectors and loop.add_reader(), from this call on. It may be readable with nothing
        there: receive(timeout=0) then gives None."""
    def close(self) -> None:
        """Detaches. BufferError while a peeked message is still in use."""
    @property
    def closed(self) -> bool: ...
    def __iter__(self) -> Iterator[bytes]: ...
    def __next__(self) -> bytes: ...
    def __enter__(self) -> "Subscriber": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException], tb: Optional[TracebackType]) -> bool: ...

def set_log_level(level: Literal["error", "warning", "info", "debug"]) -> None:
    """Drops the library's lines below ``level``."""

def set_log_handler(handler: Optional[Callable[[str], object]]) -> None:
    """Sends each line to ``handler``; None restores the default, Python's logging
    (logger ``"zorvan_ipc"``)."""
