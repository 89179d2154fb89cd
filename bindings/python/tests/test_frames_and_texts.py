"""The package's pure parts: the frames as doc/bridge-protocol.md writes
them, every way a bridge frame can lie, dest's layouts, and the one table of
texts held to the library's catalogue and ledro-pos's English words."""
import os
import re
import struct

import pytest

from conftest import SOURCE_ROOT
from ledro import protocol, texts
from ledro.results import Balance, Bill, Doubtful, Settlement, from_library


def u32(n):
    return struct.pack("<I", n)


def text(b):
    return u32(len(b)) + b


# -- requests, byte for byte -------------------------------------------------

def test_requests_byte_for_byte():
    assert protocol.hello(b"/x/libDev.so") == u32(20) + b"\x01" + u32(1) + u32(12) + b"/x/libDev.so"
    call = protocol.call_handle(1105, -5, None, b"ab")
    assert call == u32(24) + b"\x02" + b"\x01" + struct.pack("<qq", 1105, -5) + b"\x00" + u32(2) + b"ab"
    call = protocol.call_handle(6105, 300, b"000123", b"")
    assert call[5:] == b"\x01" + struct.pack("<qq", 6105, 300) + b"\x01" + text(b"000123") + u32(0)
    assert protocol.call_simple(2) == u32(1) + b"\x02\x02"
    assert protocol.call_set_code(b"51") == u32(7) + b"\x02\x04" + text(b"51")


@pytest.mark.parametrize("args", [
    (1 << 63, 0, None, b""),
    (0, -(1 << 63) - 1, None, b""),
    (0, 0, b"x" * 4097, b""),
    (0, 0, None, bytes(8193)),
])
def test_requests_over_their_bounds_are_not_built(args):
    with pytest.raises(ValueError):
        protocol.call_handle(*args)


# -- answers, and the ways they can be wrong -----------------------------------

def test_answers_are_read_by_their_fields():
    hello = u32(1) + text(b"1.0") + text(b"b1") + text(b"/d.so") + text(b"/l.so")
    assert protocol.parse_answer(0x81, hello) == protocol.HelloAnswer(1, b"1.0", b"b1", b"/d.so", b"/l.so")
    call = struct.pack("<i", -3) + text(b"00\x00#") + b"\x01" + text("余额不足".encode("gbk"))
    assert protocol.parse_answer(0x82, call) == protocol.CallAnswer(-3, b"00\x00#", "余额不足".encode("gbk"))
    assert protocol.parse_answer(0x82, struct.pack("<i", 0) + text(b"") + b"\x00").last_error is None
    error = protocol.parse_answer(0x7F, u32(5) + text(b"cannot load"))
    assert error == protocol.ErrorFrame(5, b"cannot load") and error.ends_bridge
    assert not protocol.parse_answer(0x7F, u32(4) + text(b"")).ends_bridge


BAD_ANSWERS = [
    ("unknown type", 0x55, b""),
    ("a request's type", 0x02, b""),
    ("empty call answer", 0x82, b""),
    ("dest longer than the body", 0x82, struct.pack("<i", 0) + u32(10) + b"00"),
    ("no last-error flag", 0x82, struct.pack("<i", 0) + text(b"00")),
    ("flag neither 0 nor 1", 0x82, struct.pack("<i", 0) + text(b"00") + b"\x02"),
    ("text longer than the body", 0x82, struct.pack("<i", 0) + text(b"00") + b"\x01" + u32(9) + b"x"),
    ("bytes after the fields", 0x82, struct.pack("<i", 0) + text(b"00") + b"\x00" + b"!"),
    ("hello answer cut", 0x81, u32(1) + text(b"1.0")),
    ("error frame cut", 0x7F, u32(5) + u32(4) + b"ab"),
]


@pytest.mark.parametrize("what,kind,body", BAD_ANSWERS, ids=[b[0] for b in BAD_ANSWERS])
def test_every_bad_answer_is_a_protocol_error(what, kind, body):
    with pytest.raises(protocol.ProtocolError):
        protocol.parse_answer(kind, body)


def test_heads():
    assert protocol.parse_head(u32(65536) + b"\x82") == (65536, 0x82)
    for head in (u32(65537) + b"\x82", b"\x00\x00\x00"):
        with pytest.raises(protocol.ProtocolError):
            protocol.parse_head(head)


# -- dest's layouts ----------------------------------------------------------

BILL = ("00#888000000001#12345678#" + "公共卡账户" + "#" + "消费" + "#1000000001#1218#111335#592415000001#"
        "000001#000007#000000001234#F0000001#0F0000001#000009998766#000020000000#").encode("gbk")


def test_the_record_and_the_other_texts():
    assert len(BILL) == 149
    b = Bill.parse(BILL)
    assert (b.response, b.merchant_id, b.terminal_id, b.card_no, b.date, b.time) == \
        ("00", "888000000001", "12345678", "1000000001", "1218", "111335")
    assert (b.reference_no, b.batch_no, b.trace_no, b.amount_fen, b.card_face, b.card_face_host) == \
        ("592415000001", "000001", "000007", 1234, "F0000001", "0F0000001")
    assert (b.balance_fen, b.max_balance_fen) == (9998766, 20000000)
    assert b.account_type == texts.Text("公共卡账户".encode("gbk"), "public card account")
    assert b.txn_type.english == "purchase" and str(b.txn_type) == "消费 (purchase)"
    # Zero bytes where the host sent no face number: texts as they are, no number.
    zeroed = BILL[:113] + bytes(9) + BILL[122:]
    assert Bill.parse(zeroed).card_face_host == "\x00" * 9

    d = Doubtful.parse(DOUBTFUL)
    assert (d.trace_no, d.amount_fen, d.txn_type.english, d.card_no) == ("000123", 300, "void", "1000000001")
    bal = Balance.parse(b"00#" + b" " * 12 + b"#" + b" " * 9)
    assert (bal.balance_fen, bal.card) == (None, " " * 9)
    assert Balance.parse(b"00#000000012345#123456789").balance_fen == 12345
    s = Settlement.parse(b"96#000000001234#001#000000000000#000#000041")
    assert (s.response, s.refused, s.purchases_fen, s.purchases_count, s.batch) == ("96", True, 1234, 1, "000041")


DOUBTFUL = "888000000001#12345678#公共卡账户#撤销#1000000001#1218#111335#000123#000000000300".encode("gbk")

WHAT_IS_WRITTEN = [
    # kind, op, amount, result, dest head, written, response
    ("purchase", 1105, 1234, 0, BILL, BILL, "00"),
    ("purchase", 1105, 1234, 3, b"51", b"51", "51"),
    ("purchase", 1105, 0, 3, b"", b"", None),
    ("purchase", 1105, 100, 1, b"00000007000000000100", b"00000007000000000100", None),
    ("purchase", 1105, 300, 2, DOUBTFUL, DOUBTFUL + b"\x00", None),
    ("void", 6105, 300, 2, DOUBTFUL, DOUBTFUL, None),
    ("void", 6105, 100, 3, b"40\x00", b"40\x00", "40"),
    ("void", 6105, 100, 4, b"", b"\x00\x00", None),
    ("void", 6105, 100, 6, b"", b"", None),
    ("sign_in", 6215, 0, 0, b"00", b"00\x00\x00", "00"),
    ("sign_in", 6215, 0, 5, b"", b"", None),
    ("sign_off", 6225, 0, 3, b"12", b"12", "12"),
    ("balance", 1025, 0, 0, b"00#000000012345#123456789", b"00#000000012345#123456789", "00"),
    ("settle", 6231, 0, 0, b"96#000000001234#001#000000000000#000#000041",
     b"96#000000001234#001#000000000000#000#000041", "96"),
    ("card_serial", 3000, 0, 0, b"SN1", b"SN1\x00", None),
]


@pytest.mark.parametrize("kind,op,amount,result,head,written,response", WHAT_IS_WRITTEN,
                         ids=["%s-%d" % (w[0], w[3]) for w in WHAT_IS_WRITTEN])
def test_what_each_result_wrote(kind, op, amount, result, head, written, response):
    r = from_library(kind, op, amount, result, head + bytes(512 - len(head)), b"t")
    assert (r.written, r.response, r.last_error, len(r.dest)) == (written, response, b"t", 512)
    assert r.name == texts.RESULT_NAMES[result]


def test_messages_say_what_happened():
    refused = from_library("purchase", 1105, 99, 3, b"51" + bytes(510), None)
    assert refused.message == "transaction error or refused by the host: 51 余额不足 (insufficient balance)"
    assert not refused.ok
    local = from_library("purchase", 1105, 10000000, 3, bytes(512), None)
    assert "refused locally by the library" in local.message
    settle = from_library("settle", 6231, 0, 0, b"96#000000001234#001#000000000000#000#000041" + bytes(469), None)
    assert settle.result == 0 and not settle.ok
    assert settle.message.startswith("the host refused the settlement: 96 系统异常 (system error)")
    assert str(from_library("sign_off", 6225, 0, 0, b"00" + bytes(510), None)) == "result 0 ERROR_NONE (success)"


# -- the one table, held to the sources -----------------------------------------

def source(*path):
    with open(os.path.join(SOURCE_ROOT, *path), encoding="utf-8") as f:
        return f.read()


def c_bytes(literals):
    """The bytes of adjacent C string literals with \\xNN escapes."""
    out = b""
    for lit in re.findall(r'"((?:[^"\\]|\\.)*)"', literals):
        out += re.sub(rb"\\x([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), lit.encode())
    return out


def catalogue_rows():
    """The rows of the library's one catalogue, lib/errors/catalogue.def:
    kind, name, response code, GBK bytes (None: the default), English and the
    result's meaning; and the default text's bytes."""
    text = re.sub(r"/\*.*?\*/", "", source("lib", "errors", "catalogue.def"), flags=re.S)
    default = c_bytes(re.search(r"#define LEDRO_CATALOGUE_DEFAULT_TEXT (.*)", text).group(1))
    rows = []
    for kind, args in re.findall(r"^LEDRO_CATALOGUE_(RESULT|RESPONSE|OTHER)\((.*?)\)\s*$", text, re.M | re.S):
        parts = re.findall(r'(?:"(?:[^"\\]|\\.)*"\s*)+|[A-Z_]+', args)
        name, rest = parts[0], parts[1:]
        code = c_bytes(rest.pop(0)).decode() if kind == "RESPONSE" else None
        gbk = None if rest[0].strip() == "NULL" else c_bytes(rest[0])
        meaning = c_bytes(rest[2]).decode() if kind == "RESULT" else None
        rows.append((kind, name, code, gbk, c_bytes(rest[1]).decode(), meaning))
    return rows, default


def test_the_table_holds_the_catalogues_bytes_and_ledro_pos_english():
    rows, default = catalogue_rows()
    responses = [r for r in rows if r[0] == "RESPONSE"]
    results = [r for r in rows if r[0] == "RESULT"]
    assert len(responses) == 39 and len(results) == 8 and default == "未知错误".encode("gbk")
    assert set(texts.response_codes()) == {r[2] for r in responses} | {"00"}
    for _, name, code, gbk, english, _ in responses:
        assert texts.response_text(code).gbk == (gbk or default), code
        assert texts.response_text(code).english == english, code
    for number, (_, name, _, gbk, english, meaning) in enumerate(results):
        assert texts.result_text(number).gbk == (gbk or default), number
        assert texts.result_text(number).english == english, number
        assert texts.result_meaning(number) == meaning, number
        assert texts.result_name(number) == name, number
    assert texts.response_text("00").gbk == results[0][3]
    assert texts.response_text("00").english == "approved"

    decode = source("tools", "pos", "decode.cpp")
    names = dict(re.findall(r'\{"(\S+?)", "([^"]+)"\}', decode))
    for chinese in ("消费", "撤销", "退货", "公共卡账户", "消费券账户", "无类型账户"):
        assert texts.name_text(chinese.encode("gbk")).english == names[chinese]
    assert texts.response_text("X9") == texts.Text("未知错误".encode("gbk"), "not in the catalogue")


def test_one_version():
    import ledro
    project = re.search(r"project\(Ledro VERSION (\S+)", source("CMakeLists.txt")).group(1)
    pyproject = re.search(r'^version = "(.*)"$', source("bindings", "python", "pyproject.toml"), re.M).group(1)
    assert ledro.__version__ == pyproject == project


def test_any_bytes_from_a_bridge_parse_or_raise_a_protocol_error():
    """Cut and flipped answers and random bodies (seeded): the reader either
    reads the frame or raises ProtocolError, never another exception."""
    import random
    rng = random.Random(29)
    good = [
        (0x81, u32(1) + text(b"1.0") + text(b"b1") + text(b"/d.so") + text(b"/l.so")),
        (0x82, struct.pack("<i", 0) + text(BILL) + b"\x01" + text(b"x")),
        (0x7F, u32(4) + text(b"bad")),
    ]
    bodies = []
    for kind, body in good:
        bodies += [(kind, body[:n]) for n in range(len(body))]
        for _ in range(300):
            flipped = bytearray(body)
            flipped[rng.randrange(len(flipped))] = rng.randrange(256)
            bodies.append((kind, bytes(flipped)))
    bodies += [(rng.choice([0x81, 0x82, 0x7F, rng.randrange(256)]),
                bytes(rng.randrange(256) for _ in range(rng.randrange(40)))) for _ in range(3000)]
    for kind, body in bodies:
        try:
            protocol.parse_answer(kind, body)
        except protocol.ProtocolError:
            pass
