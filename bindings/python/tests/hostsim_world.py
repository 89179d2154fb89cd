"""One shop for a test: a card host (ledro-hostsim) on a free loopback port,
a working folder laid out as tests/driver_test.py lays it out (Ledro.ini,
the soft terminal's files, the log folder), and the host's books asked for
while it runs (the STATE? query)."""
import json
import os
import secrets
import selectors
import shutil
import socket
import struct
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Dict, List, Optional

from conftest import BUILD, SOURCE_ROOT

import sys

sys.path.insert(0, os.path.join(SOURCE_ROOT, "tests", "support"))
from ledro_kit import record  # noqa: E402

import ledro  # noqa: E402

HOSTSIM = os.path.join(BUILD, "ledro-hostsim")
POS = os.path.join(BUILD, "ledro-pos")
BRIDGE = os.path.join(BUILD, "ledro-bridge")
LIBRARY = os.path.join(BUILD, "libLedroDll.so")
SOFTTERM = os.path.join(BUILD, "libLedroSoftTerm.so")
REGISTER32 = os.path.join(BUILD, "tests", "ledro_register32")
CARD = "1000000001"


@dataclass
class Entry:
    kind: str
    terminal: str
    trace: str
    batch: str
    card: str
    reference: str
    amount: int
    reversed: bool
    voided: bool
    refunded: int
    settled: bool


@dataclass
class Books:
    public_balance: Dict[str, int]
    journal: List[Entry]
    signed_in: Dict[str, bool]


class World:
    """A card host and a working folder in ``top``/``name``; stop() ends the
    host.  ``scenario``: the host's planned faults (a scenario file's text)."""

    def __init__(self, top: str, name: str = "shop", timeout: int = 3, journal: bool = True,
                 scenario: Optional[str] = None) -> None:
        self.dir = os.path.join(top, name)
        os.makedirs(os.path.join(self.dir, "log"))
        key = secrets.token_hex(8).upper()
        faults = []
        if scenario:
            with open(os.path.join(self.dir, "faults"), "w") as f:
                f.write(scenario)
            faults = ["--scenario", os.path.join(self.dir, "faults")]
        self.host = subprocess.Popen([HOSTSIM, "--port", "0", "--master-key", key, *faults],
                                     stdout=subprocess.PIPE, text=True, cwd=self.dir)
        first = self.host.stdout.readline().split()
        assert first[:2] == ["listening", "127.0.0.1"], first
        self.port = int(first[2])
        self._lines: List[str] = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read_host, daemon=True)
        self._reader.start()
        with open(os.path.join(self.dir, "Ledro.ini"), "w") as f:
            f.write("[NETWORK]\nSvrAddr=127.0.0.1\nSvrPort=%d\nTimeOut=%d\n"
                    "[LEDRO]\nPosId=12345678\nMchntId=888000000001\nBatSeq=1\n"
                    "[CONFIG]\nAutoCheckTime=0\nGRTuiHuo=1\n" % (self.port, timeout))
            if journal:
                f.write("[RECOVERY]\nJournal=ledro.journal\n")
        with open(os.path.join(self.dir, "softterm.conf"), "w") as f:
            f.write("master_key=%s\ncard_no=%s\ncard_face=F0000001\ncard_sn=SN12345678\npin=123456\n"
                    % (key, CARD))
        with open(os.path.join(self.dir, "softterm.state"), "w") as f:
            f.write("record=%s\n" % record("12345678", "000001", "000001"))
        self.env = dict(os.environ, LEDRO_TERM_DIR=self.dir, LOG_FILE_PATH=os.path.join(self.dir, "log"))
        self.env.pop("LEDRO_BRIDGE", None)

    def register(self, **kwargs) -> ledro.Register:
        """A register on this folder through the build tree's bridge."""
        kwargs.setdefault("device_library", SOFTTERM)
        kwargs.setdefault("bridge", BRIDGE)
        kwargs.setdefault("library", LIBRARY)
        return ledro.Register(workdir=self.dir, env=self.env, **kwargs)

    def _read_host(self) -> None:
        for line in self.host.stdout:
            with self._cond:
                self._lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def host_lines(self) -> List[str]:
        """The host's lines so far: one per request, each written before its
        answer."""
        with self._cond:
            return list(self._lines)

    def wait_for_host_line(self, words: str, bound: float = 60.0) -> str:
        """The first host line holding ``words``, waiting for it."""
        end = time.monotonic() + bound
        with self._cond:
            while True:
                for line in self._lines:
                    if words in line:
                        return line
                left = end - time.monotonic()
                assert left > 0, "the host printed no line with %r within %.0f s: %r" % (words, bound, self._lines)
                self._cond.wait(left)

    def state_text(self) -> str:
        """The host's books as its state text."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(struct.pack(">H", 6) + b"STATE?")
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        text = b"".join(chunks).decode()
        assert text.startswith("ledro-hostsim-state 1\n"), text[:80]
        return text

    def books(self) -> Books:
        """The host's books, parsed."""
        balances: Dict[str, int] = {}
        journal: List[Entry] = []
        signed_in: Dict[str, bool] = {}
        for line in self.state_text().splitlines()[1:]:
            w = line.split()
            if not w:
                continue
            if w[0] == "card":
                balances[w[1]] = int(w[4])
            elif w[0] == "terminal":
                signed_in[bytes.fromhex(w[1]).decode()] = w[3] != "-"
            elif w[0] == "entry":
                journal.append(Entry(w[1], bytes.fromhex(w[2]).decode(), w[3], w[4], w[5], w[6], int(w[7]),
                                     w[9] == "1", w[10] == "1", int(w[11]), w[12] == "1"))
        return Books(balances, journal, signed_in)

    def pending(self):
        """What the library's journal holds, as `ledro-pos pending --json`
        reads it: (entries, summary)."""
        run = subprocess.run([POS, "--json", "pending"], capture_output=True, text=True, cwd=self.dir,
                             env=self.env, timeout=60)
        assert run.returncode in (0, 1), run.stdout + run.stderr
        lines = [json.loads(line) for line in run.stdout.splitlines()]
        return lines[:-1], lines[-1]

    def stop(self) -> None:
        """Ends the host and waits for it."""
        if self.host.poll() is None:
            self.host.terminate()
        self.host.wait(timeout=30)
        self._reader.join(30)


class Register32:
    """The C register of tests/register/register.c built direct (gcc -m32,
    the 32-bit library in its own process), in a world's folder: all 512
    bytes of dest, prefilled with its pattern, after each call."""

    PATTERN = bytes(b"#"[0] if i < 149 else (i * 7) & 0xFF for i in range(512))

    def __init__(self, world: World) -> None:
        self.proc = subprocess.Popen([REGISTER32], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     cwd=world.dir, env=world.env, text=True, bufsize=1)

    def command(self, line: str) -> str:
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            assert sel.select(120), "ledro_register32 did not answer %r" % line
        answer = self.proc.stdout.readline()
        assert answer, "ledro_register32 ended at %r" % line
        return answer.rstrip("\n")

    def call(self, op: int, amount: int, src: Optional[bytes]):
        """(result, dest) of one Ledro_Handle call."""
        line = "call %d %d" % (op, amount) + (" " + src.decode() if src is not None else "")
        words = dict(w.split("=", 1) for w in self.command(line).split())
        return int(words["result"]), bytes.fromhex(words["dest"])

    def error_text(self, code: str) -> bytes:
        assert self.command("init") == "ok"
        assert self.command("code " + code) == "ok"
        answer = self.command("lasterr")
        return bytes.fromhex(answer.split("=", 1)[1])

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


def remove(path: str) -> None:
    shutil.rmtree(path, ignore_errors=True)
