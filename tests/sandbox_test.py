#!/usr/bin/env python3
"""The first day as a new user has it: `ledro-pos sandbox`, the lines it
prints followed literally, `ledro-pos terminal`, `ledro-pos doctor` on every
broken setup it must explain, and `ledro-hostsim --show-state`.  Real
processes on loopback, real files in temporary folders.  Argument: the
build directory."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
POS = os.path.join(BUILD, "ledro-pos")
HOSTSIM = os.path.join(BUILD, "ledro-hostsim")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from ledro_kit import record  # noqa: E402


def read(path):
    with open(path) as f:
        return f.read()


def alive(pid):
    """A running (not zombie) process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop(pid):
    """SIGTERM, then wait until the host has written its state and gone, so
    that removing its folder afterwards leaves nothing behind."""
    if alive(pid):
        os.kill(pid, signal.SIGTERM)
    for _ in range(1000):
        if not alive(pid):
            return
        time.sleep(0.01)


def run(args, cwd, env=None, check_rc=None):
    r = subprocess.run(args, capture_output=True, text=True, cwd=cwd, env=env, timeout=60)
    if check_rc is not None:
        assert r.returncode == check_rc, (args, r.returncode, r.stdout, r.stderr)
    return r


class Sandboxes(unittest.TestCase):
    """Folders made by `ledro-pos sandbox`, stopped and removed at the end."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="ledro-sandbox-test-")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("LEDRO_TERM_DIR", "LOG_FILE_PATH")}
        # ledro-pos is not on PATH here: the printed export must add it.
        self.env["PATH"] = "/usr/bin:/bin"

    def tearDown(self):
        for pidfile in subprocess.run(["find", self.top, "-name", "hostsim.pid"],
                                      capture_output=True, text=True).stdout.split():
            stop(int(read(pidfile)))
        shutil.rmtree(self.top)

    def sandbox(self, name="box"):
        r = run([POS, "sandbox", name], self.top, self.env, check_rc=0)
        return os.path.join(self.top, name), r.stdout

    def test_the_printed_lines_are_all_a_user_needs(self):
        box, out = self.sandbox()
        lines = out.splitlines()
        now = [l.strip() for l in lines[lines.index(next(l for l in lines if l.endswith("Now:"))) + 1:][:3]]
        self.assertEqual(now[0], "cd " + box)
        self.assertTrue(now[1].startswith("export LEDRO_TERM_DIR=%s LOG_FILE_PATH=%s/log PATH=%s:"
                                          % (box, box, BUILD)), now[1])
        self.assertEqual(now[2], "ledro-pos sign-in")
        self.assertIn("ledro-pos sandbox --stop " + box, out)
        # Followed literally in a shell that has nothing else set up.
        script = "set -e; %s; %s; %s; ledro-pos purchase 12.34; ledro-pos log --today" % tuple(now)
        r = subprocess.run(["bash", "-c", script], capture_output=True, text=True,
                           cwd=self.top, env=self.env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("sign-in: result 0 ERROR_NONE", r.stdout)
        self.assertIn("purchase: result 0 ERROR_NONE", r.stdout)
        self.assertRegex(r.stdout, r"amount_fen\s+000000001234")
        self.assertIn("request, 96 bytes: purchase", r.stdout)

    def test_the_folder_holds_a_ready_setup(self):
        box, _ = self.sandbox()
        pid = int(read(os.path.join(box, "hostsim.pid")))
        self.assertTrue(alive(pid))
        cmdline = read("/proc/%d/cmdline" % pid).split("\0")
        key = cmdline[cmdline.index("--master-key") + 1]
        self.assertRegex(key, r"^[0-9A-F]{16}$")
        conf = read(os.path.join(box, "softterm.conf"))
        self.assertIn("master_key=%s\n" % key, conf)
        self.assertEqual(read(os.path.join(box, "softterm.state")),
                         "record=%s\n" % record("12345678", "000001", "000001"))
        port = re.search(r"^SvrPort=(\d+)$", read(os.path.join(box, "Ledro.ini")), re.M).group(1)
        self.assertIn("listening 127.0.0.1 %s" % port, read(os.path.join(box, "hostsim.log")))
        self.assertTrue(os.path.isdir(os.path.join(box, "log")))
        # Two sandboxes: two hosts, two keys, two ports.
        other, _ = self.sandbox("other")
        self.assertNotEqual(read(os.path.join(other, "softterm.conf")), conf)

    def test_default_folder_refusal_and_stop(self):
        r = run([POS, "sandbox"], self.top, self.env, check_rc=0)
        box = os.path.join(self.top, "ledro-sandbox")
        self.assertIn("cd " + box, r.stdout)
        pid = int(read(os.path.join(box, "hostsim.pid")))
        # A folder in use is never taken over.
        again = run([POS, "sandbox"], self.top, self.env)
        self.assertEqual(again.returncode, 73, again.stderr)
        self.assertIn("already exists and is not empty", again.stderr)
        self.assertEqual(again.stdout, "")
        stop = run([POS, "sandbox", "--stop", "ledro-sandbox"], self.top, self.env, check_rc=0)
        self.assertIn("card host stopped", stop.stdout)
        self.assertFalse(alive(pid))
        self.assertFalse(os.path.exists(os.path.join(box, "hostsim.pid")))
        self.assertTrue(os.path.exists(os.path.join(box, "Ledro.ini")))
        twice = run([POS, "sandbox", "--stop", "ledro-sandbox"], self.top, self.env)
        self.assertEqual(twice.returncode, 66, twice.stderr)

    def test_show_state_prints_the_ledger_without_keys(self):
        box, _ = self.sandbox()
        env = dict(self.env, LEDRO_TERM_DIR=box, LOG_FILE_PATH=os.path.join(box, "log"))
        run([POS, "sign-in"], box, env, check_rc=0)
        bought = run([POS, "purchase", "7.25"], box, env, check_rc=0).stdout
        ref = re.search(r"reference_no\s+(\S+)", bought).group(1)
        run([POS, "sandbox", "--stop", box], self.top, self.env, check_rc=0)
        state = os.path.join(box, "hostsim.state")
        shown = run([HOSTSIM, "--show-state", state], box, check_rc=0).stdout
        self.assertRegex(shown, r"12345678\s+batch 000001\s+signed in, PIN key check value [0-9A-F]{8}")
        self.assertRegex(shown, r"\*{6}0001\s+face 0F0000001\s+public account 99992\.75")
        self.assertNotIn("1000000001", shown)  # card numbers masked
        self.assertRegex(shown, r"#0 purchase .* ref %s\s+7\.25 public" % ref)
        keys = re.search(r"^terminal \S+ \d+ ([0-9A-F]{16}) ([0-9A-F]{16})$", read(state), re.M)
        for key in keys.groups():
            self.assertNotIn(key, shown)
        missing = run([HOSTSIM, "--show-state", os.path.join(box, "nothing")], box)
        self.assertEqual(missing.returncode, 66)


# terminal init ARGS -> the record it stores (trace always 000001).
TERMINAL_INITS = [
    ("first", ["--pos-id", "12345678"], ("12345678", "000001", "000001")),
    ("batch", ["--pos-id", "87654321", "--batch", "42"], ("87654321", "000001", "000042")),
    ("largest batch", ["--pos-id", "00000001", "--batch", "999999"], ("00000001", "000001", "999999")),
]


class Terminal(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ledro-terminal-test-")
        self.env = dict(os.environ, LEDRO_TERM_DIR=self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_init_stores_a_valid_record_and_drops_the_keys(self):
        for name, args, (pos_id, trace, batch) in TERMINAL_INITS:
            with self.subTest(case=name):
                with open(os.path.join(self.dir, "softterm.state"), "w") as f:
                    f.write("record=%s\npin_key=0123456789ABCDEF\nmac_key=FEDCBA9876543210\n"
                            % record("11111111", "000777", "000003"))
                r = run([POS, "terminal", "init", *args], self.dir, self.env, check_rc=0)
                self.assertEqual(read(os.path.join(self.dir, "softterm.state")),
                                 "record=%s\n" % record(pos_id, trace, batch))
                self.assertRegex(r.stdout, r"terminal id\s+%s" % pos_id)
                self.assertRegex(r.stdout, r"batch number\s+%s" % batch)
                self.assertRegex(r.stdout, r"record\s+valid")
                self.assertRegex(r.stdout, r"PIN key\s+none \(not signed in\)")

    def test_master_key_replaced_and_the_script_kept(self):
        conf = os.path.join(self.dir, "softterm.conf")
        with open(conf, "w") as f:
            f.write("card_no=2000000002\nmaster_key=0000000000000000\npin=4321\n")
        key = "0123456789ABCDEF"
        r = run([POS, "terminal", "init", "--pos-id", "12345678", "--master-key", key],
                self.dir, self.env, check_rc=0)
        self.assertEqual(read(conf), "card_no=2000000002\npin=4321\nmaster_key=%s\n" % key)
        # The key's check value is shown, never the key.
        self.assertRegex(r.stdout, r"master key\s+check value D5D44FF7")
        self.assertNotIn(key, r.stdout)
        self.assertIn("2000000002", r.stdout)

    def test_show_without_state_names_the_test_record(self):
        r = run([POS, "terminal", "show"], self.dir, self.env, check_rc=0)
        self.assertIn("no state file yet: the test record", r.stdout)
        self.assertRegex(r.stdout, r"terminal id\s+12345678")
        with open(os.path.join(self.dir, "softterm.state"), "w") as f:
            f.write("pin_key=0000000000000000\n")
        r = run([POS, "terminal", "show"], self.dir, self.env, check_rc=0)
        self.assertIn("not provisioned", r.stdout)


# Broken setups and the words doctor must find for them: case name, what
# is done to a working copy of a sandbox, the failing check, its words.
def no_ini(d):
    os.remove(os.path.join(d, "Ledro.ini"))


def ini_line(key, value):
    def change(d):
        path = os.path.join(d, "Ledro.ini")
        text = re.sub(r"^%s=.*$" % key, "%s=%s" % (key, value), read(path), flags=re.M)
        with open(path, "w") as f:
            f.write(text)
    return change


def wrong_master_key(d):
    path = os.path.join(d, "softterm.conf")
    text = re.sub(r"^master_key=.*$", "master_key=0123456789ABCDEF", read(path), flags=re.M)
    with open(path, "w") as f:
        f.write(text)


def no_log_dir(d):
    os.rmdir(os.path.join(d, "log"))


def zero_record(d):
    with open(os.path.join(d, "softterm.state"), "w") as f:
        f.write("record=%s\n" % ("00" * 28))


def host_port_closed(d):
    # A port nobody listens on: one just released.
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    ini_line("SvrPort", str(port))(d)


def log_path(text):
    """LOG_FILE_PATH for the doctor; {d} is the working copy."""
    return lambda d: {"LOG_FILE_PATH": text.format(d=d)}


DOCTOR_CASES = [
    ("missing Ledro.ini", no_ini, "profile", ["no Ledro.ini in", "result 4"]),
    ("localhost", ini_line("SvrAddr", "localhost"), "SvrAddr",
     ["SvrAddr=localhost", "dotted IPv4", "never looked up", "Network is unreachable"]),
    ("port abc", ini_line("SvrPort", "abc"), "SvrPort", ["SvrPort=abc reads as 0", "leading digits"]),
    ("port too big", ini_line("SvrPort", "70000"), "SvrPort", ["reads as 70000", "outside 1-65535"]),
    ("wrong master key", wrong_master_key, "keys",
     ["check values disagree", "softterm.conf is not the host's --master-key"]),
    ("missing log folder", no_log_dir, "log", ["does not exist", "never creates folders", "mkdir -p"]),
    ("unset variable in the log folder", log_path("$LEDRO_NO_SUCH_VARIABLE/log"), "log",
     ["names an environment variable that is not set", "nothing is logged"]),
    ("log folder too long", log_path("/" + "x" * 127), "log", ["longer than 127 characters"]),
    ("zero record", zero_record, "device", ["result 5", "ledro-pos terminal init"]),
    ("host not listening", host_port_closed, "host", ["cannot be reached", "Connection refused"]),
]


class Doctor(unittest.TestCase):
    """One sandbox for the class; each case breaks a copy of its folder."""

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="ledro-doctor-test-")
        run([POS, "sandbox", "box"], cls.top, check_rc=0)
        cls.box = os.path.join(cls.top, "box")

    @classmethod
    def tearDownClass(cls):
        run([POS, "sandbox", "--stop", cls.box], cls.top)
        shutil.rmtree(cls.top)

    def copy(self, name):
        d = os.path.join(self.top, re.sub(r"\W", "_", name))
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(os.path.join(d, "log"))
        for f in ("Ledro.ini", "softterm.conf", "softterm.state"):
            shutil.copy(os.path.join(self.box, f), d)
        return d

    def doctor(self, d, *args, env=None):
        extra = env
        # Its own TMPDIR: the relayed sign-in's folder must be gone after it.
        tmp = os.path.join(self.top, "tmp")
        os.makedirs(tmp, exist_ok=True)
        env = dict(os.environ, LEDRO_TERM_DIR=d, LOG_FILE_PATH=os.path.join(d, "log"), TMPDIR=tmp)
        env.update(extra or {})
        r = run([POS, "doctor", *args], d, env)
        self.assertEqual(os.listdir(tmp), [])
        return r

    def test_a_working_setup_is_all_well(self):
        d = self.copy("well")
        r = self.doctor(d)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for check in ("profile", "log", "device", "SvrAddr", "SvrPort", "TimeOut", "host", "sign-in", "keys"):
            self.assertRegex(r.stdout, r"(?m)^ok\s+%s: " % check)
        self.assertIn("check values agree", r.stdout)
        self.assertTrue(r.stdout.endswith("all well\n"))
        # The sign-in went to the host through the library: the terminal
        # holds working keys now, and the profile's batch number is kept.
        state = read(os.path.join(d, "softterm.state"))
        self.assertRegex(state, r"pin_key=(?!0{16})[0-9A-F]{16}")
        self.assertRegex(read(os.path.join(d, "Ledro.ini")), r"(?m)^SvrPort=\d+$")
        self.assertEqual(subprocess.run([POS, "purchase", "1.00"], cwd=d, capture_output=True,
                                        env=dict(os.environ, LEDRO_TERM_DIR=d,
                                                 LOG_FILE_PATH=os.path.join(d, "log"))).returncode, 0)

    def test_each_broken_setup_is_told_in_words(self):
        for name, breakage, check, words in DOCTOR_CASES:
            with self.subTest(case=name):
                d = self.copy(name)
                r = self.doctor(d, env=breakage(d))
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                line = next((l for l in r.stdout.splitlines() if l.startswith("FAIL  %s: " % check)), None)
                self.assertIsNotNone(line, r.stdout)
                for w in words:
                    self.assertIn(w, line)
                self.assertTrue(r.stdout.endswith("not ready: see FAIL above\n"))

    def test_the_log_folder_as_the_library_reads_it(self):
        # Blanks vanish and variables are expanded, as the library does.
        d = self.copy("log folder spelled differently")
        for text in ["{d}/ lo g", "$LEDRO_DOCTOR_TEST_DIR/log", "$(LEDRO_DOCTOR_TEST_DIR)/log"]:
            with self.subTest(text=text):
                r = self.doctor(d, "--no-sign-in", env={"LOG_FILE_PATH": text.format(d=d),
                                                        "LEDRO_DOCTOR_TEST_DIR": d})
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn("reads as %s/log exists and is writable" % d, r.stdout)

    def test_the_wrong_key_is_caught_before_any_payment(self):
        d = self.copy("wrong key, then a purchase")
        wrong_master_key(d)
        self.assertEqual(self.doctor(d).returncode, 1)
        # What the doctor foretold: the host refuses the next operation's MAC.
        env = dict(os.environ, LEDRO_TERM_DIR=d, LOG_FILE_PATH=os.path.join(d, "log"))
        r = run([POS, "purchase", "1.00"], d, env)
        self.assertEqual(r.returncode, 3, r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
