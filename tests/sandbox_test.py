#!/usr/bin/env python3
"""The first day as a new user has it: `ledro-pos sandbox`, the lines it
prints followed literally, `ledro-pos terminal` and `ledro-hostsim
--show-state` (doctor has its own tests/doctor_test.py).  Real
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
        self.assertRegex(shown, r"1000000001\s+face 0F0000001\s+public account 99992\.75")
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
        # The card number masked; --show-card shows it whole.
        self.assertIn("card                ******0002,", r.stdout)
        shown = run([POS, "terminal", "show", "--show-card"], self.dir, self.env, check_rc=0)
        self.assertIn("card                2000000002,", shown.stdout)

    def test_show_without_state_names_the_test_record(self):
        r = run([POS, "terminal", "show"], self.dir, self.env, check_rc=0)
        self.assertIn("no state file yet: the test record", r.stdout)
        self.assertRegex(r.stdout, r"terminal id\s+12345678")
        with open(os.path.join(self.dir, "softterm.state"), "w") as f:
            f.write("pin_key=0000000000000000\n")
        r = run([POS, "terminal", "show"], self.dir, self.env, check_rc=0)
        self.assertIn("not provisioned", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
