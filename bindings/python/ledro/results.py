"""Typed results: what one operation returned and its dest taken apart.

Every operation of :class:`ledro.Register` returns a :class:`Result`.  It
holds the result number and its name, the library's own texts (GBK) with
their English meaning, all of dest's bytes, the bytes the operation wrote
and, by operation, the parsed record, doubtful text, balance or settlement.
"""

from dataclasses import dataclass
from typing import Any, Dict, Optional, Sequence, Tuple

from .texts import Text, name_text, response_text, result_meaning, result_name, result_text

__all__ = [
    "Bill",
    "Doubtful",
    "Balance",
    "Settlement",
    "Result",
    "BILL_SIZE",
    "DOUBTFUL_SIZE",
    "BALANCE_SIZE",
    "SETTLEMENT_SIZE",
    "DEST_SIZE",
]

DEST_SIZE = 512
BILL_SIZE = 149
DOUBTFUL_SIZE = 80
BALANCE_SIZE = 25
SETTLEMENT_SIZE = 43
MAX_AMOUNT_FEN = 9999999

# The record's fields: name, offset, width of the content (each field is one
# byte wider; the spare byte is '#').
_BILL_FIELDS = (
    ("response", 0, 2),
    ("merchant_id", 3, 12),
    ("terminal_id", 16, 8),
    ("account_type", 25, 10),
    ("txn_type", 36, 4),
    ("card_no", 41, 10),
    ("date", 52, 4),
    ("time", 57, 6),
    ("reference_no", 64, 12),
    ("batch_no", 77, 6),
    ("trace_no", 84, 6),
    ("amount", 91, 12),
    ("card_face", 104, 8),
    ("card_face_host", 113, 9),
    ("balance", 123, 12),
    ("max_balance", 136, 12),
)

_DOUBTFUL_FIELDS = (
    ("merchant_id", 0, 12),
    ("terminal_id", 13, 8),
    ("account_type", 22, 10),
    ("txn_type", 33, 4),
    ("card_no", 38, 10),
    ("date", 49, 4),
    ("time", 54, 6),
    ("trace_no", 61, 6),
    ("amount", 68, 12),
)


def _str(raw: bytes) -> str:
    return raw.decode("gbk", "replace")


def _number(raw: bytes) -> Optional[int]:
    """Digits (blanks around them allowed) as a number; None otherwise."""
    text = raw.strip(b" ")
    return int(text) if text.isdigit() else None


def _name(raw: bytes) -> Text:
    known = name_text(raw)
    return known if known is not None else Text(raw, "")


def _cut(raw: bytes, fields: Sequence[Tuple[str, int, int]]) -> Dict[str, bytes]:
    return {name: raw[offset : offset + width] for name, offset, width in fields}


@dataclass(frozen=True)
class Bill:
    """The 149-byte transaction record (``struct ledro_bill``) of an approved
    purchase, void or refund.  Texts are the record's bytes as str (GBK
    decoded); amounts are numbers in fen, None where the field holds no
    digits."""

    response: str
    merchant_id: str
    terminal_id: str
    account_type: Text
    txn_type: Text
    card_no: str
    date: str
    time: str
    reference_no: str
    batch_no: str
    trace_no: str
    amount_fen: Optional[int]
    card_face: str
    card_face_host: str
    balance_fen: Optional[int]
    max_balance_fen: Optional[int]
    raw: bytes

    @classmethod
    def parse(cls, raw: bytes) -> "Bill":
        """The record from its 149 bytes."""
        if len(raw) != BILL_SIZE:
            raise ValueError("the record is %d bytes, not %d" % (BILL_SIZE, len(raw)))
        f = _cut(raw, _BILL_FIELDS)
        return cls(
            response=_str(f["response"]),
            merchant_id=_str(f["merchant_id"]),
            terminal_id=_str(f["terminal_id"]),
            account_type=_name(f["account_type"]),
            txn_type=_name(f["txn_type"]),
            card_no=_str(f["card_no"]),
            date=_str(f["date"]),
            time=_str(f["time"]),
            reference_no=_str(f["reference_no"]),
            batch_no=_str(f["batch_no"]),
            trace_no=_str(f["trace_no"]),
            amount_fen=_number(f["amount"]),
            card_face=_str(f["card_face"]),
            card_face_host=_str(f["card_face_host"]),
            balance_fen=_number(f["balance"]),
            max_balance_fen=_number(f["max_balance"]),
            raw=bytes(raw),
        )


@dataclass(frozen=True)
class Doubtful:
    """The 80-byte doubtful-transaction text of result 2
    (merchant#terminal#account#type#card#MMDD#HHMMSS#trace#amount).  The
    trace number is the one the request and its reversal carried: void it
    (purchase) or send it again (void, refund) before taking the money again."""

    merchant_id: str
    terminal_id: str
    account_type: Text
    txn_type: Text
    card_no: str
    date: str
    time: str
    trace_no: str
    amount_fen: Optional[int]
    raw: bytes

    @classmethod
    def parse(cls, raw: bytes) -> "Doubtful":
        """The doubtful text from its 80 bytes."""
        if len(raw) != DOUBTFUL_SIZE:
            raise ValueError("the doubtful text is %d bytes, not %d" % (DOUBTFUL_SIZE, len(raw)))
        f = _cut(raw, _DOUBTFUL_FIELDS)
        return cls(
            merchant_id=_str(f["merchant_id"]).strip(" "),
            terminal_id=_str(f["terminal_id"]).strip(" "),
            account_type=_name(f["account_type"]),
            txn_type=_name(f["txn_type"]),
            card_no=_str(f["card_no"]).strip(" "),
            date=_str(f["date"]),
            time=_str(f["time"]),
            trace_no=_str(f["trace_no"]),
            amount_fen=_number(f["amount"]),
            raw=bytes(raw),
        )


@dataclass(frozen=True)
class Balance:
    """The 25-character balance text "00#%012s#%09s": the response code, the
    balance (right-aligned, in fen) and the card text."""

    response: str
    balance_fen: Optional[int]
    balance_text: str
    card: str
    raw: bytes

    @classmethod
    def parse(cls, raw: bytes) -> "Balance":
        """The balance text from its 25 bytes."""
        if len(raw) != BALANCE_SIZE:
            raise ValueError("the balance text is %d bytes, not %d" % (BALANCE_SIZE, len(raw)))
        return cls(
            response=_str(raw[0:2]),
            balance_fen=_number(raw[3:15]),
            balance_text=_str(raw[3:15]),
            card=_str(raw[16:25]),
            raw=bytes(raw),
        )


@dataclass(frozen=True)
class Settlement:
    """The 43-character settlement text: the host's response code, its totals
    of the batch (purchases; credits, i.e. voids and refunds) and the batch
    settled.  The library returns 0 for any readable answer, refusals
    included: see :attr:`refused`."""

    response: str
    purchases_fen: Optional[int]
    purchases_count: Optional[int]
    credits_fen: Optional[int]
    credits_count: Optional[int]
    batch: str
    raw: bytes

    @property
    def refused(self) -> bool:
        """True when the host refused the settlement (a code other than 00);
        the device has started the next batch all the same."""
        return self.response != "00"

    @classmethod
    def parse(cls, raw: bytes) -> "Settlement":
        """The settlement text from its 43 bytes."""
        if len(raw) != SETTLEMENT_SIZE:
            raise ValueError("the settlement text is %d bytes, not %d" % (SETTLEMENT_SIZE, len(raw)))
        return cls(
            response=_str(raw[0:2]),
            purchases_fen=_number(raw[3:15]),
            purchases_count=_number(raw[16:19]),
            credits_fen=_number(raw[20:32]),
            credits_count=_number(raw[33:36]),
            batch=_str(raw[37:43]),
            raw=bytes(raw),
        )


@dataclass(frozen=True)
class Result:
    """What one operation returned.

    ``result`` is the library's result number (0 success, 1 reversed, 2
    doubtful, 3 refused or transaction error, 4 not sent, 5 device, card or
    PIN failure, 6 bad parameter, 7 no answer; operation 3000 returns the
    device's own status), ``name`` its name (``ERROR_NONE``...), ``text`` the
    catalogue's text of the number (GBK and its English translation),
    ``message`` one English line for people: what the result means.  ``response`` is the host's two-character code where
    dest carries one, with ``response_text``.  ``dest`` holds all of dest's
    bytes after the call (as a 32-bit caller sees them), ``written`` the
    bytes the operation wrote.  ``from_library`` is False when the client
    made the result itself (the bridge could not be started, ended or did not
    answer): then dest is as it was before the call.
    """

    operation: int
    result: int
    name: str
    text: Text
    message: str
    response: Optional[str]
    response_text: Optional[Text]
    written: bytes
    dest: bytes
    last_error: Optional[bytes]
    from_library: bool
    bill: Optional[Bill] = None
    doubtful: Optional[Doubtful] = None
    balance: Optional[Balance] = None
    settlement: Optional[Settlement] = None
    card_serial: Optional[str] = None
    reversal_answer: Optional[bytes] = None

    @property
    def ok(self) -> bool:
        """True for result 0 with no refusal in dest (a settlement the host
        refused returns 0, but is not ok)."""
        return self.result == 0 and self.response in (None, "00")

    def __str__(self) -> str:
        return "result %d %s (%s)" % (self.result, self.name, self.message)


def _response(raw: bytes) -> Optional[str]:
    """The response code in the first two bytes, when they are readable."""
    code = raw[:2]
    if len(code) == 2 and all(0x30 <= b <= 0x39 or 0x41 <= b <= 0x5A for b in code):
        return code.decode("ascii")
    return None


def _written_tail(dest: bytes) -> bytes:
    """dest up to its last non-zero byte (dest was all zero bytes before)."""
    return dest.rstrip(b"\x00")


def from_library(kind: str, operation: int, amount: int, result: int, dest: bytes,
                 last_error: Optional[bytes]) -> Result:
    """The result of a call the library answered.  kind is the operation's
    family: sign_in, sign_off, balance, purchase, void, refund, settle,
    card_serial or other."""
    written = b""
    response: Optional[str] = None
    extra: Dict[str, Any] = {}
    note = ""
    if kind == "sign_in":
        if result in (0, 3, 4, 7):
            written = dest[:4]
            if result in (0, 3):
                response = _response(written)
    elif kind == "sign_off":
        if result == 0 or (result == 3 and dest[:2] != b"\x00\x00"):
            written = dest[:2]
            response = _response(written)
    elif kind == "balance":
        if result == 0:
            written = dest[:BALANCE_SIZE]
            extra["balance"] = Balance.parse(written)
            response = extra["balance"].response
        elif result == 3:
            written = dest[:2]
            response = _response(written)
    elif kind in ("purchase", "void", "refund"):
        if result == 0:
            written = dest[:BILL_SIZE]
            extra["bill"] = Bill.parse(written)
            response = _response(written)
        elif result == 2:
            # A purchase's doubtful text ends with a zero byte; a void's or
            # a refund's has none.
            written = dest[: DOUBTFUL_SIZE + (kind == "purchase")]
            extra["doubtful"] = Doubtful.parse(dest[:DOUBTFUL_SIZE])
        elif result == 1 and kind == "purchase":
            written = _written_tail(dest)
            extra["reversal_answer"] = written
        elif result == 3 and kind != "purchase" and dest[:3] == b"40\x00":
            written = dest[:3]
            response = "40"
            note = "refund by reference number not enabled (GRTuiHuo=0 in Ledro.ini)"
        elif result == 3 and dest[:2] != b"\x00\x00":
            written = dest[:2]
            response = _response(written)
        elif kind != "purchase" and 1 <= result <= 5:
            written = dest[:2]
        if result == 3 and not written and not 0 < amount <= MAX_AMOUNT_FEN:
            note = ("refused locally by the library: amounts are 0.01 to 99999.99; "
                    "nothing was sent to the host")
    elif kind == "settle":
        if result == 0:
            written = dest[:SETTLEMENT_SIZE]
            extra["settlement"] = Settlement.parse(written)
            response = extra["settlement"].response
        elif result == 3:
            written = dest[:2]
    elif kind == "card_serial":
        # The device's text and its terminating zero byte.
        text = dest.split(b"\x00", 1)[0]
        written = dest[: len(text) + 1]
        extra["card_serial"] = _str(text)

    rtext = response_text(response) if response is not None else None
    if note:
        message = note
    elif kind == "settle" and result == 0 and response != "00":
        message = ("the host refused the settlement: %s %s (%s); the device started the next "
                   "batch all the same" % (response, rtext.chinese if rtext else "", rtext.english if rtext else ""))
    elif response is not None and response != "00" and rtext is not None:
        message = "%s: %s %s (%s)" % (result_meaning(result), response, rtext.chinese, rtext.english)
    else:
        message = result_meaning(result)
    return Result(
        operation=operation,
        result=result,
        name=result_name(result),
        text=result_text(result),
        message=message,
        response=response,
        response_text=rtext,
        written=bytes(written),
        dest=bytes(dest),
        last_error=last_error,
        from_library=True,
        **extra,
    )


def from_client(operation: int, result: int, message: str, dest: bytes) -> Result:
    """A result the client made itself: the library gave none."""
    return Result(
        operation=operation,
        result=result,
        name=result_name(result),
        text=result_text(result),
        message=message,
        response=None,
        response_text=None,
        written=b"",
        dest=bytes(dest),
        last_error=None,
        from_library=False,
    )
