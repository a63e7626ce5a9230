"""Shared memory regions passed between processes over Unix-domain sockets."""
from types import TracebackType
from typing import Callable, Iterable, Literal, Optional, Type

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

def set_log_level(level: Literal["error", "warning", "info", "debug"]) -> None:
    """Drops the library's lines below ``level``."""

def set_log_handler(handler: Optional[Callable[[str], object]]) -> None:
    """Sends each line to ``handler``; None restores the default, Python's logging
    (logger ``"zorvan_ipc"``)."""
