#!/usr/bin/env python3
"""ledro-pos run as a process, as a person or a script runs it, against the
card-host simulator and the soft terminal.  Argument: the build directory."""
import json
import os
import re
import secrets
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
POS = os.path.join(BUILD, "ledro-pos")
HOSTSIM = os.path.join(BUILD, "ledro-hostsim")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from ledro_kit import record  # noqa: E402


class Shift(unittest.TestCase):
    """One terminal and one card host for the whole class, as in a shop."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ledro-driver-")
        key = secrets.token_hex(8).upper()
        cls.host = subprocess.Popen([HOSTSIM, "--port", "0", "--master-key", key],
                                    stdout=subprocess.PIPE, text=True, cwd=cls.dir)
        first = cls.host.stdout.readline().split()
        assert first[:2] == ["listening", "127.0.0.1"], first
        port = first[2]
        os.makedirs(os.path.join(cls.dir, "log"))
        with open(os.path.join(cls.dir, "Ledro.ini"), "w") as f:
            f.write("[NETWORK]\nSvrAddr=127.0.0.1\nSvrPort=%s\nTimeOut=3\n"
                    "[LEDRO]\nPosId=12345678\nMchntId=888000000001\nBatSeq=1\n"
                    "[CONFIG]\nAutoCheckTime=0\nGRTuiHuo=1\n" % port)
        with open(os.path.join(cls.dir, "softterm.conf"), "w") as f:
            f.write("master_key=%s\ncard_no=1000000001\ncard_face=F0000001\n"
                    "card_sn=SN12345678\npin=123456\n" % key)
        with open(os.path.join(cls.dir, "softterm.state"), "w") as f:
            f.write("record=%s\n" % record("12345678", "000001", "000001"))
        cls.env = dict(os.environ, LEDRO_TERM_DIR=cls.dir,
                       LOG_FILE_PATH=os.path.join(cls.dir, "log"))
        assert cls.pos("sign-in").returncode == 0
        cls.host_output = b""

    @classmethod
    def host_requests(cls):
        """Lines the card host has printed so far: one per request, each
        written before its answer, so all are there once ledro-pos is back."""
        fd = cls.host.stdout.fileno()
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            cls.host_output += chunk
        return cls.host_output.count(b"\n")

    @classmethod
    def tearDownClass(cls):
        cls.host.terminate()
        cls.host.wait(timeout=10)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def pos(cls, *args):
        return subprocess.run([POS, *args], capture_output=True, text=True,
                              cwd=cls.dir, env=cls.env, timeout=30)

    def json(self, *args, expect=0):
        run = self.pos("--json", *args)
        self.assertEqual(run.returncode, expect, run.stdout + run.stderr)
        return json.loads(run.stdout)

    def test_balance_with_and_without_pin(self):
        for args in (["balance"], ["balance", "--no-pin"]):
            r = self.json(*args)
            self.assertEqual(r["result_name"], "ERROR_NONE")
            self.assertEqual(r["fields"]["response"], "00")
            self.assertRegex(r["fields"]["balance"], r"^\d{12}$")
            self.assertEqual(len(bytes.fromhex(r["raw_hex"])), 25)

    def test_purchase_record_fields_and_exact_amount(self):
        r = self.json("purchase", "0.29")
        f = r["fields"]
        self.assertEqual(f["amount_fen"], "000000000029")
        self.assertEqual(f["txn_type"], "消费")
        self.assertEqual(f["account_type"], "公共卡账户")
        self.assertEqual(f["card_face"], "F0000001")
        self.assertEqual(len(bytes.fromhex(r["raw_hex"])), 149)

    def test_void_and_refund_of_purchases(self):
        bought = self.json("purchase", "3.00", "--no-pin")["fields"]
        voided = self.json("void", bought["trace_no"], "--amount", "3.00")
        self.assertEqual(voided["fields"]["txn_type"], "撤销")
        bought = self.json("purchase", "4.00")["fields"]
        refunded = self.json("refund", bought["reference_no"], "--amount", "4.00")
        self.assertEqual(refunded["fields"]["txn_type"], "退货")

    def test_refused_purchase_exits_with_the_result_number(self):
        r = self.json("purchase", "99999.99", expect=3)
        self.assertEqual(r["fields"]["response"], "51")
        self.assertEqual(r["response_text"], "余额不足")

    def test_human_output_names_the_result(self):
        run = self.pos("purchase", "1.00", "--raw")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("result 0 ERROR_NONE (success)", run.stdout)
        self.assertRegex(run.stdout, r"amount_fen\s+000000000100\s+\(1\.00\)")
        self.assertRegex(run.stdout, r"raw\s+[0-9A-F]{298}\n")

    def test_settlement_and_card_serial_number(self):
        self.assertEqual(self.json("settle", "--totals", "12.34,1,0,0")["fields"]["response"], "00")
        self.assertEqual(self.json("card-sn")["fields"]["card_sn"], "SN12345678")

    def test_sign_off(self):
        self.assertEqual(self.json("sign-off")["fields"]["response"], "00")
        self.assertEqual(self.pos("sign-in").returncode, 0)

    def test_error_texts(self):
        self.assertEqual(self.json("error-text", "51")["text"], "余额不足")
        self.assertEqual(self.json("error-text", "7")["text"], "收取市民卡后台应答失败")
        self.assertEqual(self.json("error-text", "00")["text"], "未知错误")

    def test_log_viewer_decodes_every_request(self):
        self.json("purchase", "2.50")
        run = self.pos("log", "--today")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("request, 96 bytes: purchase", run.stdout)
        self.assertRegex(run.stdout, r"amount\s+000000000250 \(2\.50\)")
        self.assertRegex(run.stdout, r"terminal id\s+12345678")
        self.assertRegex(run.stdout, r"MAC\s+[0-9A-F]{8}")
        dumps = run.stdout.count("request, ")
        with open(run.stdout.splitlines()[0].split(" ", 2)[2], "rb") as f:
            self.assertEqual(dumps, len(re.findall(rb"\]len=\d+\n", f.read())))

    def test_mistakes_get_one_line_and_where_to_look(self):
        cases = [
            (["purchase"], "purchase"), (["purchase", "abc"], "purchase"),
            (["purchase", "1.234"], "purchase"), (["purchase", "-1"], "purchase"),
            (["void", "12345", "--amount", "1"], "void"), (["void", "123456"], "void"),
            (["refund", "short", "--amount", "1"], "refund"),
            (["settle", "--totals", "1,2,3"], "settle"), (["balance", "--amount", "1"], "balance"),
            (["nonsense"], ""), (["--frobnicate", "balance"], "balance"), ([], ""),
            (["error-text", "100"], "error-text"), (["error-text", "5x"], "error-text"),
            (["error-text", "5"], None), (["error-text", ""], "error-text"),
            (["sign-in", "extra"], "sign-in"), (["log", "a", "b"], "log"),
            (["terminal"], "terminal"), (["terminal", "init"], "terminal"),
            (["terminal", "init", "--pos-id", "1234567"], "terminal"),
            (["terminal", "init", "--pos-id", "12345678", "--batch", "0"], "terminal"),
            (["terminal", "show", "--batch", "2"], "terminal"),
            (["sandbox", "a", "b"], "sandbox"), (["sandbox", "--stop", "a", "b"], "sandbox"),
            (["doctor", "x"], "doctor"), (["purchase", "1", "--stop"], "purchase"),
            (["log", "--raw"], "log"),
        ]
        for args, command in cases:
            with self.subTest(args=args):
                run = self.pos(*args)
                if command is None:  # a valid one among the mistakes
                    self.assertEqual(run.returncode, 0, run.stderr)
                    continue
                self.assertEqual(run.returncode, 64, run.stderr)
                self.assertEqual(run.stdout, "")
                hint = "try 'ledro-pos %s--help'" % (command + " " if command else "")
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertTrue(run.stderr.startswith("ledro-pos: "), run.stderr)
                self.assertTrue(run.stderr.rstrip().endswith(hint), run.stderr)

    def test_tool_failures_use_sysexits(self):
        cases = [
            (["log", "/nonexistent/LedroDll.log.20240101"], 66, "cannot open log file"),
            (["--json", "log", "/nonexistent"], 66, "cannot open log file"),
            (["--device", "/nonexistent/libdevice.so", "balance"], 69, "cannot load device library"),
            (["--lib", "/nonexistent/libLedroDll.so", "error-text", "51"], 69, "cannot load libLedroDll.so"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                run = self.pos(*args)
                self.assertEqual(run.returncode, code, run.stderr)
                self.assertIn(text, run.stderr)
                self.assertEqual(run.stdout, "")

    def test_amounts_refused_before_sending_are_explained(self):
        for amount in ["0", "0.00", "100000.00", "100000", "21474836.47"]:
            with self.subTest(amount=amount):
                before = self.host_requests()
                run = self.pos("purchase", amount)
                self.assertEqual(run.returncode, 3, run.stderr)
                self.assertIn("refused locally by the library", run.stdout)
                self.assertIn("nothing was sent", run.stdout)
                self.assertNotIn("refused by the host", run.stdout)
                r = self.json("purchase", amount, expect=3)
                self.assertIn("nothing was sent", r["note"])
                self.assertEqual(r["raw_hex"], "")
                self.assertEqual(self.host_requests(), before)
        # The largest amount goes out and the host answers for itself.
        r = self.json("void", "000001", "--amount", "99999.99", expect=3)
        self.assertNotIn("note", r)

    def test_json_for_every_command(self):
        cases = [
            (["--json", "sign-in"], "command"), (["--json", "error-text", "51"], "text"),
            (["--json", "terminal", "show"], "record"), (["--json", "log", "--today"], "requests"),
            (["--json", "log", "--today", "--summary"], "calls"), (["--json", "purchase", "--help"], "usage"), (["--json", "--help"], "usage"),
            (["--json", "doctor", "--no-sign-in"], "check"),
        ]
        for args, key in cases:
            with self.subTest(args=args):
                run = self.pos(*args)
                self.assertIn(run.returncode, (0, 1), run.stderr)
                lines = run.stdout.splitlines()
                self.assertTrue(lines, run.stderr)
                objects = [json.loads(line) for line in lines]
                self.assertTrue(any(key in o for o in objects), run.stdout)

    def test_help_for_each_command(self):
        for command in ["sign-in", "sign-off", "balance", "purchase", "void", "refund",
                        "settle", "card-sn", "error-text", "log", "terminal", "sandbox", "doctor"]:
            with self.subTest(command=command):
                run = self.pos(command, "--help")
                self.assertEqual(run.returncode, 0)
                self.assertIn("usage: ledro-pos " + command, run.stdout)

    def test_missing_device_library_is_reported(self):
        run = self.pos("--device", "/nonexistent/libdevice.so", "balance")
        self.assertEqual(run.returncode, 69)
        self.assertIn("cannot load device library", run.stderr)


# A purchase request of 1.00 as the library dumps it (PIN block masked).
PURCHASE_DUMP = """[{t}][commonfunc][108]len=96
--------------------------------------------------------------------------------
0000:60 00 00 00 00 00 00 00  00 00 00 02 00 70 20 04  `....... .....p .:0015
0016:C0 00 C0 10 13 10 10 00  00 00 01 00 00 00 00 00  ........ ........:0031
0032:00 00 01 00 00 00 01 00  21 00 00 01 31 32 33 34  ........ !...1234:0047
0048:35 36 37 38 38 38 38 30  30 30 30 30 30 30 30 31  56788880 00000001:0063
0064:2A 2A 2A 2A 2A 2A 2A 2A  00 11 11 00 00 01 00 20  ******** ....... :0079
0080:00 00 00 00 00 00 00 00  31 35 41 46 44 41 32 37  ........ 15AFDA27:0095
--------------------------------------------------------------------------------
"""

# The calls of a day's log, each with the outcome line the library writes
# last (None: the call was cut off), and what the viewer must make of it.
LOG_CALLS = [
    # name, start line, dumped?, outcome line, text expected, JSON expected
    ("approved", "Txn_1105 start!", True,
     "op=1105 result=0 ERROR_NONE resp=00 trace=000001 ref=R00000000777",
     "outcome: result 0 ERROR_NONE (success), response 00, trace 000001, reference R00000000777",
     {"op": 1105, "operation": "purchase", "result": 0, "resp": "00", "trace": "000001",
      "ref": "R00000000777", "amount_fen": 100}),
    ("refused by the host", "Txn_1105 start!", True,
     "op=1105 result=3 ERROR_TXN_ERROR resp=51 trace=000124",
     "outcome: result 3 ERROR_TXN_ERROR (transaction error or refused by the host), response 51, trace 000124",
     {"result": 3, "resp": "51", "trace": "000124", "amount_fen": 100}),
    ("refused locally", "Txn_1105 start!", False, "op=1105 result=3 ERROR_TXN_ERROR",
     "refused by the library itself, nothing sent",
     {"result": 3, "result_name": "ERROR_TXN_ERROR"}),
    ("no answer to the sign-off", "Txn_6225 start!", False,
     "op=6225 result=7 ERROR_REPS_REVERROR trace=000125",
     "outcome: result 7 ERROR_REPS_REVERROR (no answer from the host), trace 000125",
     {"op": 6225, "operation": "sign-off", "result": 7, "trace": "000125"}),
    ("unknown code", None, False, "op=9999 result=0 ERROR_NONE",
     "no operation (op 9999)", {"op": 9999, "result": 0}),
    ("cut off", "Txn_1105 start!", True, None, "outcome: no outcome line", {"ended": False}),
]


class LogView(unittest.TestCase):
    """The log viewer on a written day's log: one block per call."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ledro-logview-")
        cls.file = os.path.join(cls.dir, "LedroDll.log.20240131")
        lines = []
        for i, (_, start, dumped, end, _, _) in enumerate(LOG_CALLS):
            t = "2024-01-31 09:00:%02d" % i
            lines.append("[%s][100][LedroDll][19]************ LedroDll begin ... ************\n" % t)
            if start:
                lines.append("[%s][100][postxn][41]%s\n" % (t, start))
            if dumped:
                lines.append(PURCHASE_DUMP.format(t=t))
            if end:
                lines.append("[%s][100][LedroDll][60]Ledro_Handle end: %s\n" % (t, end))
        with open(cls.file, "w") as f:
            f.write("".join(lines))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def pos(self, *args):
        run = subprocess.run([POS, *args], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_each_call_is_one_block_ending_with_its_outcome(self):
        blocks = self.pos("log", self.file).split("\n== ")[1:]
        self.assertEqual(len(blocks), len(LOG_CALLS))
        for block, (name, start, dumped, _, text, _) in zip(blocks, LOG_CALLS):
            with self.subTest(call=name):
                self.assertIn(text, block)
                self.assertEqual("request, 96 bytes: purchase" in block, dumped)
                self.assertEqual(block.count("outcome:"), 1)
                self.assertTrue(block.rstrip().splitlines()[-1].strip().startswith("outcome:"), block)

    def test_json_lines_carry_the_same(self):
        calls = [json.loads(line) for line in self.pos("--json", "log", self.file).splitlines()]
        self.assertEqual(len(calls), len(LOG_CALLS))
        for call, (name, _, dumped, _, _, expected) in zip(calls, LOG_CALLS):
            with self.subTest(call=name):
                for key, value in expected.items():
                    self.assertEqual(call.get(key), value, call)
                self.assertEqual(len(call["requests"]), 1 if dumped else 0)
                if dumped:
                    self.assertEqual(call["requests"][0]["amount_fen"], "000000000100")

    def test_summary_totals_per_operation_and_result(self):
        rows = [json.loads(line) for line in
                self.pos("--json", "log", self.file, "--summary").splitlines()]
        totals = {(r["operation"], r["result"]): (r["count"], r["amount_fen"])
                  for r in rows if "operation" in r}
        self.assertEqual(totals, {("purchase", 0): (1, 100), ("purchase", 3): (2, 100),
                                  ("sign-off", 7): (1, 0), ("no operation", 0): (1, 0)})
        self.assertEqual(rows[-1], {"calls": 6, "with_outcome": 5, "unfinished": 1})
        text = self.pos("log", self.file, "--summary")
        self.assertRegex(text, r"purchase\s+3 ERROR_TXN_ERROR\s+2\s+1\.00")
        self.assertIn("5 call(s) with an outcome, 1 without one", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
