#!/usr/bin/env python3
"""`ledro-pos doctor` against every broken setup it must explain, each row
also run through the library itself where that ends, so the verdict is
checked against what the library really does; a default run that leaves
every file and the host's ledger byte for byte as they were; SIGINT and
SIGTERM in the middle of a sign-in that a silent host never answers.  Real
processes on loopback, real files in temporary folders.  Argument: the
build directory."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
POS = os.path.join(BUILD, "ledro-pos")
HOSTSIM = os.path.join(BUILD, "ledro-hostsim")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from ledro_kit import record  # noqa: E402

# Safety net only: a doctor run that takes this long has hung.
RUN_LIMIT_S = 60
LINE = re.compile(r"^(ok|warn|FAIL|skip) +([\w-]+): (.*)$")


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def run(args, cwd, env, check_rc=None):
    r = subprocess.run(args, capture_output=True, text=True, cwd=cwd, env=env, timeout=RUN_LIMIT_S)
    if check_rc is not None:
        assert r.returncode == check_rc, (args, r.returncode, r.stdout, r.stderr)
    return r


def verdicts(stdout):
    """check name -> (status, text) of each line doctor printed."""
    found = {}
    for line in stdout.splitlines():
        m = LINE.match(line)
        if m:
            found[m.group(2)] = (m.group(1), m.group(3))
    return found


def wait_for(predicate, what, limit_s=RUN_LIMIT_S):
    deadline = time.monotonic() + limit_s
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.02)


class SilentHost:
    """Accepts every connection on loopback and never sends a byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(5)
        for c in self.conns:
            c.close()


# What is done to a working copy of a sandbox folder: f(folder, case).
def ini_line(key, value):
    """Sets KEY=VALUE in Ledro.ini; VALUE may name {port} (the host's) and
    {silent} (the silent host's)."""
    def change(d, t):
        path = os.path.join(d, "Ledro.ini")
        text = value.format(port=t.port, silent=t.silent.port, big=t.port + 65536)
        write(path, re.sub(r"(?m)^%s=.*$" % key, "%s=%s" % (key, text), read(path)))
    return change


def ini_without(key):
    def change(d, t):
        path = os.path.join(d, "Ledro.ini")
        write(path, re.sub(r"(?m)^%s=.*\n" % key, "", read(path)))
    return change


def both(*changes):
    def change(d, t):
        for c in changes:
            c(d, t)
    return change


def ini_replaced_by(make):
    def change(d, t):
        os.remove(os.path.join(d, "Ledro.ini"))
        make(os.path.join(d, "Ledro.ini"))
    return change


def no_ini(d, t):
    os.remove(os.path.join(d, "Ledro.ini"))


def wrong_master_key(d, t):
    path = os.path.join(d, "softterm.conf")
    write(path, re.sub(r"(?m)^master_key=.*$", "master_key=0123456789ABCDEF", read(path)))


def injected_failure(d, t):
    with open(os.path.join(d, "softterm.conf"), "a") as f:
        f.write("fail.GetPin_MiWen=3\n")


def no_log_dir(d, t):
    os.rmdir(os.path.join(d, "log"))


def zero_record(d, t):
    write(os.path.join(d, "softterm.state"), "record=%s\n" % ("00" * 28))


def host_port_closed(d, t):
    # A port nobody listens on, held for the row: bound and never listening,
    # so connections are refused and no other bind gets it.
    t.held = socket.socket()
    t.held.bind(("127.0.0.1", 0))
    ini_line("SvrPort", str(t.held.getsockname()[1]))(d, t)


def log_path(text):
    """LOG_FILE_PATH for the run; {d} is the working copy."""
    def change(d, t):
        t.env_extra = {"LOG_FILE_PATH": text.format(d=d)}
    return change


def nothing(d, t):
    pass


# One row per setup: name, what is done, doctor's arguments, the lines
# expected [(check, status, words in its text)], doctor's exit status, and
# what the library itself then does: [(ledro-pos arguments, exit status)]
# run in order in the same folder (the words may name {port}).
ROWS = [
    ("working setup", nothing, [],
     [("profile", "ok", []), ("host", "ok", ["accepts connections"]),
      ("sign-in", "skip", ["changes nothing", "--sign-in"])], 0, [(["sign-in"], 0)]),
    ("working setup, real sign-in", nothing, ["--sign-in"],
     [("sign-in", "ok", ["signed in"]), ("keys", "ok", ["check values agree"])], 0, [(["purchase", "1.00"], 0)]),
    ("old scripts' --no-sign-in", nothing, ["--no-sign-in"], [("sign-in", "skip", ["not run"])], 0, []),
    ("missing Ledro.ini", no_ini, [], [("profile", "FAIL", ["no Ledro.ini in", "result 4"])], 1, [(["sign-in"], 4)]),
    ("Ledro.ini a directory", ini_replaced_by(os.mkdir), [],
     [("profile", "FAIL", ["is a directory", "regular file", "result 4"])], 1, [(["sign-in"], 4)]),
    ("Ledro.ini a FIFO", ini_replaced_by(os.mkfifo), [],
     [("profile", "FAIL", ["is a FIFO", "regular file", "result 4"])], 1, [(["sign-in"], 4)]),
    ("localhost", ini_line("SvrAddr", "localhost"), [],
     [("SvrAddr", "FAIL", ["SvrAddr=localhost", "dotted IPv4", "never looked up", "Network is unreachable"])],
     1, [(["sign-in"], 4)]),
    ("short address form", ini_line("SvrAddr", "127.1"), [],
     [("SvrAddr", "warn", ["SvrAddr=127.1 reads as 127.0.0.1"]), ("host", "ok", [])], 0, [(["sign-in"], 0)]),
    ("port abc", ini_line("SvrPort", "abc"), [],
     [("SvrPort", "FAIL", ["SvrPort=abc reads as 0", "leading digits"])], 1, [(["sign-in"], 4)]),
    ("port 65536", ini_line("SvrPort", "65536"), [],
     [("SvrPort", "FAIL", ["low 16 bits", "port 0", "result 4"])], 1, [(["sign-in"], 4)]),
    ("port + 65536 wraps", ini_line("SvrPort", "{big}"), [],
     [("SvrPort", "warn", ["outside 1-65535", "connects to port {port}", "wraps", "Write SvrPort={port}"]),
      ("host", "ok", ["127.0.0.1:{port} accepts"])], 0, [(["sign-in"], 0)]),
    ("port -1", ini_line("SvrPort", "-1"), [],
     [("SvrPort", "warn", ["SvrPort=-1 is outside 1-65535", "connects to port 65535"]),
      ("host", "FAIL", ["127.0.0.1:65535 cannot be reached", "result 4"])], 1, [(["sign-in"], 4)]),
    ("port with a letter after it", ini_line("SvrPort", "{port}x"), [],
     [("SvrPort", "warn", ["SvrPort={port}x reads as {port}", "without a word", "Write SvrPort={port}"])],
     0, [(["sign-in"], 0)]),
    ("negative time-out", ini_line("TimeOut", "-5"), [],
     [("TimeOut", "FAIL", ["TimeOut=-5", "negative", "result 4"])], 1, [(["sign-in"], 4)]),
    ("no time-out", ini_line("TimeOut", "0"), [], [("TimeOut", "warn", ["no time-out", "for ever"])],
     0, [(["sign-in"], 0)]),
    ("no merchant id", ini_without("MchntId"), [],
     [("MchntId", "FAIL", ["missing from [LEDRO]", "12 zero bytes", "MchntId=<"])], 1,
     [(["sign-in"], 0), (["purchase", "1.00"], 0)]),
    ("short merchant id", ini_line("MchntId", "123"), [],
     [("MchntId", "warn", ["3 characters", "9 zero bytes"])], 0, []),
    ("silent host, no time-out", both(ini_line("SvrPort", "{silent}"), ini_line("TimeOut", "0")), [],
     [("TimeOut", "warn", ["for ever"]), ("host", "ok", ["accepts connections"])], 0, []),
    ("silent host, no time-out, real sign-in", both(ini_line("SvrPort", "{silent}"), ini_line("TimeOut", "0")),
     ["--sign-in"],
     [("sign-in", "FAIL", ["doctor's own limit", "sent no answer", "waits for ever", "TimeOut=30"])], 1, []),
    ("wrong master key", wrong_master_key, ["--sign-in"],
     [("keys", "FAIL", ["check values disagree", "softterm.conf is not the host's --master-key"])], 1,
     [(["purchase", "1.00"], 3)]),
    ("injected device failure", injected_failure, [],
     [("device", "warn", ["fail.GetPin_MiWen=3"])], 0, [(["sign-in"], 0), (["purchase", "1.00"], 5)]),
    ("missing log folder", no_log_dir, [],
     [("log", "FAIL", ["does not exist", "never creates folders", "mkdir -p"])], 1, []),
    ("unset variable in the log folder", log_path("$LEDRO_NO_SUCH_VARIABLE/log"), [],
     [("log", "FAIL", ["names an environment variable that is not set", "nothing is logged"])], 1, []),
    ("log folder too long", log_path("/" + "x" * 127), [], [("log", "FAIL", ["longer than 127 characters"])], 1, []),
    ("zero record", zero_record, [], [("device", "FAIL", ["result 5", "ledro-pos terminal init"])], 1,
     [(["sign-in"], 5)]),
    ("host not listening", host_port_closed, [],
     [("host", "FAIL", ["cannot be reached", "Connection refused"])], 1, [(["sign-in"], 4)]),
]

LAST_LINE = {0: ("all well\n", "ready, with warnings: see warn above\n"), 1: ("not ready: see FAIL above\n",)}


def port_65535_refused():
    """Holds 127.0.0.1:65535 bound and not listening (connections to it are
    refused) for the "port -1" row; None when another program has it."""
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", 65535))
    except OSError:
        s.close()
        return None
    return s


class Doctor(unittest.TestCase):
    """One sandbox for the class; each row breaks a copy of its folder."""

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="ledro-doctor-test-")
        cls.base_env = {k: v for k, v in os.environ.items() if k not in ("LEDRO_TERM_DIR", "LOG_FILE_PATH")}
        run([POS, "sandbox", "box"], cls.top, cls.base_env, check_rc=0)
        cls.box = os.path.join(cls.top, "box")
        cls.port = int(re.search(r"(?m)^SvrPort=(\d+)$", read(os.path.join(cls.box, "Ledro.ini"))).group(1))
        cls.silent = SilentHost()
        cls.tmp = os.path.join(cls.top, "tmp")
        os.makedirs(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.silent.close()
        run([POS, "sandbox", "--stop", cls.box], cls.top, cls.base_env)
        shutil.rmtree(cls.top)

    def copy(self, name):
        d = os.path.join(self.top, re.sub(r"\W", "_", name))
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(os.path.join(d, "log"))
        for f in ("Ledro.ini", "softterm.conf", "softterm.state"):
            shutil.copy(os.path.join(self.box, f), d)
        return d

    def env(self, d, extra=None):
        env = dict(self.base_env, LEDRO_TERM_DIR=d, LOG_FILE_PATH=os.path.join(d, "log"), TMPDIR=self.tmp)
        env.update(extra or {})
        return env

    def doctor(self, d, *args, env=None):
        r = run([POS, "doctor", *args], d, env or self.env(d))
        # The relayed sign-in's folder is gone after every run.
        self.assertEqual(os.listdir(self.tmp), [])
        return r

    def test_each_setup_gets_the_libraries_verdict(self):
        for name, breakage, args, expected, status, then in ROWS:
            with self.subTest(case=name):
                self.held = None
                if name == "port -1":
                    self.held = port_65535_refused()
                    if self.held is None:
                        self.skipTest("127.0.0.1:65535 is in use here")
                try:
                    d = self.copy(name)
                    self.env_extra = None
                    breakage(d, self)
                    env = self.env(d, self.env_extra)
                    r = self.doctor(d, *args, env=env)
                    self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                    self.assertIn(r.stdout[r.stdout.rfind("\n", 0, -1) + 1:], LAST_LINE[status], r.stdout)
                    # The library's profile messages never reach the output.
                    self.assertNotIn("Open INI fail!File name", r.stdout + r.stderr)
                    found = verdicts(r.stdout)
                    for check, check_status, words in expected:
                        self.assertIn(check, found, r.stdout)
                        self.assertEqual(found[check][0], check_status, found[check][1])
                        for w in words:
                            self.assertIn(w.format(port=self.port), found[check][1])
                    # What the library does in the same setup.
                    for pos_args, rc in then:
                        lib = run([POS, *pos_args], d, env)
                        self.assertEqual(lib.returncode, rc, (pos_args, lib.stdout, lib.stderr))
                finally:
                    if self.held:
                        self.held.close()

    def test_a_working_setup_is_all_well(self):
        d = self.copy("well")
        ini = read(os.path.join(d, "Ledro.ini"))
        r = self.doctor(d, "--sign-in")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        found = verdicts(r.stdout)
        for check in ("profile", "log", "device", "SvrAddr", "SvrPort", "TimeOut", "MchntId", "host", "sign-in",
                      "keys"):
            self.assertEqual(found.get(check, ("missing",))[0], "ok", r.stdout)
        self.assertTrue(r.stdout.endswith("all well\n"))
        # The sign-in went to the host through the library: the terminal
        # holds working keys now, and Ledro.ini still names the host (the
        # relay's port never reaches it).
        state = read(os.path.join(d, "softterm.state"))
        self.assertRegex(state, r"pin_key=(?!0{16})[0-9A-F]{16}")
        self.assertEqual(read(os.path.join(d, "Ledro.ini")), ini)
        run([POS, "purchase", "1.00"], d, self.env(d), check_rc=0)

    def test_the_log_folder_as_the_library_reads_it(self):
        # Blanks vanish and variables are expanded, as the library does.
        d = self.copy("log folder spelled differently")
        for text in ["{d}/ lo g", "$LEDRO_DOCTOR_TEST_DIR/log", "$(LEDRO_DOCTOR_TEST_DIR)/log"]:
            with self.subTest(text=text):
                r = self.doctor(d, env=self.env(d, {"LOG_FILE_PATH": text.format(d=d), "LEDRO_DOCTOR_TEST_DIR": d}))
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn("reads as %s/log exists and is writable" % d, r.stdout)

    def test_json_lines_match_the_text(self):
        d = self.copy("json")
        ini_without("MchntId")(d, self)
        import json
        r = self.doctor(d, "--json")
        self.assertEqual(r.returncode, 1)
        lines = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertEqual(lines[0]["check"], "profile")
        self.assertIn({"check": "MchntId", "status": "fail"}, [{k: l[k] for k in ("check", "status")} for l in lines])

    def test_both_sign_in_options_is_a_usage_error(self):
        d = self.copy("usage")
        r = self.doctor(d, "--sign-in", "--no-sign-in")
        self.assertEqual(r.returncode, 64, r.stderr)
        self.assertEqual(r.stdout, "")


def snapshot(folder):
    """Every file under folder: relative path -> bytes."""
    files = {}
    for root, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(root, n)
            files[os.path.relpath(p, folder)] = read(p, "rb")
    return files


class Harmless(unittest.TestCase):
    """A default doctor run changes nothing: the terminal's record and keys,
    Ledro.ini, the log folder and the host's ledger stay byte for byte."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ledro-doctor-harmless-")
        self.key = "0123456789ABCDEF"
        self.state = os.path.join(self.dir, "host", "hostsim.state")
        os.makedirs(os.path.join(self.dir, "host"))
        os.makedirs(os.path.join(self.dir, "log"))
        self.env = {k: v for k, v in os.environ.items()}
        self.env.update(LEDRO_TERM_DIR=self.dir, LOG_FILE_PATH=os.path.join(self.dir, "log"))
        self.host = None
        run([POS, "terminal", "init", "--pos-id", "12345678", "--master-key", self.key], self.dir, self.env,
            check_rc=0)
        # Every device call would add a line to softterm.calls.
        with open(os.path.join(self.dir, "softterm.conf"), "a") as f:
            f.write("call_log=1\n")

    def tearDown(self):
        self.stop_host()
        shutil.rmtree(self.dir)

    def start_host(self):
        """ledro-hostsim on the state file; Ledro.ini points at it."""
        out = os.path.join(self.dir, "host", "out")
        with open(out, "w") as log:
            self.host = subprocess.Popen([HOSTSIM, "--port", "0", "--master-key", self.key, "--state", self.state],
                                         stdout=log, stderr=subprocess.STDOUT)
        wait_for(lambda: "listening" in read(out), "the host to listen")
        port = re.search(r"listening 127\.0\.0\.1 (\d+)", read(out)).group(1)
        write(os.path.join(self.dir, "Ledro.ini"),
              "[NETWORK]\nSvrAddr=127.0.0.1\nSvrPort=%s\nTimeOut=5\n[LEDRO]\nPosId=12345678\n"
              "MchntId=888000000001\nBatSeq=1\n" % port)

    def stop_host(self):
        """SIGTERM; the host writes its ledger to the state file and ends."""
        if self.host:
            self.host.terminate()
            self.host.wait(RUN_LIMIT_S)
            self.host = None

    def test_a_default_run_leaves_every_byte_as_it_was(self):
        # A ledger with a sign-in and a purchase in it, and a terminal with keys.
        self.start_host()
        run([POS, "sign-in"], self.dir, self.env, check_rc=0)
        run([POS, "purchase", "3.00"], self.dir, self.env, check_rc=0)
        self.stop_host()
        self.start_host()
        before = snapshot(self.dir)
        for args in ([], ["--no-sign-in"], ["--json"]):
            r = run([POS, "doctor", *args], self.dir, self.env)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.stop_host()
        after = snapshot(self.dir)
        del before["host/out"], after["host/out"]
        self.assertEqual(before.keys(), after.keys())
        for name in before:
            self.assertEqual(before[name], after[name], name)
        # A real sign-in changes them, and this comparison sees it.
        self.start_host()
        before = snapshot(self.dir)
        run([POS, "doctor", "--sign-in"], self.dir, self.env, check_rc=0)
        self.stop_host()
        after = snapshot(self.dir)
        for name in ("softterm.state", "softterm.calls", "host/hostsim.state"):
            self.assertNotEqual(before[name], after[name], name)


def children_of(pid):
    """Process ids whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and read("/proc/%s/stat" % entry).rsplit(")", 1)[1].split()[1] == str(pid):
                found.append(int(entry))
        except OSError:
            pass
    return found


class Interrupted(unittest.TestCase):
    """SIGINT or SIGTERM while doctor waits on a host that never answers:
    the lines so far are out, and nothing is left behind."""

    def test_a_signal_during_the_sign_in_leaves_nothing(self):
        silent = SilentHost()
        top = tempfile.mkdtemp(prefix="ledro-doctor-signal-")
        try:
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(signal=sig.name):
                    d = os.path.join(top, sig.name)
                    tmp = os.path.join(d, "tmp")
                    os.makedirs(os.path.join(d, "log"))
                    os.makedirs(tmp)
                    ini = ("[NETWORK]\nSvrAddr=127.0.0.1\nSvrPort=%d\nTimeOut=0\n[LEDRO]\nPosId=12345678\n"
                           "MchntId=888000000001\nBatSeq=1\n" % silent.port)
                    write(os.path.join(d, "Ledro.ini"), ini)
                    write(os.path.join(d, "softterm.state"),
                          "record=%s\n" % record("12345678", "000001", "000001"))
                    env = dict(os.environ, LEDRO_TERM_DIR=d, LOG_FILE_PATH=os.path.join(d, "log"), TMPDIR=tmp)
                    p = subprocess.Popen([POS, "doctor", "--sign-in"], cwd=d, env=env, stdout=subprocess.PIPE,
                                         text=True)
                    try:
                        # Each line comes as its check ends, before doctor does.
                        seen = []
                        while not (seen and seen[-1].startswith("ok    host:")):
                            line = p.stdout.readline()
                            self.assertTrue(line, "doctor ended early: %r" % seen)
                            seen.append(line)
                        wait_for(lambda: os.listdir(tmp), "the sign-in's folder")
                        self.assertEqual(children_of(p.pid), [])
                        p.send_signal(sig)
                        p.wait(RUN_LIMIT_S)
                    finally:
                        if p.poll() is None:
                            p.kill()
                            p.wait()
                        p.stdout.close()
                    self.assertEqual(p.returncode, -sig)
                    self.assertEqual(os.listdir(tmp), [])
                    self.assertEqual(read(os.path.join(d, "Ledro.ini")), ini)
                    self.assertEqual(sorted(os.listdir(d)), ["Ledro.ini", "log", "softterm.state", "tmp"])
        finally:
            silent.close()
            shutil.rmtree(top)


if __name__ == "__main__":
    unittest.main(verbosity=2)
