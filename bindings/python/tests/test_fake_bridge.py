"""The client against a fake bridge (fake_bridge.py, a child process speaking
the protocol): the frames it sends, what it makes of each answer, and every
fault a bridge can show it: stalled, killed, ended, garbage, an error frame,
a library that does not load.  Each bound is the client's own; no outcome
waits on a sleep."""
import os
import signal
import struct
import threading
import time

import pytest

from conftest import FAKE_BRIDGE
import ledro
from ledro import protocol

# Ledro.ini's TimeOut for these tests: the worst-case waits are then
# 3 s per exchange, plus the margin.
TIMEOUT = 1
MARGIN = 1.0


class Fake:
    """A register on the fake bridge in a temporary folder."""

    def __init__(self, tmp_path, script="", hello="ok", result=0, journal=False, ini=True, first_only=False,
                 **kwargs):
        self.dir = str(tmp_path)
        self.fake_dir = os.path.join(self.dir, "fake")
        os.makedirs(self.fake_dir)
        if ini:
            with open(os.path.join(self.dir, "Ledro.ini"), "w") as f:
                f.write("[NETWORK]\nSvrAddr=127.0.0.1\nSvrPort=1\nTimeOut=%d\n" % TIMEOUT)
                if journal:
                    f.write("[RECOVERY]\nJournal=ledro.journal\n")
        env = dict(os.environ, FAKE_DIR=self.fake_dir, FAKE_SCRIPT=script, FAKE_HELLO=hello,
                   FAKE_RESULT=str(result))
        if first_only:
            env["FAKE_HELLO_FIRST_ONLY"] = "1"
        self.register = ledro.Register(device_library="libFakeDevice.so", workdir=self.dir,
                                       bridge=FAKE_BRIDGE, env=env, margin=MARGIN, **kwargs)

    def events(self, kind=None):
        try:
            with open(os.path.join(self.fake_dir, "events")) as f:
                lines = [l.split() for l in f.read().splitlines()]
        except FileNotFoundError:
            return []
        return [l for l in lines if kind is None or l[0] == kind]

    def frames(self):
        """The frames the fake read: (type, body)."""
        return [(int(e[1]), bytes.fromhex(e[2]) if len(e) > 2 else b"") for e in self.events("frame")]

    def starts(self):
        return [int(e[1]) for e in self.events("start")]


@pytest.fixture
def fake(tmp_path):
    made = []

    def make(**kwargs):
        f = Fake(tmp_path / ("r%d" % len(made)), **kwargs)
        made.append(f)
        return f

    (tmp_path).mkdir(exist_ok=True)
    yield make
    for f in made:
        f.register.close()


def timed(fn, *args):
    start = time.monotonic()
    result = fn(*args)
    return result, time.monotonic() - start


def decode_call(body):
    """A Ledro_Handle call body: op, amount, src, dest."""
    assert body[0] == protocol.FN_HANDLE
    op, amount = struct.unpack("<qq", body[1:17])
    at = 17
    src = None
    if body[at] == 1:
        (n,) = struct.unpack("<I", body[at + 1:at + 5])
        src = body[at + 5:at + 5 + n]
        at += 5 + n
    else:
        assert body[at] == 0
        at += 1
    (capacity,) = struct.unpack("<I", body[at:at + 4])
    dest = body[at + 4:]
    assert len(dest) == capacity
    return op, amount, src, dest


# -- the frames the client sends --------------------------------------------

CALLS = [
    # method, arguments, operation, amount, src
    ("purchase", (1234,), 1105, 1234, None),
    ("purchase", (1, False), 71105, 1, None),
    ("void", (300, "000123"), 6105, 300, b"000123"),
    ("void", (300, "000123", False), 76105, 300, b"000123"),
    ("void", (400, "592415000001"), 6105, 400, b"592415000001"),
    ("refund", (400, "592415000001"), 6105, 400, b"592415000001"),
    ("refund", (400, b"592415000001", False), 76105, 400, b"592415000001"),
    ("balance", (), 1025, 0, None),
    ("balance", (False,), 71025, 0, None),
    ("sign_in", (), 6215, 0, None),
    ("sign_off", (), 6225, 0, None),
    ("settle", (), 6231, 0, b"0" * 32),
    ("settle", (ledro.SettleTotals(1234, 1, 300, 2),), 6231, 0, b"000000001234" b"0001" b"000000000300" b"0002"),
    ("settle", ((99, 9999, 0, 0),), 6231, 0, b"000000000099" b"9999" b"000000000000" b"0000"),
    ("settle", ("-" + "0" * 31,), 6231, 0, b"-" + b"0" * 31),
    ("card_serial", (), 3000, 0, None),
    ("call", (1705, 500), 1705, 500, None),
    ("call", (9999, -(1 << 31), "x"), 9999, -(1 << 31), b"x"),
]


@pytest.mark.parametrize("method,args,op,amount,src", CALLS, ids=["%s%s" % (c[0], c[1]) for c in CALLS])
def test_each_method_sends_its_call(fake, method, args, op, amount, src):
    f = fake()
    r = getattr(f.register, method)(*args)
    hello, call = f.frames()
    assert hello == (1, struct.pack("<I", 1) + struct.pack("<I", 16) + b"libFakeDevice.so")
    kind, body = call
    assert kind == 2
    assert decode_call(body) == (op, amount, src, bytes(512))
    # The answer as the fake gave it: all 512 bytes of dest, and the text.
    assert r.from_library and r.result == 0 and r.name == "ERROR_NONE"
    assert r.dest == b"00" + b"%012d" % (amount % 10 ** 12) + bytes(498)
    assert r.last_error == b"fake"
    assert f.register.hello.bridge_version == b"fake-bridge 1.0"


def test_hello_names_the_device_library_from_the_callers_folder(fake, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    f = fake()
    f.register.close()
    f2 = ledro.Register(device_library="./lib/libDev.so", workdir=f.dir, bridge=FAKE_BRIDGE,
                        env=dict(os.environ, FAKE_DIR=f.fake_dir))
    f2.close()
    device = f.frames()[-1][1][8:]
    assert device == os.path.join(str(tmp_path), "lib", "libDev.so").encode()


def test_the_c_clients_variables_stand_in_for_the_arguments(fake, tmp_path):
    f = fake()
    env = dict(os.environ, FAKE_DIR=f.fake_dir, LEDRO_DEVICE_LIBRARY="libFromEnv.so", LEDRO_LIBRARY="/x/libL.so")
    with ledro.Register(workdir=f.dir, bridge=FAKE_BRIDGE, env=env) as r:
        assert r.hello.device_library == b"libFromEnv.so"
    assert f.frames()[-1][1][8:] == b"libFromEnv.so"
    env.pop("LEDRO_DEVICE_LIBRARY")
    with pytest.raises(TypeError):
        ledro.Register(workdir=f.dir, bridge=FAKE_BRIDGE, env=env)
    with pytest.raises(ValueError):
        ledro.Register("libD.so", workdir=f.dir, bridge=FAKE_BRIDGE, env=dict(env, LEDRO_BRIDGE_MARGIN="soon"))


def test_each_bridge_gets_the_callers_environment_as_it_is_then(tmp_path, monkeypatch):
    fake_dir = tmp_path / "fake"
    fake_dir.mkdir()
    monkeypatch.setenv("FAKE_DIR", str(fake_dir))
    monkeypatch.setenv("FAKE_MARK", "one")
    with ledro.Register("libD.so", workdir=str(tmp_path), bridge=FAKE_BRIDGE) as r:
        first = r.bridge_pid
        monkeypatch.setenv("FAKE_MARK", "two")
        os.kill(first, signal.SIGKILL)
        _wait(lambda: not _alive(first), "the killed bridge to end")
        assert r.sign_in().result == 0
    marks = [line.split()[2] for line in (fake_dir / "events").read_text().splitlines()
             if line.startswith("start ")]
    assert marks == ["one", "two"]


def test_a_forked_child_starts_its_own_bridge(fake):
    f = fake()
    parent_bridge = f.register.bridge_pid
    child = os.fork()
    if child == 0:
        ok = False
        try:
            r = f.register.purchase(700)
            ok = r.result == 0 and f.register.bridge_pid not in (None, parent_bridge)
            f.register.close()
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(child, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert f.register.bridge_pid == parent_bridge and _alive(parent_bridge)
    assert f.register.purchase(800).dest[2:14] == b"%012d" % 800
    assert len(f.starts()) == 2


# -- misuse raises, before anything is sent ----------------------------------

MISUSE = [
    ("purchase", (1 << 31,), ValueError),
    ("purchase", (-(1 << 31) - 1,), ValueError),
    ("purchase", (12.5,), TypeError),
    ("purchase", (True,), TypeError),
    ("purchase", ("1234",), TypeError),
    ("void", (1 << 40, "000001"), ValueError),
    ("void", (100, "0000\x0012"), ValueError),
    ("void", (100, 123456), TypeError),
    ("refund", (100, "000123"), ValueError),
    ("refund", (100, "59241500000"), ValueError),
    ("settle", ((1, 2, 3),), ValueError),
    ("settle", ((-1, 0, 0, 0),), ValueError),
    ("settle", ((10 ** 12, 0, 0, 0),), ValueError),
    ("settle", ((0, 10000, 0, 0),), ValueError),
    ("call", (1 << 31,), ValueError),
    ("call", (1105, 0, "x" * 4097), ValueError),
]


def test_a_bridge_stderr_that_nobody_reads_is_refused(tmp_path):
    import subprocess
    with pytest.raises(ValueError):
        ledro.Register("libD.so", workdir=str(tmp_path), bridge=FAKE_BRIDGE, stderr=subprocess.PIPE)


@pytest.mark.parametrize("method,args,error", MISUSE, ids=["%s%r" % (m[0], m[1])[:60] for m in MISUSE])
def test_misuse_raises_and_sends_nothing(fake, method, args, error):
    f = fake()
    with pytest.raises(error):
        getattr(f.register, method)(*args)
    assert f.events("call") == []


def test_a_closed_register_raises(fake):
    f = fake()
    pid = f.register.bridge_pid
    with f.register as r:
        assert r.sign_in().result == 0
    assert f.register.closed
    for call in (r.sign_in, r.balance, lambda: r.purchase(1), lambda: r.error_text("51")):
        with pytest.raises(ledro.RegisterClosedError):
            call()
    r.close()  # twice is harmless
    assert not _alive(pid)


# -- faults -----------------------------------------------------------------

def test_a_stalled_bridge_is_ended_after_the_worst_case_wait(fake):
    """TimeOut=1: a sign-off may take 3 s in the library, a purchase 6 s;
    the client waits that plus the margin, ends the bridge and gives 2."""
    for method, args, wait in (("sign_off", (), 3 * TIMEOUT + MARGIN),
                               ("purchase", (100,), 6 * TIMEOUT + MARGIN)):
        f = fake(script="stall")
        pid = f.register.bridge_pid
        r, took = timed(getattr(f.register, method), *args)
        assert (r.result, r.from_library) == (2, False)
        assert "outcome unknown" in r.message and "did not answer within %.0f s" % wait in r.message
        assert took >= wait
        assert took < wait + 30, "the stalled bridge held the call for %.1f s" % took
        assert f.register.bridge_pid is None
        assert not _alive(pid), "the stalled bridge still runs"
        assert r.dest == bytes(512) and r.bill is None


def test_the_journal_and_a_missing_timeout_lengthen_the_wait(tmp_path):
    ini = tmp_path / "Ledro.ini"
    ini.write_text("[NETWORK]\nTimeOut=5 ; seconds\n")
    assert ledro.worst_case_wait(1105, str(tmp_path), 2.0, 60.0) == 3 * 5 * 2 + 2.0
    assert ledro.worst_case_wait(6225, str(tmp_path), 2.0, 60.0) == 3 * 5 + 2.0
    assert ledro.worst_case_wait(3000, str(tmp_path), 2.0, 60.0) == 2.0
    ini.write_text("[NETWORK]\nTimeOut=5\n[RECOVERY]\nJournal=ledro.journal\n")
    assert ledro.worst_case_wait(1105, str(tmp_path), 2.0, 60.0) == 3 * 5 * 4 + 2.0
    assert ledro.worst_case_wait(3000, str(tmp_path), 2.0, 60.0) == 2.0
    ini.write_text("[NETWORK]\nTimeOut=0\n")
    assert ledro.worst_case_wait(6215, str(tmp_path), 2.0, 60.0) == 3 * 60 + 2.0
    ini.write_text("[NETWORK]\nTimeOut=-3\n")
    assert ledro.worst_case_wait(6215, str(tmp_path), 2.0, 60.0) == 2.0
    ini.unlink()
    assert ledro.worst_case_wait(6215, str(tmp_path), 2.0, 60.0) == 3 * 60 + 2.0


@pytest.mark.parametrize("action,words", [
    ("die", "the bridge ended during the call (killed by SIGKILL)"),
    ("exit", "the bridge ended during the call (exited with status 0)"),
    ("cut", "the bridge ended during the call"),
    ("type", "unreadable frame (unknown frame type 0x55"),
    ("long", "unreadable frame (frame length 70000 is over 65536)"),
    ("lie", "unreadable frame (call answer: body of 10 bytes ends inside its fields)"),
    ("short-dest", "a frame that does not answer it"),
])
def test_a_bridge_that_fails_mid_call_gives_2_and_the_next_call_a_new_bridge(fake, action, words):
    f = fake(script=action, journal=True)
    first = f.register.bridge_pid
    r = f.register.purchase(500)
    assert (r.result, r.name, r.from_library) == (2, "ERROR_DOUBT_TXN", False)
    assert words in r.message, r.message
    assert r.message.startswith("outcome unknown: ")
    assert "the next call starts a new bridge" in r.message
    assert "with the journal on, the library finishes the call" in r.message
    assert r.text.gbk == "交易出错".encode("gbk")
    assert not _alive(first)
    again = f.register.purchase(600)
    assert (again.result, again.from_library) == (0, True)
    assert f.register.bridge_pid not in (None, first)
    assert len(f.starts()) == 2
    assert [e[1] for e in f.events("call")] == ["1", "2"]


def test_journal_off_says_what_to_do(fake):
    f = fake(script="die")
    r = f.register.purchase(500)
    assert "the journal is off: the host may have booked it; find its trace number" in r.message


def test_an_error_frame_means_not_sent_and_the_bridge_goes_on(fake):
    f = fake(script="error4")
    pid = f.register.bridge_pid
    r = f.register.sign_in()
    assert (r.result, r.from_library) == (4, False)
    assert "error 4: src over its bound" in r.message
    assert f.register.bridge_pid == pid
    assert f.register.sign_in().result == 0


def test_a_bridge_that_ended_between_calls_is_replaced_before_the_call(fake):
    f = fake()
    pid = f.register.bridge_pid
    os.kill(pid, signal.SIGKILL)
    _wait(lambda: not _alive(pid), "the killed bridge to end")
    r = f.register.sign_in()
    assert (r.result, r.from_library) == (0, True)
    assert f.register.bridge_pid != pid
    assert len(f.events("call")) == 1


def test_a_bridge_that_stopped_reading_gets_no_call_and_a_new_bridge_takes_it(fake):
    """Its input closed, the request meets a closed pipe: it never read the
    call, so the call goes to a new bridge at once."""
    f = fake(hello="close-input", first_only=True)
    first = f.register.bridge_pid
    r = f.register.purchase(900)
    assert (r.result, r.from_library, r.dest[2:14]) == (0, True, b"%012d" % 900)
    assert f.register.bridge_pid != first and not _alive(first)
    assert len(f.starts()) == 2 and len(f.events("call")) == 1


def test_two_bridges_that_stopped_reading_give_4(fake):
    f = fake(hello="close-input")
    r = f.register.purchase(900)
    assert (r.result, r.from_library) == (4, False)
    assert r.message.startswith("not sent: the bridge ended before it read the call")
    assert len(f.starts()) == 2 and f.events("call") == []


def test_a_hello_that_gets_no_answer_is_bounded(fake):
    start = time.monotonic()
    f = fake(hello="stall")
    took = time.monotonic() - start
    assert f.register.bridge_pid is None and "did not answer the hello" in f.register.start_error
    assert 10.0 + MARGIN <= took < 10.0 + MARGIN + 30
    assert not _alive(f.starts()[0])


HELLO_FAULTS = [
    ("load-fail", "cannot load the device library libFakeDevice.so: wrong ELF class: ELFCLASS64"),
    ("version", "the bridge refused the hello (error 1): protocol version not served"),
    ("garbage", "failed at the hello (frame length 4294967295 is over 65536"),
]


@pytest.mark.parametrize("mode,words", HELLO_FAULTS, ids=[h[0] for h in HELLO_FAULTS])
def test_a_bridge_that_cannot_start_gives_4_at_each_call(fake, mode, words):
    f = fake(hello=mode)
    assert f.register.bridge_pid is None and words in f.register.start_error
    for _ in range(2):
        r = f.register.purchase(100)
        assert (r.result, r.name, r.from_library) == (4, "ERROR_NETWORK_ERROR", False)
        assert r.message.startswith("not sent: ") and words in r.message
    # Each call tried a new bridge; none got a call.
    assert len(f.starts()) == 3 and f.events("call") == []
    with pytest.raises(ledro.BridgeError):
        f.register.error_text("51")


def test_a_missing_working_directory_gives_4(tmp_path):
    with ledro.Register("libDev.so", workdir=str(tmp_path / "gone"), bridge=FAKE_BRIDGE) as r:
        got = r.balance()
    assert got.result == 4 and "the working directory %s is not a directory" % (tmp_path / "gone") in got.message


def test_a_missing_bridge_program_gives_4(tmp_path):
    with ledro.Register("libDev.so", workdir=str(tmp_path), bridge=str(tmp_path / "no-bridge")) as r:
        got = r.sign_in()
    assert got.result == 4 and "cannot start the bridge %s" % (tmp_path / "no-bridge") in got.message
    assert "No such file or directory" in got.message


def test_two_threads_are_served_one_at_a_time(fake):
    """Each thread's answer carries its own amount: interleaved frames
    would hand one thread another's answer or garble the stream."""
    f = fake()
    errors = []

    def pay(base):
        for i in range(40):
            amount = base + i
            r = f.register.purchase(amount)
            if r.result != 0 or r.dest[2:14] != b"%012d" % amount:
                errors.append((amount, r))

    threads = [threading.Thread(target=pay, args=(n * 1000,), daemon=True) for n in range(1, 5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert len(f.events("call")) == 160 and len(f.starts()) == 1


def test_two_registers_get_two_bridges(fake):
    a, b = fake(), fake()
    assert a.register.bridge_pid != b.register.bridge_pid
    assert a.register.sign_in().result == b.register.sign_in().result == 0


def test_close_ends_the_bridge(fake):
    f = fake()
    pid = f.register.bridge_pid
    f.register.close()
    assert not _alive(pid)


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _wait(predicate, what, bound=30.0):
    end = time.monotonic() + bound
    while not predicate():
        assert time.monotonic() < end, "gave up waiting for %s" % what
        time.sleep(0.01)
