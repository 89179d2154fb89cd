"""The cash register's calls of libLedroDll.so from Python, through ledro-bridge.

A :class:`Register` starts ledro-bridge (a 32-bit program) as its child, in
the register's working directory and with the caller's environment, and
sends it one call at a time over its stdin and stdout.  The bridge loads the
device library and libLedroDll.so exactly as a 32-bit register does.
"""

import os
import re
import shutil
import subprocess
import threading
import time
import weakref
from typing import IO, Any, Dict, Mapping, Optional, Sequence, Tuple, Union

from . import protocol
from .bridge import BridgeGone, BridgeProcess, BridgeTimeout, describe_status
from .results import DEST_SIZE, Result, from_client, from_library

__all__ = [
    "Register",
    "RegisterClosedError",
    "BridgeError",
    "SettleTotals",
    "find_bridge",
    "worst_case_wait",
    "PURCHASE",
    "PURCHASE_NOPIN",
    "VOID_REFUND",
    "VOID_REFUND_NOPIN",
    "BALANCE",
    "BALANCE_NOPIN",
    "SIGN_IN",
    "SIGN_OFF",
    "SETTLE",
    "CARD_SN",
]

# Operation codes (include/ledro_c.h).
BALANCE = 1025
BALANCE_NOPIN = 71025
PURCHASE = 1105
PURCHASE_NOPIN = 71105
VOID_REFUND = 6105
VOID_REFUND_NOPIN = 76105
SIGN_IN = 6215
SIGN_OFF = 6225
SETTLE = 6231
BUILD_ONLY = 1705
CARD_SN = 3000

_LONG_MIN, _LONG_MAX = -(1 << 31), (1 << 31) - 1

# The bound of a frame that does not run an operation (the hello: loading
# the two libraries; the error texts), before the margin.
_PLAIN_WAIT = 10.0

# Host exchanges of each operation, as the library's worst-case table counts
# them: an answered purchase, void or refund makes one, a lost one two (its
# reversal follows); 1705, 3000 and unknown codes none.
_EXCHANGES = {
    BALANCE: 1,
    BALANCE_NOPIN: 1,
    PURCHASE: 2,
    PURCHASE_NOPIN: 2,
    VOID_REFUND: 2,
    VOID_REFUND_NOPIN: 2,
    SIGN_IN: 1,
    SIGN_OFF: 1,
    SETTLE: 1,
}

# Where the Debian kit installs ledro-bridge, tried after $PATH.
_INSTALLED_BRIDGES = ("/usr/bin/ledro-bridge",)


# Every live Register, for the fork handler.
_registers: "weakref.WeakSet[Register]" = weakref.WeakSet()


def _forget_bridges_in_child() -> None:
    for register in list(_registers):
        register._after_fork_in_child()


os.register_at_fork(after_in_child=_forget_bridges_in_child)


class RegisterClosedError(RuntimeError):
    """A call on a register that has been closed."""


class BridgeError(OSError):
    """The bridge could not answer a call that is not an operation (the
    library's error texts).  Operations never raise it: they return a result."""


def find_bridge(bridge: Optional[str] = None, env: Optional[Mapping[str, str]] = None) -> str:
    """The ledro-bridge program to start: ``bridge`` if given, else
    $LEDRO_BRIDGE, else the build tree's when this package runs from the
    source tree (``build/ledro-bridge``), else the installed one ($PATH, then
    /usr/bin/ledro-bridge).  Falls back to the bare name."""
    if bridge:
        return os.fspath(bridge)
    environ = os.environ if env is None else env
    if environ.get("LEDRO_BRIDGE"):
        return environ["LEDRO_BRIDGE"]
    here = os.path.dirname(os.path.abspath(__file__))
    tree = os.path.dirname(os.path.dirname(os.path.dirname(here)))
    built = os.path.join(tree, "build", "ledro-bridge")
    if os.path.isfile(os.path.join(tree, "doc", "bridge-protocol.md")) and os.access(built, os.X_OK):
        return built
    found = shutil.which("ledro-bridge", path=environ.get("PATH", os.defpath))
    if found:
        return found
    for path in _INSTALLED_BRIDGES:
        if os.access(path, os.X_OK):
            return path
    return "ledro-bridge"


_settings_cache: Dict[str, Tuple[Tuple[int, int, int, int], Tuple[Optional[int], bool]]] = {}


def _profile_settings(workdir: str) -> Tuple[Optional[int], bool]:
    """TimeOut of [NETWORK] (None when missing or unreadable) and whether
    [RECOVERY] Journal= names a journal, from workdir/Ledro.ini, read again
    whenever the file changes (the library reads it at every call)."""
    path = os.path.join(workdir, "Ledro.ini")
    try:
        st = os.stat(path)
    except OSError:
        return None, False
    key = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
    cached = _settings_cache.get(path)
    if cached is not None and cached[0] == key:
        return cached[1]
    try:
        with open(path, "rb") as f:
            text = f.read(1 << 20)
    except OSError:
        return None, False
    settings = _parse_profile(text)
    _settings_cache[path] = (key, settings)
    return settings


def _parse_profile(text: bytes) -> Tuple[Optional[int], bool]:
    timeout: Optional[int] = None
    journal = False
    section = b""
    for raw in text.splitlines():
        line = raw.split(b";", 1)[0].split(b"#", 1)[0].strip()
        if line.startswith(b"["):
            section = line[1:].split(b"]", 1)[0].strip()
            continue
        name, eq, value = line.partition(b"=")
        if not eq:
            continue
        name, value = name.strip(), value.strip()
        if section == b"NETWORK" and name == b"TimeOut" and timeout is None:
            # Read as the library reads a number: leading digits, else 0.
            number = re.match(rb"[+-]?[0-9]+", value)
            timeout = int(number.group()) if number else 0
        elif section == b"RECOVERY" and name == b"Journal":
            journal = bool(value)
    return timeout, journal


def worst_case_wait(operation: int, workdir: str, margin: float, timeout_zero: float) -> float:
    """The longest an operation may take in the library: 3 x TimeOut per
    host exchange (connect, length text, answer), twice that for a purchase,
    void or refund whose answer is lost, plus 2 more exchanges when the
    journal is on (an interrupted sign-in and one unanswered replay), plus
    ``margin`` for the device (card read, PIN entry) and the bridge.  With
    TimeOut 0 or missing the library sets no bound; ``timeout_zero`` seconds
    stand in for it."""
    timeout, journal = _profile_settings(workdir)
    if timeout is None or timeout == 0:
        unit = timeout_zero
    else:
        unit = max(timeout, 0)
    exchanges = _EXCHANGES.get(operation, 0)
    if journal and exchanges:
        exchanges += 2
    return 3.0 * unit * exchanges + margin


class SettleTotals:
    """The register's totals of the batch, sent as the settlement's 32
    characters "%012d%04d%012d%04d": purchases amount in fen and count, then
    credits (voids and refunds).  The library only checks that none is
    negative; the host settles its own totals."""

    __slots__ = ("purchases_fen", "purchases_count", "credits_fen", "credits_count")

    def __init__(self, purchases_fen: int = 0, purchases_count: int = 0,
                 credits_fen: int = 0, credits_count: int = 0) -> None:
        self.purchases_fen = purchases_fen
        self.purchases_count = purchases_count
        self.credits_fen = credits_fen
        self.credits_count = credits_count

    def src(self) -> bytes:
        """The 32 characters of the settlement's src."""
        for name, value, top in (
            ("purchases_fen", self.purchases_fen, 999999999999),
            ("purchases_count", self.purchases_count, 9999),
            ("credits_fen", self.credits_fen, 999999999999),
            ("credits_count", self.credits_count, 9999),
        ):
            _check_int(name, value)
            if not 0 <= value <= top:
                raise ValueError("%s must be 0 to %d, not %d" % (name, top, value))
        return b"%012d%04d%012d%04d" % (self.purchases_fen, self.purchases_count,
                                         self.credits_fen, self.credits_count)


def _check_int(name: str, value: object) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))


def _src_bytes(name: str, value: Union[str, bytes]) -> bytes:
    if isinstance(value, str):
        data = value.encode("ascii")
    elif isinstance(value, (bytes, bytearray)):
        data = bytes(value)
    else:
        raise TypeError("%s must be str or bytes, not %s" % (name, type(value).__name__))
    if b"\x00" in data:
        raise ValueError("%s must not hold a zero byte" % name)
    if len(data) > protocol.MAX_SRC:
        raise ValueError("%s holds at most %d bytes" % (name, protocol.MAX_SRC))
    return data


class Register:
    """A cash register on libLedroDll.so, through its own ledro-bridge.

    ``device_library``: the terminal's device library (a path, or a name the
    dynamic loader finds); ``workdir``: the register's working directory,
    where the library reads ./Ledro.ini and the journal; ``bridge``: the
    ledro-bridge program (see :func:`find_bridge`); ``library``:
    libLedroDll.so (default: the bridge's own choice).  Each bridge started
    gets the caller's environment as it is then (``env`` to give another),
    so LOG_FILE_PATH and the device's variables reach the library.
    ``margin``: seconds added to the library's worst-case time of an
    operation before a bridge that does not answer is ended (it covers the
    card read and the PIN entry); ``timeout_zero``: seconds taken per wait
    when Ledro.ini sets no TimeOut.  ``stderr``: where the bridge's standard
    error, and so the library's prints, go (default: ours; a file, a
    descriptor or subprocess.DEVNULL).  Where an argument is not given, the
    variables libLedroBridge reads stand in: LEDRO_DEVICE_LIBRARY,
    LEDRO_LIBRARY, LEDRO_BRIDGE_MARGIN (and LEDRO_BRIDGE for the program).

    Operations return a :class:`ledro.Result` and never raise on a refusal,
    a device failure or a bridge that fails; they raise only on misuse: a
    closed register (:class:`RegisterClosedError`), an argument of the wrong
    type (TypeError) or out of range (ValueError: an amount a 32-bit long
    cannot hold, a src the library cannot be given).  Calls from several
    threads are served one at a time.  Use it as a context manager, or call
    :meth:`close`.
    """

    def __init__(self, device_library: Union[None, str, "os.PathLike[str]"] = None,
                 workdir: Union[str, "os.PathLike[str]"] = ".", bridge: Optional[str] = None,
                 library: Optional[str] = None, *, env: Optional[Mapping[str, str]] = None,
                 margin: Optional[float] = None, timeout_zero: float = 60.0,
                 stderr: Union[None, int, IO[Any]] = None) -> None:
        if stderr == subprocess.PIPE:
            raise ValueError("stderr=PIPE would fill up unread: give a file, a descriptor or DEVNULL")
        self._env_given = None if env is None else dict(env)
        self._env = dict(os.environ if env is None else env)
        # The same variables as libLedroBridge, the C client, reads.
        if device_library is None:
            device_library = self._env.get("LEDRO_DEVICE_LIBRARY") or None
            if device_library is None:
                raise TypeError("Register needs device_library= (or $LEDRO_DEVICE_LIBRARY)")
        if library is None:
            library = self._env.get("LEDRO_LIBRARY") or None
        if margin is None:
            margin = float(self._env.get("LEDRO_BRIDGE_MARGIN") or 60.0)
        self._device = self._path_arg(device_library)
        self._workdir = os.path.abspath(os.fspath(workdir))
        self._library = self._path_arg(library) if library is not None else None
        self._bridge_path = find_bridge(bridge, self._env)
        self._margin = float(margin)
        self._timeout_zero = float(timeout_zero)
        self._stderr = stderr
        self._lock = threading.Lock()
        self._closed = False
        self._bridge: Optional[BridgeProcess] = None
        self._hello: Optional[protocol.HelloAnswer] = None
        self._start_error: Optional[str] = None
        self._errorlist_ready = False
        _registers.add(self)
        with self._lock:
            self._start()

    def _after_fork_in_child(self) -> None:
        """A forked child does not share its parent's bridge: it forgets it
        (its copies of the pipes closed, the bridge left to the parent) and
        starts its own at its first call."""
        self._lock = threading.Lock()
        bridge, self._bridge, self._hello = self._bridge, None, None
        self._errorlist_ready = False
        if bridge is not None:
            bridge.forget()

    @staticmethod
    def _path_arg(path: Union[str, "os.PathLike[str]"]) -> str:
        """A path with a slash counts from the caller's directory (the bridge
        runs in workdir); a bare name is left to the dynamic loader."""
        text = os.fspath(path)
        return os.path.abspath(text) if "/" in text else text

    # -- the bridge ------------------------------------------------------

    @property
    def bridge_pid(self) -> Optional[int]:
        """The running bridge's process id, None when none runs."""
        bridge = self._bridge
        return bridge.pid if bridge is not None else None

    @property
    def hello(self) -> Optional[protocol.HelloAnswer]:
        """The running bridge's hello answer: versions and the libraries it
        loaded; None when none runs."""
        return self._hello

    @property
    def start_error(self) -> Optional[str]:
        """Why the last start of the bridge failed, None after a good one."""
        return self._start_error

    def _argv(self) -> Sequence[str]:
        argv = [self._bridge_path]
        if self._library is not None:
            argv += ["--library", self._library]
        return argv

    def _start(self) -> bool:
        """Starts the bridge and sends the hello; on failure keeps the reason
        in _start_error and leaves no bridge."""
        self._hello = None
        self._errorlist_ready = False
        if not os.path.isdir(self._workdir):
            self._start_error = "the working directory %s is not a directory" % self._workdir
            return False
        # The caller's environment as it is now, unless one was given.
        env = self._env_given if self._env_given is not None else dict(os.environ)
        try:
            bridge = BridgeProcess(self._argv(), self._workdir, env, self._stderr)
        except OSError as e:
            self._start_error = "cannot start the bridge %s in %s: %s" % (
                self._bridge_path, self._workdir, e.strerror or e)
            return False
        deadline = time.monotonic() + _PLAIN_WAIT + self._margin
        try:
            kind, body = bridge.exchange(protocol.hello(os.fsencode(self._device)), deadline)
            answer = protocol.parse_answer(kind, body)
        except BridgeTimeout:
            bridge.kill()
            self._start_error = "the bridge %s did not answer the hello" % self._bridge_path
            return False
        except (BridgeGone, protocol.ProtocolError) as e:
            status = bridge.kill()
            self._start_error = "the bridge %s failed at the hello (%s; %s)" % (
                self._bridge_path, e, describe_status(status))
            return False
        except BaseException:
            bridge.kill()
            raise
        if isinstance(answer, protocol.ErrorFrame):
            bridge.close(wait=5.0)
            self._start_error = answer.message.decode("utf-8", "replace")
            if answer.code != protocol.ERROR_LOAD:
                self._start_error = "the bridge refused the hello (error %d): %s" % (
                    answer.code, self._start_error)
            return False
        if not isinstance(answer, protocol.HelloAnswer) or answer.version != protocol.VERSION:
            bridge.kill()
            self._start_error = "the bridge %s answered the hello with %r" % (self._bridge_path, answer)
            return False
        self._bridge = bridge
        self._hello = answer
        self._start_error = None
        return True

    def _drop_bridge(self, kill: bool) -> Optional[int]:
        bridge, self._bridge, self._hello = self._bridge, None, None
        self._errorlist_ready = False
        if bridge is None:
            return None
        return bridge.kill() if kill else bridge.close(wait=5.0)

    def _ready_bridge(self) -> Optional[BridgeProcess]:
        """A running bridge: the one there is, or a new one."""
        if self._bridge is not None and self._bridge.status() is not None:
            # It ended between calls: nothing of ours was in it.
            self._drop_bridge(kill=True)
        if self._bridge is None:
            self._start()
        return self._bridge

    # -- one call --------------------------------------------------------

    def _handle(self, kind: str, operation: int, amount: int, src: Optional[bytes]) -> Result:
        """Ledro_Handle(operation, dest, amount, src) through the bridge."""
        _check_int("amount", amount)
        if not _LONG_MIN <= amount <= _LONG_MAX:
            raise ValueError("amount %d does not fit a 32-bit long (%d to %d)" % (amount, _LONG_MIN, _LONG_MAX))
        dest = bytes(DEST_SIZE)
        request = protocol.call_handle(operation, amount, src, dest)
        with self._lock:
            if self._closed:
                raise RegisterClosedError("the register is closed")
            wait = worst_case_wait(operation, self._workdir, self._margin, self._timeout_zero)
            for attempt in (1, 2):
                bridge = self._ready_bridge()
                if bridge is None:
                    return from_client(operation, 4, "not sent: %s" % self._start_error, dest)
                try:
                    kind_, body = bridge.exchange(request, time.monotonic() + wait)
                except BridgeGone as e:
                    status = self._drop_bridge(kill=True)
                    if not e.sent and attempt == 1:
                        continue  # it never read the request: a new bridge takes it
                    if not e.sent:
                        return from_client(operation, 4, "not sent: the bridge ended before it read "
                                           "the call (%s)" % describe_status(status), dest)
                    return from_client(operation, 2, self._unknown(
                        "the bridge ended during the call (%s)" % describe_status(status)), dest)
                except BridgeTimeout:
                    self._drop_bridge(kill=True)
                    return from_client(operation, 2, self._unknown(
                        "the bridge did not answer within %.0f s, the library's worst-case time of "
                        "operation %d plus the margin; it was ended" % (wait, operation)), dest)
                except protocol.ProtocolError as e:
                    self._drop_bridge(kill=True)
                    return from_client(operation, 2, self._unknown(
                        "the bridge answered an unreadable frame (%s); it was ended" % e), dest)
                except BaseException:
                    # Interrupted (KeyboardInterrupt...): the answer would
                    # come to the next call, so this bridge is let go; it
                    # finishes the call and ends.
                    bridge, self._bridge, self._hello = self._bridge, None, None
                    if bridge is not None:
                        bridge.abandon()
                    raise
                return self._answered(kind, operation, amount, dest, kind_, body)
            raise AssertionError("unreachable")

    def _answered(self, kind: str, operation: int, amount: int, dest: bytes, frame_kind: int,
                  body: bytes) -> Result:
        try:
            answer = protocol.parse_answer(frame_kind, body)
        except protocol.ProtocolError as e:
            self._drop_bridge(kill=True)
            return from_client(operation, 2, self._unknown(
                "the bridge answered an unreadable frame (%s); it was ended" % e), dest)
        if isinstance(answer, protocol.ErrorFrame):
            # An error frame answers a request that never reached the library.
            if answer.ends_bridge:
                self._drop_bridge(kill=False)
            return from_client(operation, 4, "not sent: the bridge refused the call (error %d: %s)" % (
                answer.code, answer.message.decode("utf-8", "replace")), dest)
        if not isinstance(answer, protocol.CallAnswer) or len(answer.dest) != len(dest):
            self._drop_bridge(kill=True)
            return from_client(operation, 2, self._unknown(
                "the bridge answered the call with a frame that does not answer it; it was ended"), dest)
        return from_library(kind, operation, amount, answer.result, answer.dest, answer.last_error)

    def _unknown(self, what: str) -> str:
        _, journal = _profile_settings(self._workdir)
        after = ("with the journal on, the library finishes the call (its reversal) at the next call"
                 if journal else
                 "the journal is off: the host may have booked it; find its trace number in the "
                 "library's log (ledro-pos log --today) and follow the result-2 recipe (void it)")
        return "outcome unknown: %s; the next call starts a new bridge; %s" % (what, after)

    def _simple(self, request: bytes) -> protocol.CallAnswer:
        """A call that is not an operation; raises BridgeError on a fault.
        Takes the lock held."""
        bridge = self._ready_bridge()
        if bridge is None:
            raise BridgeError("the bridge is not running: %s" % self._start_error)
        try:
            kind, body = bridge.exchange(request, time.monotonic() + _PLAIN_WAIT + self._margin)
            answer = protocol.parse_answer(kind, body)
        except (BridgeGone, BridgeTimeout, protocol.ProtocolError) as e:
            status = self._drop_bridge(kill=True)
            raise BridgeError("the bridge failed (%s; %s)" % (e or "no answer", describe_status(status)))
        except BaseException:
            self._drop_bridge(kill=True)
            raise
        if not isinstance(answer, protocol.CallAnswer):
            raise BridgeError("the bridge answered %r" % (answer,))
        return answer

    # -- operations ------------------------------------------------------

    def purchase(self, amount_fen: int, pin: bool = True) -> Result:
        """Purchase of ``amount_fen`` fen (1 to 9999999; the library refuses
        others with 3), with PIN entry or without (operation 1105 / 71105).
        Result 0: ``bill`` is the record; 2: ``doubtful`` the doubtful text;
        3: ``response`` the host's code."""
        return self._handle("purchase", PURCHASE if pin else PURCHASE_NOPIN, amount_fen, None)

    def void(self, amount_fen: int, trace_or_reference: Union[str, bytes], pin: bool = True) -> Result:
        """Operation 6105 / 76105 as the library runs it: a void of the
        purchase with this 6-character trace number, or, with a
        12-character reference number, a refund (see :meth:`refund`); any
        other length gets result 6 from the library."""
        src = _src_bytes("trace_or_reference", trace_or_reference)
        kind = "refund" if len(src) == 12 else "void"
        return self._handle(kind, VOID_REFUND if pin else VOID_REFUND_NOPIN, amount_fen, src)

    def refund(self, amount_fen: int, reference: Union[str, bytes], pin: bool = True) -> Result:
        """Refund of ``amount_fen`` fen of the purchase with this
        12-character reference number (operation 6105 / 76105; the library
        allows it only with GRTuiHuo set in Ledro.ini, otherwise result 3
        with response "40").  A reference of another length raises
        ValueError: the same operation would run a void."""
        src = _src_bytes("reference", reference)
        if len(src) != 12:
            raise ValueError("a reference number has 12 characters, not %d" % len(src))
        return self._handle("refund", VOID_REFUND if pin else VOID_REFUND_NOPIN, amount_fen, src)

    def balance(self, pin: bool = True) -> Result:
        """Balance inquiry of the card in the reader (1025 / 71025): result 0
        gives ``balance``."""
        return self._handle("balance", BALANCE if pin else BALANCE_NOPIN, 0, None)

    def sign_in(self) -> Result:
        """Sign-in and working-key loading (6215).  Sign in first: a host
        answers 08 (not signed in) to anything else."""
        return self._handle("sign_in", SIGN_IN, 0, None)

    def sign_off(self) -> Result:
        """Sign-off (6225)."""
        return self._handle("sign_off", SIGN_OFF, 0, None)

    def settle(self, totals: Union[None, SettleTotals, Tuple[int, int, int, int], str, bytes] = None) -> Result:
        """Settlement (6231) of the open batch.  ``totals``: the register's
        totals as :class:`SettleTotals` or a tuple (purchases fen, count,
        credits fen, count), default all zero; or the 32 characters of src
        themselves.  Result 0 gives ``settlement``; a host's refusal also
        returns 0 (``settlement.refused``, ``ok`` False)."""
        if totals is None:
            src = SettleTotals().src()
        elif isinstance(totals, SettleTotals):
            src = totals.src()
        elif isinstance(totals, tuple):
            if len(totals) != 4:
                raise ValueError("totals are (purchases_fen, purchases_count, credits_fen, credits_count)")
            src = SettleTotals(*totals).src()
        else:
            src = _src_bytes("totals", totals)
        return self._handle("settle", SETTLE, 0, src)

    def card_serial(self) -> Result:
        """The card's serial number (3000): ``card_serial``; the result is
        the device library's own status."""
        return self._handle("card_serial", CARD_SN, 0, None)

    def call(self, operation: int, amount: int = 0, src: Union[None, str, bytes] = None) -> Result:
        """Any operation code, as Ledro_Handle takes it; dest is not parsed
        beyond the response code."""
        _check_int("operation", operation)
        if not _LONG_MIN <= operation <= _LONG_MAX:
            raise ValueError("operation %d does not fit a 32-bit long" % operation)
        data = None if src is None else _src_bytes("src", src)
        return self._handle("other", operation, amount, data)

    def error_text(self, code: str) -> bytes:
        """The library's own GBK text of a host response code ("51"), from
        its catalogue (ledro_errorlist_init, ledro_error_set_code,
        Ledro_GetLastErrString).  Raises BridgeError when the bridge cannot
        answer.  The package's table (ledro.texts) holds the same texts."""
        code_bytes = _src_bytes("code", code)
        with self._lock:
            if self._closed:
                raise RegisterClosedError("the register is closed")
            if not self._errorlist_ready:
                self._simple(protocol.call_simple(protocol.FN_ERRORLIST_INIT))
                self._errorlist_ready = True
            answer = self._simple(protocol.call_set_code(code_bytes))
            return answer.last_error if answer.last_error is not None else b""

    # -- the end ---------------------------------------------------------

    def close(self) -> None:
        """Ends the bridge (its input closed; it exits) and refuses later
        calls.  Closing twice is harmless."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._drop_bridge(kill=False)

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._closed

    def __enter__(self) -> "Register":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        bridge = getattr(self, "_bridge", None)
        if bridge is not None:
            bridge.abandon()
