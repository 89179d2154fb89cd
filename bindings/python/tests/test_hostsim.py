"""The package through the real ledro-bridge and libLedroDll.so, against
ledro-hostsim and the soft terminal: a shift of payments, voids, refunds,
a settlement and sign-ins; the host's books; the same calls made by the
32-bit C register in a twin shop give the same results and dest bytes; and
the faults of a real bridge: killed in the middle of a purchase (journal on:
the next call's replay undoes it), stopped, and libraries that do not load."""
import os
import signal
import threading
import time

import pytest

import ledro
from hostsim_world import BRIDGE, CARD, REGISTER32, SOFTTERM, Register32, World

# Run by hand without a bridge these are skipped; in make test the bridge
# must be there (LEDRO_REQUIRE_BRIDGE).
if os.environ.get("LEDRO_REQUIRE_BRIDGE") and not os.access(BRIDGE, os.X_OK):
    raise RuntimeError("no ledro-bridge at %s" % BRIDGE)
pytestmark = pytest.mark.skipif(not os.access(BRIDGE, os.X_OK), reason="no ledro-bridge in the build tree")

START_BALANCE = 10000000  # the host's default card, public account


@pytest.fixture
def worlds(tmp_path):
    made = []

    def make(name="shop", **kwargs):
        w = World(str(tmp_path), name, **kwargs)
        made.append(w)
        return w

    yield make
    for w in made:
        w.stop()


# The shift: (name, method, amount, src from the earlier results, pin).  src
# is a function of the results so far (each shop its own trace and
# reference numbers).
def trace_of(name):
    return lambda done: done[name].bill.trace_no.encode()


def reference_of(name):
    return lambda done: done[name].bill.reference_no.encode()


SHIFT = [
    ("sign-in", "sign_in", 0, None, True),
    ("purchase 12.34", "purchase", 1234, None, True),
    ("purchase 3.00 no PIN", "purchase", 300, None, False),
    ("void of 3.00", "void", 300, trace_of("purchase 3.00 no PIN"), True),
    ("void of 3.00 again", "void", 300, trace_of("purchase 3.00 no PIN"), False),
    ("purchase 4.00", "purchase", 400, None, True),
    ("refund of 4.00", "refund", 400, reference_of("purchase 4.00"), True),
    ("partial refund of 12.34", "refund", 234, reference_of("purchase 12.34"), False),
    ("refund over what is left", "refund", 1001, reference_of("purchase 12.34"), True),
    ("void of nothing", "void", 100, lambda done: b"999999", True),
    ("void, src of 5", "void", 100, lambda done: b"12345", True),
    ("purchase refused 51", "purchase", 9999999, None, True),
    ("purchase of 0", "purchase", 0, None, True),
    ("purchase of 100000.00", "purchase", 10000000, None, False),
    ("balance", "balance", 0, None, True),
    ("balance no PIN", "balance", 0, None, False),
    ("card serial", "card_serial", 0, None, True),
    ("settlement", "settle", 0, lambda done: b"%012d%04d%012d%04d" % (1934, 3, 934, 3), True),
    ("sign-off", "sign_off", 0, None, True),
    ("purchase signed off", "purchase", 100, None, True),
    ("sign-in again", "sign_in", 0, None, True),
    ("purchase 0.50", "purchase", 50, None, False),
]

OPERATIONS = {
    ("sign_in", True): 6215, ("sign_off", True): 6225, ("card_serial", True): 3000,
    ("purchase", True): 1105, ("purchase", False): 71105,
    ("void", True): 6105, ("void", False): 76105, ("refund", True): 6105, ("refund", False): 76105,
    ("balance", True): 1025, ("balance", False): 71025, ("settle", True): 6231,
}


def run_python(register, method, amount, src, pin):
    if method == "purchase":
        return register.purchase(amount, pin=pin)
    if method in ("void", "refund"):
        return getattr(register, method)(amount, src, pin=pin)
    if method == "balance":
        return register.balance(pin=pin)
    if method == "settle":
        return register.settle(src)
    return getattr(register, method)()


# Bytes of the 149-byte record that come from the clocks (the host's date and
# time) and the host's start (the first six digits of its reference numbers).
CLOCK_BYTES = set(range(52, 56)) | set(range(57, 63)) | set(range(64, 70))


def unclocked(data, is_bill):
    if not is_bill:
        return data
    return bytes(b if i not in CLOCK_BYTES else 0x3F for i, b in enumerate(data))


def test_a_shift_gives_what_the_32_bit_library_gives_and_the_books_agree(worlds):
    py_shop, c_shop = worlds("python"), worlds("c32")
    register, register32 = py_shop.register(), Register32(c_shop)
    done, done32 = {}, {}
    try:
        for name, method, amount, src_of, pin in SHIFT:
            src = src_of(done) if src_of else None
            src32 = src_of(done32) if src_of else None
            r = run_python(register, method, amount, src, pin)
            result32, dest32 = register32.call(OPERATIONS[method, pin], amount, src32)
            done[name] = r
            done32[name] = ledro.results.from_library(method, OPERATIONS[method, pin], amount, result32,
                                                      dest32, None)
            # The same result, and dest as a 32-bit caller sees it: the bytes
            # the operation wrote are the same, and nothing after them is
            # written in either (zeros here, the C register's pattern there).
            assert (name, r.result, r.from_library) == (name, result32, True)
            n = len(r.written)
            is_bill = n == 149
            assert unclocked(r.written, is_bill) == unclocked(dest32[:n], is_bill), name
            assert r.dest[n:] == bytes(512 - n), name
            assert dest32[n:] == Register32.PATTERN[n:], name
            assert r.last_error is None
        # The C register and the package read the library's texts alike.
        for code in ("51", "08", "96", "99"):
            assert register.error_text(code) == register32.error_text(code)
    finally:
        register.close()
        register32.close()

    expected = {
        "sign-in": (0, "00"), "purchase 12.34": (0, "00"), "purchase 3.00 no PIN": (0, "00"),
        "void of 3.00": (0, "00"), "void of 3.00 again": (3, "22"), "purchase 4.00": (0, "00"),
        "refund of 4.00": (0, "00"), "partial refund of 12.34": (0, "00"),
        "refund over what is left": (3, "64"), "void of nothing": (3, "25"), "void, src of 5": (6, None),
        "purchase refused 51": (3, "51"), "purchase of 0": (3, None), "purchase of 100000.00": (3, None),
        "balance": (0, "00"), "balance no PIN": (0, "00"), "card serial": (0, None),
        "settlement": (0, "00"), "sign-off": (0, "00"), "purchase signed off": (3, "08"),
        "sign-in again": (0, "00"), "purchase 0.50": (0, "00"),
    }
    assert {n: (r.result, r.response) for n, r in done.items()} == expected
    assert done["void of 3.00"].bill.txn_type.english == "void"
    assert done["refund of 4.00"].bill.txn_type == ledro.Text("退货".encode("gbk"), "refund")
    assert done["purchase 12.34"].bill.account_type.english == "public card account"
    assert done["purchase refused 51"].response_text.english == "insufficient balance"
    assert "refused locally by the library" in done["purchase of 0"].message
    assert done["card serial"].card_serial == "SN12345678"
    settled = done["settlement"].settlement
    assert (settled.purchases_fen, settled.purchases_count, settled.credits_fen, settled.credits_count) == \
        (1234 + 300 + 400, 3, 300 + 400 + 234, 3)
    assert not settled.refused and done["settlement"].ok

    # The books: what the host holds is what the register was told.
    balance = START_BALANCE - 1234 - 300 + 300 - 400 + 400 + 234 - 50
    assert done["balance"].balance.balance_fen == START_BALANCE - 1234 + 234
    for shop in (py_shop, c_shop):
        books = shop.books()
        assert books.public_balance[CARD] == balance
        assert [(e.kind, e.amount, e.reversed, e.settled) for e in books.journal] == [
            ("P", 1234, False, True), ("P", 300, False, True), ("V", 300, False, True),
            ("P", 400, False, True), ("R", 400, False, True), ("R", 234, False, True),
            ("P", 50, False, False)]
    books = py_shop.books()
    approved = [r.bill for r in done.values() if r.bill is not None]
    assert [(e.trace, e.reference, e.amount) for e in books.journal] == [
        (b.trace_no, b.reference_no, b.amount_fen) for b in approved]
    assert approved[-1].balance_fen == balance
    assert books.signed_in["12345678"]


LOST_ANSWERS = (
    "purchase apply-then-close\n"   # the first purchase's answer lost,
    "reversal close\n"              # and its reversal's: 2
    "purchase apply-then-close\n"   # the second's lost, its reversal answered: 1
    "void apply-then-close\n"       # the void's lost, its reversal's too: 2
    "void-reversal close\n"
)

# The doubtful text's clock: its date and time.
DOUBTFUL_CLOCK = set(range(49, 53)) | set(range(54, 60))


def test_lost_answers_give_what_the_32_bit_library_gives_and_the_journal_settles_them(worlds):
    """Results 1 and 2 through the bridge: the reversal's answer, the
    doubtful texts (a purchase's with its zero byte, a void's without),
    byte for byte those of the C register in a twin shop with the same
    faults; the journal replays the unconfirmed reversals and the books of
    both shops end where they began."""
    py_shop, c_shop = worlds("python", scenario=LOST_ANSWERS), worlds("c32", scenario=LOST_ANSWERS)
    steps = [("sign_in", 6215, 0, None), ("purchase", 1105, 700, None), ("purchase", 71105, 800, None),
             ("purchase", 71105, 900, None), ("void", 6105, 900, "bought"), ("balance", 71025, 0, None)]
    with py_shop.register() as register:
        register32 = Register32(c_shop)
        try:
            got = []
            for method, op, amount, src in steps:
                if src == "bought":
                    src = got[-1][0].bill.trace_no.encode()
                    src32 = got[-1][1].bill.trace_no.encode()
                else:
                    src32 = None
                r = {"sign_in": lambda: register.sign_in(),
                     "purchase": lambda: register.purchase(amount, pin=op == 1105),
                     "void": lambda: register.void(amount, src),
                     "balance": lambda: register.balance(pin=False)}[method]()
                result32, dest32 = register32.call(op, amount, src32)
                r32 = ledro.results.from_library(method, op, amount, result32, dest32, None)
                got.append((r, r32))
                n = len(r.written)
                assert (method, r.result) == (method, result32)
                # The host's date and time in a bill or a doubtful text: the
                # twin calls may fall in two seconds.
                mask = DOUBTFUL_CLOCK if r.result == 2 else CLOCK_BYTES if n == 149 else set()
                assert [b for i, b in enumerate(r.written) if i not in mask] == \
                    [b for i, b in enumerate(dest32[:n]) if i not in mask], method
                assert r.dest[n:] == bytes(512 - n) and dest32[n:] == Register32.PATTERN[n:], method
        finally:
            register32.close()
    (_, _), (first, _), (second, _), (third, _), (void, _), (balance, _) = got
    assert (first.result, len(first.written), first.written[80]) == (2, 81, 0)
    assert (first.doubtful.amount_fen, first.doubtful.txn_type.english) == (700, "purchase")
    assert first.doubtful.trace_no == "000001" and first.doubtful.card_no == CARD
    assert second.result == 1
    assert second.reversal_answer == b"00" + b"000002" + b"%012d" % 800
    assert (third.result, void.result) == (0, 2)
    assert (len(void.written), void.doubtful.txn_type.english, void.doubtful.amount_fen) == (80, "void", 900)
    for shop in (py_shop, c_shop):
        books = shop.books()
        assert [(e.kind, e.amount, e.reversed) for e in books.journal] == [
            ("P", 700, True), ("P", 800, True), ("P", 900, False), ("V", 900, True)]
        assert books.public_balance[CARD] == START_BALANCE - 900
    assert balance.balance.balance_fen == START_BALANCE - 900
    assert py_shop.pending()[1]["entries"] == 0


def test_a_bridge_killed_mid_purchase_gives_2_and_the_next_call_undoes_it(worlds):
    """The host books the purchase and drips its answer; the bridge is
    killed while the library reads it.  Result 2; the next call starts a
    new bridge, whose library sends the journal's reversal first: the books
    end where they began."""
    shop = worlds(timeout=30, scenario="purchase drip:1000\n")
    with shop.register() as register:
        assert register.sign_in().result == 0
        first = register.bridge_pid
        outcome = {}
        paying = threading.Thread(target=lambda: outcome.setdefault("r", register.purchase(777)), daemon=True)
        paying.start()
        shop.wait_for_host_line("purchase term=12345678")
        os.kill(first, signal.SIGKILL)
        paying.join(120)
        assert not paying.is_alive(), "the purchase did not return after its bridge was killed"
        r = outcome["r"]
        assert (r.result, r.from_library) == (2, False)
        assert "outcome unknown: the bridge ended during the call (killed by SIGKILL)" in r.message
        assert "with the journal on, the library finishes the call" in r.message
        booked = shop.books()
        assert [(e.kind, e.amount, e.reversed) for e in booked.journal] == [("P", 777, False)]
        assert booked.public_balance[CARD] == START_BALANCE - 777
        entries, _ = shop.pending()
        assert [(e["operation"], e["amount_fen"]) for e in entries] == [("purchase", 777)]

        after = register.balance(pin=False)
        assert (after.result, after.from_library) == (0, True)
        assert register.bridge_pid not in (None, first)
        assert after.balance.balance_fen == START_BALANCE
    books = shop.books()
    assert [(e.kind, e.amount, e.reversed) for e in books.journal] == [("P", 777, True)]
    assert books.public_balance[CARD] == START_BALANCE
    assert shop.pending()[1]["entries"] == 0
    assert any("purchase-reversal" in l and "undone" in l for l in shop.host_lines())


def test_a_stopped_bridge_is_bounded_and_replaced(worlds):
    """A bridge that stops answering (SIGSTOP) is ended after the library's
    worst-case time of the call plus the margin: result 2, never a hang; the
    call never reached the host, and the next call runs on a new bridge."""
    shop = worlds(timeout=1, journal=False)
    with shop.register(margin=1.0) as register:
        assert register.sign_in().result == 0
        requests = len(shop.host_lines())
        stopped = register.bridge_pid
        os.kill(stopped, signal.SIGSTOP)
        start = time.monotonic()
        r = register.sign_off()
        took = time.monotonic() - start
        assert (r.result, r.from_library) == (2, False)
        assert "did not answer within 4 s" in r.message and "the journal is off" in r.message
        assert 4.0 <= took < 60.0
        assert not os.path.exists("/proc/%d" % stopped)
        assert len(shop.host_lines()) == requests
        assert shop.books().signed_in["12345678"]
        assert register.purchase(100).result == 0
        assert register.bridge_pid != stopped


def test_libraries_that_do_not_load_give_4_naming_the_file(worlds, tmp_path, build_dir):
    shop = worlds()
    elf64 = os.path.join(build_dir, "amd64", "libLedroBridge.so")
    if not os.path.exists(elf64):
        elf64 = "/lib/x86_64-linux-gnu/libc.so.6"
    not_elf = tmp_path / "libNotElf.so"
    not_elf.write_text("not a library\n" * 100)
    cases = [
        ({"device_library": str(tmp_path / "libMissing.so")}, "libMissing.so", "No such file or directory"),
        ({"device_library": elf64}, elf64, "wrong ELF class: ELFCLASS64"),
        ({"device_library": str(not_elf)}, "libNotElf.so", "invalid ELF header"),
        ({"library": str(tmp_path / "nowhere" / "libLedroDll.so")}, "nowhere/libLedroDll.so",
         "No such file or directory"),
    ]
    for kwargs, name, reason in cases:
        with shop.register(**kwargs) as register:
            for call in (register.sign_in, lambda: register.purchase(100)):
                r = call()
                assert (r.result, r.from_library) == (4, False), kwargs
                assert name in r.message and reason in r.message, r.message
    assert shop.host_lines() == []


def test_the_package_texts_are_the_librarys(worlds):
    from ledro import texts
    shop = worlds()
    with shop.register() as register:
        for code in texts.response_codes():
            if code != "00":  # the catalogue has no row for the approval
                assert register.error_text(code) == texts.response_text(code).gbk, code
        assert register.error_text("X1") == texts.response_text("X1").gbk


def test_two_threads_on_one_register_against_the_host(worlds):
    shop = worlds()
    with shop.register() as register:
        assert register.sign_in().result == 0
        results = []

        def pay(amount):
            for _ in range(5):
                results.append(register.purchase(amount, pin=False))

        threads = [threading.Thread(target=pay, args=(a,), daemon=True) for a in (101, 202)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert [r.result for r in results] == [0] * 10
        assert len({r.bill.trace_no for r in results}) == 10
    books = shop.books()
    assert sorted(e.amount for e in books.journal) == [101] * 5 + [202] * 5
    assert books.public_balance[CARD] == START_BALANCE - 5 * 303


def test_register32_is_built():
    assert os.access(REGISTER32, os.X_OK) and os.access(SOFTTERM, os.R_OK)


def test_the_librarys_prints_go_to_the_stderr_given_not_into_the_protocol(worlds, tmp_path):
    """With no Ledro.ini the library prints its profile messages on its
    standard output: they reach the file given as stderr, and the call's
    answer is the library's own 4."""
    shop = worlds()
    os.unlink(os.path.join(shop.dir, "Ledro.ini"))
    err_path = tmp_path / "bridge.err"
    with open(err_path, "wb") as err:
        with shop.register(stderr=err) as register:
            got = register.sign_in()
    assert (got.result, got.from_library) == (4, True)
    assert b"Open INI fail!" in err_path.read_bytes()
    assert shop.host_lines() == []
