"""The frames of the ledro-bridge protocol, version 1 (doc/bridge-protocol.md).

Every frame is a 5-byte head (``u32`` body length, little-endian, at most
65,536; ``u8`` type) and its body.  This module builds the client's frames
and reads the bridge's, checking every length; it does no I/O.
"""

import struct
from dataclasses import dataclass
from typing import Optional, Tuple, Union

__all__ = [
    "VERSION",
    "MAX_BODY",
    "MAX_SRC",
    "MAX_DEST",
    "HEAD_SIZE",
    "HELLO",
    "CALL",
    "HELLO_ANSWER",
    "CALL_ANSWER",
    "ERROR",
    "FN_HANDLE",
    "FN_LAST_ERR_STRING",
    "FN_ERRORLIST_INIT",
    "FN_ERROR_SET_CODE",
    "ProtocolError",
    "HelloAnswer",
    "CallAnswer",
    "ErrorFrame",
    "frame",
    "hello",
    "call_handle",
    "call_simple",
    "call_set_code",
    "parse_head",
    "parse_answer",
]

VERSION = 1
MAX_BODY = 65536
MAX_SRC = 4096
MAX_DEST = 8192
HEAD_SIZE = 5

HELLO = 0x01
CALL = 0x02
HELLO_ANSWER = 0x81
CALL_ANSWER = 0x82
ERROR = 0x7F

FN_HANDLE = 1
FN_LAST_ERR_STRING = 2
FN_ERRORLIST_INIT = 3
FN_ERROR_SET_CODE = 4

# Error codes of the error frame, and whether the bridge ends after it.
ERROR_VERSION = 1
ERROR_FRAMING = 2
ERROR_UNKNOWN = 3
ERROR_BODY = 4
ERROR_LOAD = 5
ERROR_ORDER = 6
ENDING_ERRORS = frozenset({ERROR_VERSION, ERROR_FRAMING, ERROR_LOAD})

_I64 = (-(1 << 63), (1 << 63) - 1)


class ProtocolError(Exception):
    """A frame from the bridge that does not follow the protocol."""


@dataclass(frozen=True)
class HelloAnswer:
    """The bridge's answer to the hello."""

    version: int
    library_version: bytes
    bridge_version: bytes
    device_library: bytes
    library: bytes


@dataclass(frozen=True)
class CallAnswer:
    """The bridge's answer to a call: the result, all of dest's bytes and
    Ledro_GetLastErrString() after the call (None for a null pointer)."""

    result: int
    dest: bytes
    last_error: Optional[bytes]


@dataclass(frozen=True)
class ErrorFrame:
    """An error frame: the request it answers never reached the library."""

    code: int
    message: bytes

    @property
    def ends_bridge(self) -> bool:
        """True when the bridge ends after this error."""
        return self.code in ENDING_ERRORS


def _text(data: bytes) -> bytes:
    return struct.pack("<I", len(data)) + data


def _optional_text(data: Optional[bytes]) -> bytes:
    return b"\x00" if data is None else b"\x01" + _text(data)


def frame(kind: int, body: bytes) -> bytes:
    """One frame: the head and the body."""
    if len(body) > MAX_BODY:
        raise ValueError("a frame body holds at most %d bytes, not %d" % (MAX_BODY, len(body)))
    return struct.pack("<IB", len(body), kind) + body


def hello(device_library: bytes, version: int = VERSION) -> bytes:
    """The hello: the protocol version and the device library's path."""
    return frame(HELLO, struct.pack("<I", version) + _text(device_library))


def call_handle(operation: int, amount: int, src: Optional[bytes], dest: bytes) -> bytes:
    """A call of Ledro_Handle(operation, dest, amount, src); dest's bytes
    before the call (their count is dest's capacity)."""
    for name, value in (("operation", operation), ("amount", amount)):
        if not _I64[0] <= value <= _I64[1]:
            raise ValueError("%s %d does not fit the wire's 64 bits" % (name, value))
    if src is not None and len(src) > MAX_SRC:
        raise ValueError("src holds at most %d bytes, not %d" % (MAX_SRC, len(src)))
    if len(dest) > MAX_DEST:
        raise ValueError("dest holds at most %d bytes, not %d" % (MAX_DEST, len(dest)))
    body = (
        struct.pack("<Bqq", FN_HANDLE, operation, amount)
        + _optional_text(src)
        + struct.pack("<I", len(dest))
        + bytes(dest)
    )
    return frame(CALL, body)


def call_simple(function: int) -> bytes:
    """A call of Ledro_GetLastErrString (2) or ledro_errorlist_init (3)."""
    return frame(CALL, struct.pack("<B", function))


def call_set_code(code: bytes) -> bytes:
    """A call of ledro_error_set_code with a response code."""
    return frame(CALL, struct.pack("<B", FN_ERROR_SET_CODE) + _text(code))


def parse_head(head: bytes) -> Tuple[int, int]:
    """The body length and type of a 5-byte head."""
    if len(head) != HEAD_SIZE:
        raise ProtocolError("a frame head is 5 bytes, not %d" % len(head))
    length, kind = struct.unpack("<IB", head)
    if length > MAX_BODY:
        raise ProtocolError("frame length %d is over %d" % (length, MAX_BODY))
    return length, kind


class _Reader:
    def __init__(self, body: bytes, what: str) -> None:
        self.body = body
        self.at = 0
        self.what = what

    def take(self, n: int) -> bytes:
        if self.at + n > len(self.body):
            raise ProtocolError("%s: body of %d bytes ends inside its fields" % (self.what, len(self.body)))
        piece = self.body[self.at : self.at + n]
        self.at += n
        return piece

    def u8(self) -> int:
        return self.take(1)[0]

    def u32(self) -> int:
        return int(struct.unpack("<I", self.take(4))[0])

    def i32(self) -> int:
        return int(struct.unpack("<i", self.take(4))[0])

    def text(self) -> bytes:
        return self.take(self.u32())

    def optional_text(self) -> Optional[bytes]:
        flag = self.u8()
        if flag == 0:
            return None
        if flag != 1:
            raise ProtocolError("%s: optional-text flag %d is neither 0 nor 1" % (self.what, flag))
        return self.text()

    def end(self) -> None:
        if self.at != len(self.body):
            raise ProtocolError("%s: %d bytes left after its fields" % (self.what, len(self.body) - self.at))


def parse_answer(kind: int, body: bytes) -> Union[HelloAnswer, CallAnswer, ErrorFrame]:
    """A bridge frame's body read by its type: HelloAnswer, CallAnswer or
    ErrorFrame.  Raises ProtocolError for any other type or a body whose
    lengths do not add up."""
    if kind == HELLO_ANSWER:
        r = _Reader(body, "hello answer")
        answer: Union[HelloAnswer, CallAnswer, ErrorFrame] = HelloAnswer(r.u32(), r.text(), r.text(), r.text(), r.text())
    elif kind == CALL_ANSWER:
        r = _Reader(body, "call answer")
        answer = CallAnswer(r.i32(), r.text(), r.optional_text())
    elif kind == ERROR:
        r = _Reader(body, "error frame")
        answer = ErrorFrame(r.u32(), r.text())
    else:
        raise ProtocolError("unknown frame type 0x%02X from the bridge" % kind)
    r.end()
    return answer
