#!/usr/bin/env python3
"""`ledro-pos pending` over the library's real journal: a purchase whose
answer and reversal are lost leaves an entry; pending lists it with the card
masked (the full number nowhere in its output), --json, --send once the host
answers, --drop and the library's next call, the last decided call, 'pending
--send' in a loop beside two registers paying against a slow host (no
approved sale reversed), and doctor's journal row.  A
real folder, ledro-hostsim on loopback, the soft terminal.  Argument: the
build directory."""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
POS = os.path.join(BUILD, "ledro-pos")
HOSTSIM = os.path.join(BUILD, "ledro-hostsim")
RUN_LIMIT_S = 60  # safety net only
KEY = "0123456789ABCDEF"
JOURNAL = "ledro.journal"


def read(path):
    with open(path) as f:
        return f.read()


class Folder(unittest.TestCase):
    """A signed-in soft terminal, the journal on, and ledro-hostsim on a
    state file that survives restarts with other faults."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ledro-pending-")
        os.makedirs(os.path.join(self.dir, "log"))
        self.state = os.path.join(self.dir, "hostsim.state")
        self.env = dict(os.environ, LEDRO_TERM_DIR=self.dir, LOG_FILE_PATH=os.path.join(self.dir, "log"))
        self.host = None
        self.pos(["terminal", "init", "--pos-id", "12345678", "--master-key", KEY], rc=0)
        self.card = json.loads(self.pos(["terminal", "show", "--show-card", "--json"], rc=0).stdout)["card_no"]
        self.start_host()
        self.pos(["sign-in"], rc=0)

    def tearDown(self):
        self.stop_host()
        shutil.rmtree(self.dir)

    def pos(self, args, rc=None):
        r = subprocess.run([POS, *args], capture_output=True, text=True, cwd=self.dir, env=self.env,
                           timeout=RUN_LIMIT_S)
        if rc is not None:
            self.assertEqual(r.returncode, rc, (args, r.stdout, r.stderr))
        return r

    def start_host(self, faults=(), journal=True):
        self.stop_host()
        out = os.path.join(self.dir, "host.out")
        args = [HOSTSIM, "--port", "0", "--master-key", KEY, "--state", self.state]
        for f in faults:
            args += ["--fault", f]
        with open(out, "w") as log:
            self.host = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + RUN_LIMIT_S
        while "listening" not in read(out):
            self.assertLess(time.monotonic(), deadline, "the host never listened")
            time.sleep(0.02)
        port = re.search(r"listening 127\.0\.0\.1 (\d+)", read(out)).group(1)
        self.write_ini(port, journal)

    def write_ini(self, port, journal=True):
        with open(os.path.join(self.dir, "Ledro.ini"), "w") as f:
            f.write("[NETWORK]\nSvrAddr=127.0.0.1\nSvrPort=%s\nTimeOut=1\n[LEDRO]\nPosId=12345678\n"
                    "MchntId=888000000001\nBatSeq=1\n%s" % (port, "[RECOVERY]\nJournal=%s\n" % JOURNAL
                                                            if journal else ""))

    def stop_host(self):
        if self.host:
            self.host.terminate()
            self.host.wait(RUN_LIMIT_S)
            self.host = None

    def balance(self):
        r = self.pos(["balance", "--no-pin", "--json"], rc=0)
        return json.loads(r.stdout)["fields"]["balance"]

    def lost_purchase(self, amount):
        """A purchase the host books whose answer and reversal are lost: 2."""
        r = self.pos(["purchase", amount, "--json"], rc=2)
        return json.loads(r.stdout)["fields"]["trace_no"]

    def pending_json(self, *args, rc=0):
        r = self.pos(["pending", "--json", *args], rc=rc)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        return lines[:-1], lines[-1]

    def log(self):
        return "".join(read(p) for p in sorted(glob.glob(os.path.join(self.dir, "log", "*"))))

    def doctor_row(self):
        r = self.pos(["doctor", "--json"])
        rows = [json.loads(line) for line in r.stdout.splitlines()]
        return r.returncode, [row for row in rows if row["check"] == "journal"]


class Pending(Folder):
    def test_a_lost_purchase_is_listed_masked_then_sent(self):
        before = self.balance()
        # The purchase is booked, its answer lost; its own reversal gets no
        # answer; the first replay is refused, the next one applied.
        self.start_host(["1:apply-then-close", "2:close", "3:refuse:94"])
        trace = self.lost_purchase("3.00")
        r = self.pos(["pending"], rc=0)
        self.assertIn("1 entry waiting", r.stdout)
        self.assertIn("purchase, terminal 12345678, trace %s" % trace, r.stdout)
        self.assertIn("3.00, card ******" + self.card[-4:], r.stdout)
        self.assertIn("1 attempt, last answer no answer", r.stdout)
        self.assertNotIn("needs a person", r.stdout)
        entries, summary = self.pending_json()
        self.assertEqual(summary, {"journal": JOURNAL, "entries": 1, "decided": [], "bad_copies": 0})
        e = entries[0]
        for key, kind in (("id", int), ("amount_fen", int), ("attempts", int), ("age_s", int), ("time", int),
                          ("needs_person", bool), ("card_no", str), ("trace", str)):
            self.assertIsInstance(e[key], kind, key)
        self.assertEqual((e["operation"], e["amount_fen"], e["trace"], e["attempts"], e["last"], e["slot"]),
                         ("purchase", 300, trace, 1, "0", "money"))
        self.assertEqual(e["card_no"], "*" * (len(self.card) - 4) + self.card[-4:])

        # The replay is refused once: the entry stays and still holds sales back.
        r = self.pos(["pending", "--send"], rc=1)
        self.assertIn("last answer 94 (", r.stdout)
        self.assertIn("a reversal waits", r.stdout)
        entries, _ = self.pending_json()
        self.assertEqual((entries[0]["attempts"], entries[0]["refused"], entries[0]["response"]), (2, 1, "94"))
        # Answered now: nothing is left and the books net to zero.
        r = self.pos(["pending", "--send"], rc=0)
        self.assertIn("0 entries waiting", r.stdout)
        self.assertIn("last decided call of terminal 12345678: purchase 3.00, card ******" + self.card[-4:],
                      r.stdout)
        self.assertEqual(self.balance(), before)
        with open(os.path.join(self.dir, JOURNAL), "rb") as f:
            self.assertNotIn(self.card.encode(), f.read())  # ended in place, card number included
        # No output of pending ever held the full card number.
        for args in (["pending"], ["pending", "--json"]):
            r = self.pos(args, rc=0)
            self.assertNotIn(self.card, r.stdout + r.stderr)

    def test_the_last_decided_call_is_shown(self):
        self.start_host()
        r = self.pos(["purchase", "1.25", "--json"], rc=0)
        ref = json.loads(r.stdout)["fields"]["reference"] if "reference" in json.loads(r.stdout)["fields"] else None
        _, summary = self.pending_json()
        d = summary["decided"]
        self.assertEqual(len(d), 1, summary)
        self.assertEqual((d[0]["terminal"], d[0]["operation"], d[0]["amount_fen"], d[0]["result"], d[0]["how"]),
                         ("12345678", "purchase", 125, 0, "approved"))
        self.assertEqual(d[0]["card_no"], "*" * (len(self.card) - 4) + self.card[-4:])
        self.assertEqual(len(d[0]["reference"]), 12)
        if ref:
            self.assertEqual(d[0]["reference"], ref)
        # Doctor shows it beside what waits (here a lost purchase after it).
        self.start_host(["1:apply-then-close", "2:close"])
        self.lost_purchase("1.00")
        code, found = self.doctor_row()
        self.assertIn("last decided call of terminal 12345678: op 1105 amount 125 result 0 (approved)",
                      found[0]["text"])

    def test_full_card_number_is_nowhere_in_any_output(self):
        self.start_host(["1:apply-then-close", "2:close", "3:close"])
        self.lost_purchase("1.00")
        # The last --send gets an answer and ends the entry.
        for args in (["pending"], ["pending", "--json"], ["pending", "--send"], ["pending", "--send", "--json"]):
            r = self.pos(args)
            self.assertIn(self.card[-4:], r.stdout)  # the entry, then the last decided call: masked
            self.assertNotIn(self.card, r.stdout + r.stderr, args)

    def test_a_dropped_entry_is_never_sent(self):
        before = self.balance()
        # A lost purchase; while its reversal waits, the next one is refused.
        self.start_host(["1:apply-then-close", "2:close", "3:close"])
        first = self.lost_purchase("1.00")
        self.pos(["purchase", "2.00"], rc=4)
        entries, _ = self.pending_json()
        self.assertEqual([e["trace"] for e in entries], [first])
        self.assertEqual(self.pos(["pending", "--drop", "999"]).returncode, 65)
        self.assertEqual(self.pos(["pending", "--drop", "2"]).returncode, 65)  # an empty slot
        self.pos(["pending", "--drop", str(entries[0]["id"])], rc=0)
        self.assertEqual(self.pending_json()[1]["entries"], 0)
        # The library reads the slot a person emptied: it sends nothing
        # again, the first charge stands and the terminal sells again.
        log_before = len(self.log())
        self.start_host()
        self.assertEqual(self.balance(), before - 100)
        self.assertNotIn("sent again", self.log()[log_before:])
        self.pos(["purchase", "2.00"], rc=0)
        self.assertEqual(self.balance(), before - 300)

    def test_journal_off(self):
        self.start_host(journal=False)
        r = self.pos(["pending"], rc=0)
        self.assertIn("the journal is off", r.stdout)
        self.assertEqual(self.pending_json()[1]["journal"], None)
        os.remove(os.path.join(self.dir, "Ledro.ini"))
        r = self.pos(["pending"], rc=66)
        self.assertIn("no readable Ledro.ini", r.stderr)


class OwnersLock(Folder):
    def test_pending_send_never_reverses_a_sale_still_running(self):
        # A slow host (each answer dripped over some hundred milliseconds);
        # two registers on the terminal pay in a loop while another process
        # runs 'pending --send' in a loop: no approved sale is reversed.
        before = self.balance()
        self.start_host(["%d:drip:3" % n for n in range(1, 120)])
        ini = os.path.join(self.dir, "Ledro.ini")
        with open(ini) as f:
            text = f.read().replace("TimeOut=1", "TimeOut=10")
        with open(ini, "w") as f:
            f.write(text)
        results = []

        def pay():
            for _ in range(4):
                results.append(self.pos(["purchase", "1.00"]).returncode)

        stop = threading.Event()

        def send():
            while not stop.is_set():
                self.pos(["pending", "--send"])

        payers = [threading.Thread(target=pay) for _ in range(2)]
        sender = threading.Thread(target=send)
        for t in payers + [sender]:
            t.start()
        for t in payers:
            t.join()
        stop.set()
        sender.join()
        # Whatever a lost answer left is finished against a quick host.
        self.start_host()
        self.pos(["pending", "--send"], rc=0)
        approved = results.count(0)
        self.assertGreater(approved, 0, results)
        self.assertEqual(self.balance(), before - 100 * approved, results)


class DoctorJournalRow(Folder):
    def test_rows(self):
        def off(d):
            self.start_host(journal=False)

        def with_entry(d):
            self.start_host(["1:apply-then-close", "2:close"])
            self.lost_purchase("1.00")

        def fifo(d):
            os.mkfifo(os.path.join(d, JOURNAL))

        def not_a_journal(d):
            with open(os.path.join(d, JOURNAL), "w") as f:
                f.write("[SERVER]\nSvrAddr=127.0.0.1\n")

        # setup, status, words, doctor's exit status, the purchase's result after it
        rows = [
            ("off", off, "warn", ["journal off", "Journal=ledro.journal"], 0, 0),
            ("on, empty", lambda d: None, "ok", ["journal ledro.journal: 0 entries waiting"], 0, 0),
            ("on, an entry waits", with_entry, "warn", ["1 entry waiting", "ledro-pos pending"], 0, None),
            ("FIFO", fifo, "fail", ["is a FIFO", "not a regular file", "result 4"], 1, 4),
            ("not a journal", not_a_journal, "fail", ["is not a journal", "result 4"], 1, 4),
        ]
        for name, setup, status, words, rc, then in rows:
            with self.subTest(case=name):
                for p in glob.glob(os.path.join(self.dir, JOURNAL + "*")):
                    os.remove(p)
                self.start_host()
                setup(self.dir)
                journal_before = sorted(os.listdir(self.dir))
                doctor_rc, found = self.doctor_row()
                self.assertEqual(len(found), 1, found)
                self.assertEqual(found[0]["status"], status, found[0])
                for w in words:
                    self.assertIn(w, found[0]["text"])
                self.assertEqual(doctor_rc, rc, found)
                self.assertEqual(sorted(os.listdir(self.dir)), journal_before)  # doctor changes nothing
                if then is not None:
                    self.pos(["purchase", "1.00"], rc=then)


if __name__ == "__main__":
    unittest.main()
