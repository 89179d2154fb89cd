"""One ledro-bridge child process and the frames it exchanges, each bounded
by a deadline (time.monotonic() seconds)."""

import errno
import os
import select
import signal
import subprocess
import time
from typing import IO, Any, Mapping, Optional, Sequence, Tuple, Union

from . import protocol

__all__ = ["BridgeProcess", "BridgeGone", "BridgeTimeout"]


class BridgeGone(Exception):
    """The bridge's pipes closed: it ended (or closed them).  ``sent`` is
    False when the request did not reach the bridge whole."""

    def __init__(self, message: str, sent: bool) -> None:
        super().__init__(message)
        self.sent = sent


class BridgeTimeout(Exception):
    """The deadline passed before the bridge answered."""


def describe_status(status: Optional[int]) -> str:
    """A process's exit status in words."""
    if status is None:
        return "still running"
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = "signal %d" % -status
        return "killed by %s" % name
    return "exited with status %d" % status


class BridgeProcess:
    """A started ledro-bridge: its stdin takes our frames, its stdout gives
    its frames; its stderr is the caller's (the library's own prints go
    there)."""

    def __init__(self, argv: Sequence[str], cwd: str, env: Optional[Mapping[str, str]],
                 stderr: Union[None, int, IO[Any]]) -> None:
        # Its own session: a Ctrl-C meant for the register does not end the
        # bridge in the middle of a call (it ends when our pipe closes).
        self.proc = subprocess.Popen(
            list(argv),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=stderr,
            cwd=cwd,
            env=None if env is None else dict(env),
            bufsize=0,
            close_fds=True,
            start_new_session=True,
        )
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self._in = self.proc.stdin.fileno()
        self._out = self.proc.stdout.fileno()
        os.set_blocking(self._in, False)
        os.set_blocking(self._out, False)
        self._buffer = bytearray()
        self._writable = select.poll()
        self._writable.register(self._in, select.POLLOUT)
        self._readable = select.poll()
        self._readable.register(self._out, select.POLLIN)

    @property
    def pid(self) -> int:
        """The bridge's process id."""
        return self.proc.pid

    def _wait_for(self, poller: "select.poll", deadline: float) -> None:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BridgeTimeout()
            # poll takes milliseconds; round up so a wait never ends early.
            if poller.poll(int(left * 1000) + 1):
                return

    def send(self, data: bytes, deadline: float) -> None:
        """Writes one frame whole."""
        view = memoryview(data)
        while view:
            try:
                n = os.write(self._in, view)
            except BlockingIOError:
                self._wait_for(self._writable, deadline)
                continue
            except BrokenPipeError:
                # The bridge never read this frame whole, so it did not
                # reach the library.
                raise BridgeGone("the bridge's input is closed", sent=False)
            view = view[n:]

    def _read_exactly(self, n: int, deadline: float, inside: bool) -> bytes:
        while len(self._buffer) < n:
            try:
                chunk = os.read(self._out, 65536)
            except BlockingIOError:
                self._wait_for(self._readable, deadline)
                continue
            except OSError as e:
                if e.errno == errno.EINTR:
                    continue
                raise BridgeGone("reading the bridge's output failed: %s" % e, sent=True)
            if not chunk:
                where = "inside a frame" if inside or self._buffer else "before its answer"
                raise BridgeGone("the bridge's output ended %s" % where, sent=True)
            self._buffer += chunk
        piece = bytes(self._buffer[:n])
        del self._buffer[:n]
        return piece

    def receive(self, deadline: float) -> Tuple[int, bytes]:
        """Reads one frame: its type and body."""
        length, kind = protocol.parse_head(self._read_exactly(protocol.HEAD_SIZE, deadline, False))
        return kind, self._read_exactly(length, deadline, True)

    def exchange(self, data: bytes, deadline: float) -> Tuple[int, bytes]:
        """Sends one request and reads the frame that answers it."""
        self.send(data, deadline)
        return self.receive(deadline)

    def status(self, wait: float = 0.0) -> Optional[int]:
        """The exit status, waiting up to ``wait`` seconds for the end."""
        try:
            return self.proc.wait(timeout=wait) if wait > 0 else self.proc.poll()
        except subprocess.TimeoutExpired:
            return None

    def kill(self) -> Optional[int]:
        """Ends the bridge at once (SIGKILL) and collects it."""
        if self.proc.poll() is None:
            try:
                self.proc.kill()
            except ProcessLookupError:
                pass
        status = self.status(wait=10.0)
        self._close_pipes()
        return status

    def close(self, wait: float) -> Optional[int]:
        """Closes the bridge's input, which ends it, and waits up to ``wait``
        seconds for it; then kills it."""
        self._close_pipes()
        status = self.status(wait=wait)
        if status is None:
            status = self.kill()
        return status

    def abandon(self) -> None:
        """Closes our ends without waiting: a call in progress is finished
        by the bridge, its answer dropped, and the bridge ends."""
        self._close_pipes()

    def forget(self) -> None:
        """In a forked child: closes this process's copies of the pipes and
        leaves the bridge, which is the parent's child, alone."""
        self._close_pipes()
        # Popen would otherwise wait for a process that is not our child.
        self.proc.returncode = 0

    def _close_pipes(self) -> None:
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream is not None and not stream.closed:
                try:
                    stream.close()
                except OSError:
                    pass
