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
import socket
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


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def alive(pid):
    """A running (not zombie) process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def started(pid):
    """The start time (field 22 of /proc/PID/stat), or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def stop_recorded(box):
    """Stops the host a folder's record names, if that very process (the
    recorded start time: a pid given to another process since is left
    alone) still runs; waits until it has written its state and gone, so
    that removing its folder afterwards leaves nothing behind."""
    lines = read(os.path.join(box, "hostsim.pid")).split("\n")
    pid = int(lines[0])
    start = next((int(l[6:]) for l in lines if l.startswith("start=")), None)
    if not alive(pid) or started(pid) != start:
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.01)


def run(args, cwd, env=None, check_rc=None):
    r = subprocess.run(args, capture_output=True, text=True, cwd=cwd, env=env, timeout=60)
    if check_rc is not None:
        assert r.returncode == check_rc, (args, r.returncode, r.stdout, r.stderr)
    return r


def host_pid(box):
    """The pid on the first line of the folder's host record."""
    return int(read(os.path.join(box, "hostsim.pid")).split("\n", 1)[0])


def mode(path):
    return os.stat(path).st_mode & 0o777


def proc_identity(pid):
    """What the sandbox records of a process: executable and start time."""
    start = read("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()[19]
    return os.readlink("/proc/%d/exe" % pid), start


class Sandboxes(unittest.TestCase):
    """Folders made by `ledro-pos sandbox`, stopped and removed at the end."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="ledro-sandbox-test-")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("LEDRO_TERM_DIR", "LOG_FILE_PATH")}
        # ledro-pos is not on PATH here: the printed export must add it.
        self.env["PATH"] = "/usr/bin:/bin"
        self.env["HOME"] = os.path.join(self.top, "home")
        os.mkdir(self.env["HOME"])
        self.decoys = []

    def tearDown(self):
        for d in self.decoys:
            d.kill()
            d.wait()
            d.stdout.close()
        for folder, _, files in os.walk(self.top):
            if "hostsim.pid" in files:
                stop_recorded(folder)
        shutil.rmtree(self.top)

    def sandbox(self, name="box", cwd=None):
        r = run([POS, "sandbox", name], cwd or self.top, self.env, check_rc=0)
        return os.path.join(cwd or self.top, name), r.stdout

    def now_lines(self, out):
        lines = out.splitlines()
        start = next(i for i, l in enumerate(lines) if l.endswith("Now:")) + 1
        return [l.strip() for l in lines[start:start + 3]]

    def decoy(self, args, cwd):
        p = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, text=True)
        self.decoys.append(p)
        p.stdout.readline()  # started (and past exec)
        return p

    def test_the_printed_lines_are_all_a_user_needs(self):
        box, out = self.sandbox()
        now = self.now_lines(out)
        self.assertEqual(now[0], "cd " + box)
        self.assertEqual(now[1], 'export LEDRO_TERM_DIR=%s LOG_FILE_PATH=%s/log PATH=%s:"$PATH"'
                         % (box, box, BUILD))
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

    def test_printed_lines_paste_safely_whatever_the_folder_is_called(self):
        # Each name would run a command, split a word or expand a variable
        # if a printed line were pasted unquoted.
        names = ["semi;touch PWNED;x", "two  blanks", "dollar$HOME$(touch PWNED)`touch PWNED`",
                 "quotes'\"x\"'", "paren (1)"]
        for name in names:
            with self.subTest(name=name):
                parent = os.path.join(self.top, name)
                os.mkdir(parent)
                box, out = self.sandbox("box", cwd=parent)
                now = self.now_lines(out)
                # sh (not bash), then the register and the log viewer as a
                # user would run them next.
                script = ("set -e; %s; %s; printf '%%s\\n' \"$PWD\" \"$LEDRO_TERM_DIR\"; "
                          "%s >/dev/null; ledro-pos purchase 0.50 >/dev/null; ledro-pos log --today; %s"
                          % (tuple(now) + (now_stop(out),)))
                r = subprocess.run(["sh", "-c", script], capture_output=True, text=True,
                                   cwd=self.top, env=self.env, timeout=60)
                self.assertEqual(r.returncode, 0, out + r.stdout + r.stderr)
                self.assertEqual(r.stdout.splitlines()[:2], [box, box])
                self.assertIn("request, 96 bytes: purchase", r.stdout)
                # The library logged into the sandbox's own log folder.
                self.assertTrue(any(f.startswith("LedroDll.log.") for f in os.listdir(os.path.join(box, "log"))))
                self.assertFalse(any("PWNED" in files for _, _, files in os.walk(self.top)))
                self.assertIn("card host stopped", r.stdout)
                self.assertFalse(os.path.exists(os.path.join(box, "hostsim.pid")))

    def test_the_folder_holds_a_ready_setup(self):
        box, _ = self.sandbox()
        pid = host_pid(box)
        self.assertTrue(alive(pid))
        # The key reaches the host by its file, never by its command line.
        cmdline = read("/proc/%d/cmdline" % pid)
        key = read(os.path.join(box, "hostsim.key")).strip()
        self.assertRegex(key, r"^[0-9A-F]{16}$")
        self.assertNotIn(key, cmdline)
        self.assertNotIn("--master-key\0", cmdline)
        conf = read(os.path.join(box, "softterm.conf"))
        self.assertIn("master_key=%s\n" % key, conf)
        self.assertEqual(read(os.path.join(box, "softterm.state")),
                         "record=%s\n" % record("12345678", "000001", "000001"))
        ini = read(os.path.join(box, "Ledro.ini"))
        port = re.search(r"^SvrPort=(\d+)$", ini, re.M).group(1)
        self.assertIn("[RECOVERY]\nJournal=ledro.journal\n", ini)
        self.assertIn("listening 127.0.0.1 %s" % port, read(os.path.join(box, "hostsim.log")))
        self.assertTrue(os.path.isdir(os.path.join(box, "log")))
        # Files with keys only for their owner, also once the terminal and
        # the host have rewritten theirs.
        env = dict(self.env, LEDRO_TERM_DIR=box, LOG_FILE_PATH=os.path.join(box, "log"))
        run([POS, "sign-in"], box, env, check_rc=0)
        self.assertRegex(read(os.path.join(box, "softterm.state")), r"pin_key=(?!0{16})")
        run([POS, "sandbox", "--stop"], box, self.env, check_rc=0)
        for f in ("hostsim.key", "softterm.conf", "softterm.state", "hostsim.state", "."):
            self.assertEqual(mode(os.path.join(box, f)), 0o600 if f != "." else 0o700, f)
        # Two sandboxes: two hosts, two keys, two ports.
        other, _ = self.sandbox("other")
        self.assertNotEqual(read(os.path.join(other, "softterm.conf")), conf)

    def test_default_folder_refusal_and_stop(self):
        r = run([POS, "sandbox"], self.top, self.env, check_rc=0)
        box = os.path.join(self.env["HOME"], "ledro-sandbox")
        self.assertIn("cd " + box, r.stdout)
        pid = host_pid(box)
        # A folder in use is never taken over.
        again = run([POS, "sandbox"], self.top, self.env)
        self.assertEqual(again.returncode, 73, again.stderr)
        self.assertIn("already exists and is not empty", again.stderr)
        self.assertEqual(again.stdout, "")
        # --stop without a folder: the sandbox it is run in, and nowhere else.
        elsewhere = run([POS, "sandbox", "--stop"], self.top, self.env)
        self.assertEqual(elsewhere.returncode, 66, elsewhere.stderr)
        self.assertIn("no sandbox here", elsewhere.stderr)
        self.assertTrue(alive(pid))
        stopped = run([POS, "sandbox", "--stop"], box, self.env, check_rc=0)
        # Reported only once the host is gone, its ledger written.
        self.assertFalse(alive(pid))
        self.assertIn("card host stopped", stopped.stdout)
        self.assertTrue(os.path.exists(os.path.join(box, "hostsim.state")))
        self.assertFalse(os.path.exists(os.path.join(box, "hostsim.pid")))
        self.assertTrue(os.path.exists(os.path.join(box, "Ledro.ini")))
        twice = run([POS, "sandbox", "--stop", box], self.top, self.env)
        self.assertEqual(twice.returncode, 66, twice.stderr)
        # --start without a folder: the same default folder.
        started = run([POS, "sandbox", "--start"], self.top, self.env, check_rc=0)
        self.assertIn("sandbox started again in " + box, started.stdout)
        self.assertTrue(alive(host_pid(box)))
        run([POS, "sandbox", "--stop", box], self.top, self.env, check_rc=0)

    def test_stop_of_a_copied_folder_leaves_the_original_host_alone(self):
        box, _ = self.sandbox()
        pid = host_pid(box)
        copy = os.path.join(self.top, "copy")
        shutil.copytree(box, copy)
        r = run([POS, "sandbox", "--stop", copy], self.top, self.env)
        self.assertEqual(r.returncode, 66, r.stdout + r.stderr)
        self.assertIn("this folder is a copy", r.stderr)
        self.assertTrue(alive(pid))
        self.assertFalse(os.path.exists(os.path.join(copy, "hostsim.pid")))
        run([POS, "sandbox", "--stop", box], self.top, self.env, check_rc=0)
        self.assertFalse(alive(pid))

    def test_stop_never_signals_a_process_that_is_not_its_host(self):
        # The record is made to name another process, as a reused pid would.
        key = "0123456789ABCDEF"
        decoys = [
            ("arguments that name ledro-hostsim", ["bash", "-c", "echo up; exec -a ledro-hostsim sleep 60"]),
            ("another ledro-hostsim in the folder", [HOSTSIM, "--port", "0", "--master-key", key]),
        ]
        box, _ = self.sandbox()
        host = host_pid(box)
        recorded = read(os.path.join(box, "hostsim.pid"))
        try:
            for name, args in decoys:
                with self.subTest(decoy=name):
                    decoy = self.decoy(args, box)
                    with open(os.path.join(box, "hostsim.pid"), "w") as f:
                        f.write(recorded.replace(str(host), str(decoy.pid), 1))
                    r = run([POS, "sandbox", "--stop", box], self.top, self.env, check_rc=0)
                    self.assertIn("was not running (pid %d is another process now; it was not signalled)"
                                  % decoy.pid, r.stdout)
                    self.assertIsNone(decoy.poll())
                    self.assertTrue(alive(decoy.pid))
            self.assertTrue(alive(host))
        finally:
            with open(os.path.join(box, "hostsim.pid"), "w") as f:
                f.write(recorded)

    def test_stop_says_so_when_the_host_does_not_go(self):
        box, _ = self.sandbox()
        real = read(os.path.join(box, "hostsim.pid"))
        stubborn = self.decoy([sys.executable, "-c", "import signal, time; "
                               "signal.signal(signal.SIGTERM, signal.SIG_IGN); print('up', flush=True); "
                               "time.sleep(120)"], box)
        exe, start = proc_identity(stubborn.pid)
        try:
            with open(os.path.join(box, "hostsim.pid"), "w") as f:
                f.write("%d\nexe=%s\nstart=%s\n" % (stubborn.pid, exe, start))
            r = run([POS, "sandbox", "--stop", box], self.top, self.env)
            self.assertEqual(r.returncode, 70, r.stdout + r.stderr)
            self.assertIn("still running after", r.stderr)
            self.assertNotIn("stopped", r.stdout + r.stderr)
            self.assertTrue(os.path.exists(os.path.join(box, "hostsim.pid")))
        finally:
            with open(os.path.join(box, "hostsim.pid"), "w") as f:
                f.write(real)

    def test_start_again_keeps_the_terminal_the_ledger_and_ledro_ini(self):
        """A stopped sandbox is started again: its host on a port Ledro.ini
        names, the terminal's keys and the host's ledger kept, so the
        purchases before and after add up on the card."""
        box, _ = self.sandbox()
        env = dict(self.env, LEDRO_TERM_DIR=box, LOG_FILE_PATH=os.path.join(box, "log"))
        run([POS, "sign-in"], box, env, check_rc=0)
        run([POS, "purchase", "3.00"], box, env, check_rc=0)
        run([POS, "sandbox", "--stop", box], self.top, self.env, check_rc=0)
        refused = run([POS, "sandbox", box], self.top, self.env)
        self.assertEqual(refused.returncode, 73)
        self.assertIn("'ledro-pos sandbox --start %s'" % box, refused.stderr)
        # The port Ledro.ini names is taken meanwhile: the host moves, and
        # only the SvrPort line of Ledro.ini changes. The test holds a port
        # of its own and names it there (the old host's port, let go when it
        # stopped, may be anybody's by now).
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            old_port = held.getsockname()[1]
            ini = re.sub(r"(?m)^SvrPort=\d+$", "SvrPort=%d" % old_port, read(os.path.join(box, "Ledro.ini")))
            with open(os.path.join(box, "Ledro.ini"), "w") as f:
                f.write(ini)
            r = run([POS, "sandbox", "--start", box], self.top, self.env, check_rc=0)
            self.assertIn("sandbox started again in " + box, r.stdout)
            self.assertIn("port %d was taken" % old_port, r.stdout)
            port = int(re.search(r"^SvrPort=(\d+)$", read(os.path.join(box, "Ledro.ini")), re.M).group(1))
            self.assertNotEqual(port, old_port)
            self.assertEqual(read(os.path.join(box, "Ledro.ini")),
                             ini.replace("SvrPort=%d\n" % old_port, "SvrPort=%d\n" % port))
            self.assertEqual(mode(os.path.join(box, "Ledro.ini")), 0o600)
            self.assertEqual(read(os.path.join(box, "hostsim.log")).split("\n")[0], "listening 127.0.0.1 %d" % port)
            pid = host_pid(box)
            self.assertTrue(alive(pid))
            self.assertEqual(os.readlink("/proc/%d/cwd" % pid), box)
            # The terminal kept its keys and the host its sign-in: no sign-in needed.
            run([POS, "purchase", "4.00"], box, env, check_rc=0)
        # Started while running: the same host, nothing else done.
        again = run([POS, "sandbox", "--start", box], self.top, self.env, check_rc=0)
        self.assertIn("its card host was running already", again.stdout)
        self.assertIn("127.0.0.1:%d (pid %d)" % (port, pid), again.stdout)
        self.assertEqual(host_pid(box), pid)
        run([POS, "sandbox", "--stop", box], self.top, self.env, check_rc=0)
        self.assertFalse(alive(pid))
        shown = run([HOSTSIM, "--show-state", os.path.join(box, "hostsim.state")], box, check_rc=0).stdout
        self.assertRegex(shown, r"public account 99993\.00")
        self.assertRegex(shown, r"#0 purchase .* 3\.00 public")
        self.assertRegex(shown, r"#1 purchase .* 4\.00 public")

    def test_two_starts_at_once_start_one_host(self):
        box, _ = self.sandbox()
        run([POS, "sandbox", "--stop", box], self.top, self.env, check_rc=0)
        starts = [subprocess.Popen([POS, "sandbox", "--start", box], cwd=self.top, env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                  for _ in range(2)]
        outs = []
        for p in starts:
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, out + err)
            outs.append(out.splitlines()[0])
        self.assertEqual(sorted(o.split(":")[-1].strip() for o in outs),
                         ["its card host was running already", "sandbox started again in " + box])
        # One host of the folder, the one its record names.
        def host_of_box(pid):
            try:
                return (os.readlink("/proc/%s/cwd" % pid) == box and
                        os.path.basename(os.readlink("/proc/%s/exe" % pid)) == "ledro-hostsim")
            except OSError:  # gone, or not ours to look at
                return False
        hosts = [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and host_of_box(pid) and alive(int(pid))]
        self.assertEqual(hosts, [host_pid(box)])

    def test_start_refuses_a_folder_that_is_not_its_sandbox(self):
        """Each folder --start must not take: its exit code and words, and
        no host started, no file changed."""
        made, _ = self.sandbox()
        run([POS, "sandbox", "--stop", made], self.top, self.env, check_rc=0)

        def copy(name, change):
            folder = os.path.join(self.top, name)
            shutil.copytree(made, folder)
            change(folder)
            return folder

        cases = [
            ("no such folder", lambda name: os.path.join(self.top, name), 66, "no sandbox folder"),
            ("no mark", lambda name: copy(name, lambda f: os.remove(os.path.join(f, "ledro-sandbox.mark"))),
             65, "is not a sandbox ledro-pos made"),
            ("a key others may read", lambda name: copy(name, lambda f: os.chmod(os.path.join(f, "hostsim.key"), 0o644)),
             65, "hostsim.key may be read by other users"),
            ("a folder others may open", lambda name: copy(name, lambda f: os.chmod(f, 0o755)),
             65, "may be opened by others"),
            ("no terminal", lambda name: copy(name, lambda f: os.remove(os.path.join(f, "softterm.state"))),
             65, "softterm.state is missing"),
            ("not a key", lambda name: copy(name, lambda f: write(os.path.join(f, "hostsim.key"), "x\n")),
             65, "not one line of 16 hex characters"),
            ("no port", lambda name: copy(name, lambda f: write(os.path.join(f, "Ledro.ini"), "[NETWORK]\n")),
             65, "no SvrPort entry"),
        ]
        for i, (name, make, rc, words) in enumerate(cases):
            with self.subTest(case=name):
                folder = make("case%d" % i)
                before = {f: read(os.path.join(folder, f)) for f in os.listdir(folder)
                          if os.path.isfile(os.path.join(folder, f))} if os.path.isdir(folder) else None
                r = run([POS, "sandbox", "--start", folder], self.top, self.env)
                self.assertEqual(r.returncode, rc, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)
                self.assertEqual(r.stdout, "")
                if before is None:
                    self.assertFalse(os.path.exists(folder))
                else:
                    self.assertEqual({f: read(os.path.join(folder, f)) for f in os.listdir(folder)
                                      if os.path.isfile(os.path.join(folder, f))}, before)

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
        # The next reference written as the references are.
        self.assertIn("journal: 1 entry, next reference %012d\n" % (int(ref) + 1), shown)
        keys = re.search(r"^terminal \S+ \d+ ([0-9A-F]{16}) ([0-9A-F]{16})$", read(state), re.M)
        for key in keys.groups():
            self.assertNotIn(key, shown)
        missing = run([HOSTSIM, "--show-state", os.path.join(box, "nothing")], box)
        self.assertEqual(missing.returncode, 66)


def now_stop(out):
    """The stop line the sandbox printed."""
    return out.splitlines()[-1].strip()


# --master-key-file FILE: its mode, its text -> exit status and what is said.
KEY_FILES = [
    ("owner only", 0o600, "0123456789ABCDEF\n", None, "listening 127.0.0.1 "),
    ("readable by others", 0o644, "0123456789ABCDEF\n", 2, "readable by other users"),
    ("not a key", 0o600, "0123456789ABCDEG\n", 2, "16 hex characters"),
    ("empty", 0o600, "", 2, "16 hex characters"),
]


class HostsimKeyFile(unittest.TestCase):
    def test_key_file_cases(self):
        top = tempfile.mkdtemp(prefix="ledro-keyfile-test-")
        try:
            for name, file_mode, text, rc, words in KEY_FILES:
                with self.subTest(case=name):
                    path = os.path.join(top, "key")
                    with open(path, "w") as f:
                        f.write(text)
                    os.chmod(path, file_mode)
                    p = subprocess.Popen([HOSTSIM, "--port", "0", "--master-key-file", path], cwd=top,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    if rc is None:
                        self.assertTrue(p.stdout.readline().startswith(words))
                        p.terminate()
                        self.assertEqual(p.wait(timeout=30), 0)
                    else:
                        self.assertEqual(p.wait(timeout=30), rc)
                        self.assertIn(words, p.stderr.read())
                    p.stdout.close()
                    p.stderr.close()
        finally:
            shutil.rmtree(top)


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
