#!/usr/bin/env python3
"""`ledro-pos load`, run small: three register processes against one
ledro-hostsim on loopback.  What is checked is the ledger line (money told =
money booked), the exit status, what is left behind, and the progress line
shown on a terminal only; the speed figures it prints are not checked.
Argument: the build directory."""
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
POS = os.path.join(BUILD, "ledro-pos")
LEDGER = re.compile(r"^  ledger     told approved (\d+) for (\d+\.\d\d); host booked (\d+) for (\d+\.\d\d), "
                    r"card balance down (\d+\.\d\d): money told = money booked$", re.M)

# Mistakes in the command line: arguments -> words of the one-line message.
USAGE = [
    (["--lanes", "3"], "load needs --lanes N and --calls M"),
    (["--lanes", "0", "--calls", "5"], "--lanes is 1 to 1000"),
    (["--lanes", "3", "--calls", "5x"], "--calls is 1 to 100000"),
    (["--lanes", "3", "--calls", "5", "extra"], "load takes no argument"),
]


class Load(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ledro-load-test-")
        self.env = dict(os.environ, TMPDIR=self.tmp)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def load(self, *args):
        return subprocess.run([POS, "load", *args], capture_output=True, text=True, env=self.env,
                              cwd=self.tmp, timeout=120)

    def test_three_lanes_book_what_they_were_told(self):
        r = self.load("--lanes", "3", "--calls", "5")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        told, told_amount, booked, booked_amount, down = LEDGER.search(r.stdout).groups()
        self.assertEqual((told, booked), ("15", "15"))
        self.assertEqual(told_amount, booked_amount)
        self.assertEqual(told_amount, down)
        # Piped: the result lines alone, no progress and no terminal codes.
        self.assertEqual([line.split()[0] for line in r.stdout.splitlines()],
                         ["load:", "lanes", "purchases", "calls/s", "latency", "ledger", "disk"])
        self.assertNotRegex(r.stdout, "[\r\x1b]")
        # The disk the figures were taken on: its file system and sync time.
        self.assertRegex(r.stdout, r"\n  disk       \S+, one small write and fsync \d+\.\d{3} ms ")
        # The folder and the host are gone.
        self.assertEqual(os.listdir(self.tmp), [])

    def test_progress_on_a_terminal(self):
        """With standard output a terminal, progress lines (calls done,
        calls per second, p99 so far) come before the result; the last one
        counts every call."""
        primary, secondary = pty.openpty()
        try:
            p = subprocess.Popen([POS, "load", "--lanes", "2", "--calls", "20"], stdout=secondary,
                                 stderr=subprocess.PIPE, env=self.env, cwd=self.tmp)
            os.close(secondary)
            secondary = None
            out = b""
            while True:
                try:
                    chunk = os.read(primary, 65536)
                except OSError:  # EIO: every holder of the terminal is gone
                    break
                if not chunk:
                    break
                out += chunk
            self.assertEqual(p.wait(timeout=120), 0, p.stderr.read())
            p.stderr.close()
        finally:
            os.close(primary)
            if secondary is not None:
                os.close(secondary)
        text = out.decode()
        shown = re.findall(r"\r  load: (\d+)/40 calls, \d+\.\d calls/s, p99 so far \d+\.\d\d ms\x1b\[K", text)
        self.assertTrue(shown, text)
        self.assertEqual(shown[-1], "40")
        self.assertEqual([int(n) for n in shown], sorted(int(n) for n in shown))
        self.assertIn("\r  load: 2/2 lanes signed in", text)
        # Cleared before the result, which is what a pipe gets.
        result = text[text.rindex("\r\x1b[K") + 4:]
        self.assertTrue(result.startswith("load: 2 lanes x 20 purchases"), text)
        self.assertRegex(result.replace("\r\n", "\n"), LEDGER)

    def test_kept_folder_has_a_lane_per_register(self):
        r = self.load("--lanes", "3", "--calls", "2", "--keep", "--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        (kept,) = os.listdir(self.tmp)
        top = os.path.join(self.tmp, kept)
        self.assertIn('"ledger_ok":true', r.stdout)
        self.assertIn('"dir":"%s"' % top, r.stdout)
        lanes = sorted(d for d in os.listdir(top) if d.startswith("lane-"))
        self.assertEqual(lanes, ["lane-0001", "lane-0002", "lane-0003"])
        ids = set()
        for lane in lanes:
            d = os.path.join(top, lane)
            ids.add(re.search(r"^PosId=(\d{8})$", open(os.path.join(d, "Ledro.ini")).read(), re.M).group(1))
            self.assertTrue(any(f.startswith("LedroDll.log.") for f in os.listdir(os.path.join(d, "log"))))
            self.assertEqual(os.stat(os.path.join(d, "softterm.state")).st_mode & 0o777, 0o600)
        self.assertEqual(len(ids), 3)
        self.assertEqual(os.stat(os.path.join(top, "hostsim.key")).st_mode & 0o777, 0o600)
        # The host's journal: two purchases from each lane's own terminal.
        state = open(os.path.join(top, "hostsim.state")).read()
        terminals = [bytes.fromhex(t).decode() for t in re.findall(r"^entry P (\S+) ", state, re.M)]
        self.assertEqual(sorted(terminals), sorted(i for i in ids for _ in range(2)))

    def test_usage_mistakes(self):
        for args, words in USAGE:
            with self.subTest(args=args):
                r = self.load(*args)
                self.assertEqual(r.returncode, 64, r.stderr)
                self.assertIn(words, r.stderr)
                self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
