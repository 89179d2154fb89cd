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


class Shop:
    """One terminal and one card host for the whole class, as in a shop;
    SCENARIO: the host's planned faults (a scenario file's text)."""

    SCENARIO = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ledro-driver-")
        key = secrets.token_hex(8).upper()
        faults = []
        if cls.SCENARIO:
            with open(os.path.join(cls.dir, "faults"), "w") as f:
                f.write(cls.SCENARIO)
            faults = ["--scenario", os.path.join(cls.dir, "faults")]
        cls.host = subprocess.Popen([HOSTSIM, "--port", "0", "--master-key", key, *faults],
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
    def pos(cls, *args, cwd=None):
        return subprocess.run([POS, *args], capture_output=True, text=True,
                              cwd=cwd or cls.dir, env=cls.env, timeout=30)

    def json(self, *args, expect=0):
        run = self.pos("--json", *args)
        self.assertEqual(run.returncode, expect, run.stdout + run.stderr)
        return json.loads(run.stdout)


class Shift(Shop, unittest.TestCase):

    def test_balance_with_and_without_pin(self):
        for args in (["balance"], ["balance", "--no-pin"]):
            r = self.json(*args)
            self.assertEqual(r["result_name"], "ERROR_NONE")
            self.assertEqual(r["fields"]["response"], "00")
            self.assertIsInstance(r["fields"]["balance"], int)
            self.assertEqual(bytes.fromhex(r["raw_hex"])[3:15], b"%012d" % r["fields"]["balance"])
            self.assertEqual(len(bytes.fromhex(r["raw_hex"])), 25)

    def test_purchase_record_fields_and_exact_amount(self):
        r = self.json("purchase", "0.29")
        f = r["fields"]
        # Amounts and counts are JSON numbers in fen, identifiers texts.
        self.assertEqual(f["amount_fen"], 29)
        self.assertIsInstance(f["balance"], int)
        self.assertEqual(f["trace_no"], "%06d" % int(f["trace_no"]))
        self.assertEqual(f["txn_type"], "消费")
        self.assertEqual(f["account_type"], "公共卡账户")
        self.assertEqual(r["english"], {"response": "approved", "txn_type": "purchase",
                                        "account_type": "public card account"})
        self.assertEqual(f["card_face"], "F0000001")
        self.assertEqual(len(bytes.fromhex(r["raw_hex"])), 149)

    def test_card_number_masked_unless_show_card(self):
        """Output and JSON (fields and dest's bytes) hide all but the last
        four digits; --show-card shows what the register received."""
        masked_text = self.pos("purchase", "0.31", "--raw")
        masked = self.json("purchase", "0.32")
        shown = self.json("purchase", "0.33", "--show-card")
        self.assertRegex(masked_text.stdout, r"card_no\s+\*{6}0001\n")
        self.assertEqual(masked["fields"]["card_no"], "******0001")
        self.assertEqual(bytes.fromhex(masked["raw_hex"])[41:51], b"******0001")
        self.assertEqual(shown["fields"]["card_no"], "1000000001")
        self.assertEqual(bytes.fromhex(shown["raw_hex"])[41:51], b"1000000001")
        terminal = self.pos("terminal", "show")
        for out in (masked_text.stdout, json.dumps(masked), terminal.stdout,
                    masked_text.stdout.encode().hex().upper()):
            self.assertNotIn("1000000001", out)
            self.assertNotIn(b"1000000001".hex().upper(), out)
        self.assertIn("1000000001", self.pos("terminal", "show", "--show-card").stdout)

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
        self.assertEqual(r["english"]["response"], "insufficient balance")
        run = self.pos("purchase", "99999.99")
        self.assertRegex(run.stdout, r"\n  response +51 余额不足 \(insufficient balance\)\n")
        self.assertNotIn("next step", run.stdout)

    def test_human_output_names_the_result(self):
        run = self.pos("purchase", "1.00", "--raw")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("result 0 ERROR_NONE (success)", run.stdout)
        self.assertRegex(run.stdout, r"amount_fen\s+000000000100\s+\(1\.00\)")
        self.assertRegex(run.stdout, r"raw\s+[0-9A-F]{298}\n")

    def test_settlement_and_card_serial_number(self):
        settled = self.json("settle")
        self.assertEqual(settled["fields"]["response"], "00")
        self.assertIs(settled["refused"], False)
        self.assertIsInstance(settled["fields"]["purchases_fen"], int)
        self.assertIsInstance(settled["fields"]["purchases_count"], int)
        self.assertEqual(self.json("card-sn")["fields"]["card_sn"], "SN12345678")

    def test_profile_messages_come_out_as_one_line(self):
        # Without Ledro.ini the library prints two lines per setting it reads
        # on its standard output; ledro-pos tells their count once.
        empty = tempfile.mkdtemp(prefix="ledro-driver-noini-", dir=self.dir)
        for kind in ("missing", "directory"):
            with self.subTest(ledro_ini=kind):
                if kind == "directory":
                    os.mkdir(os.path.join(empty, "Ledro.ini"))
                run = self.pos("sign-in", cwd=empty)
                self.assertEqual(run.returncode, 4, run.stdout + run.stderr)
                self.assertNotIn("Open INI", run.stdout)
                said = [l for l in run.stderr.splitlines() if "Open INI fail!" in l]
                self.assertEqual(len(said), 1, run.stderr)
                self.assertRegex(said[0], r"^ledro-pos: the library printed 'Open INI fail!' \d+ times on its "
                                          r"standard output \(collected here\): ./Ledro.ini is missing or not a "
                                          r"plain file, so every setting reads as empty; run 'ledro-pos doctor'$")
                self.assertGreater(int(re.search(r"(\d+) times", said[0]).group(1)), 1)
                self.assertNotIn("section", run.stderr)

    def test_sign_off(self):
        self.assertEqual(self.json("sign-off")["fields"]["response"], "00")
        self.assertEqual(self.pos("sign-in").returncode, 0)

    def test_error_texts(self):
        cases = [
            (["--response", "51"], "51: 余额不足 (insufficient balance)"),
            (["--response", "08"], "08: 终端未签到 (terminal not signed in)"),
            (["--response", "00"], "00: 成功 (approved)"),
            (["--response", "37"], "37: 账户密文校验错 (account ciphertext check error; the encrypted PIN did not verify)"),
            # A result's GBK text translated, then what the result means.
            (["7"], "result 7 ERROR_REPS_REVERROR: 收取市民卡后台应答失败 (failed to receive the resident card "
                    "host's answer), meaning no answer from the host"),
            (["3"], "result 3 ERROR_TXN_ERROR: 未知错误 (unknown error), meaning transaction error or refused by the host"),
            (["2"], "result 2 ERROR_DOUBT_TXN: 交易出错 (transaction error), meaning doubtful transaction: outcome "
                    "unknown, check with the host"),
            (["0"], "result 0 ERROR_NONE: 成功 (success)"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                run = self.pos("error-text", *args)
                self.assertEqual((run.returncode, run.stdout), (0, line + "\n"), run.stderr)
        r = self.json("error-text", "--response", "51")
        self.assertEqual((r["kind"], r["text"], r["english"]), ("response", "余额不足", "insufficient balance"))
        r = self.json("error-text", "2")
        self.assertEqual((r["kind"], r["result_name"], r["text"], r["english"]),
                         ("result", "ERROR_DOUBT_TXN", "交易出错", "transaction error"))
        self.assertEqual(r["meaning"], "doubtful transaction: outcome unknown, check with the host")

    def catalogue_rows(self):
        """The rows of the library's one catalogue (lib/errors/catalogue.def):
        kind, name, response code, GBK text as UTF-8 (None: the default),
        English text and the result's meaning."""
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib", "errors", "catalogue.def")
        with open(source, encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)

        def literal(t):
            if t.strip() == "NULL":
                return None
            raw = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', t))
            return re.sub(r"\\x([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), raw) \
                .encode("latin-1").decode("gbk")

        default = literal(re.search(r"#define LEDRO_CATALOGUE_DEFAULT_TEXT (.*)", text).group(1))
        rows = []
        for kind, args in re.findall(r"^LEDRO_CATALOGUE_(RESULT|RESPONSE|OTHER)\((.*?)\)\s*$", text, re.M | re.S):
            parts = [p.strip() for p in re.findall(r'(?:"(?:[^"\\]|\\.)*"\s*)+|[A-Z_]+', args)]
            name, rest = parts[0], parts[1:]
            code = literal(rest.pop(0)) if kind == "RESPONSE" else None
            gbk = literal(rest[0])
            rows.append({"kind": kind, "name": name, "code": code, "text": gbk if gbk is not None else default,
                         "english": literal(rest[1]), "meaning": literal(rest[2]) if kind == "RESULT" else None})
        return rows

    def test_ledro_pos_texts_are_the_catalogues(self):
        """What error-text prints for every response code and result number is
        the row of the library's one catalogue: its GBK text, its English and
        the result's name and meaning; no English stands for two texts, and
        a code outside the catalogue is a usage error."""
        rows = self.catalogue_rows()
        results = [r for r in rows if r["kind"] == "RESULT"]
        responses = [r for r in rows if r["kind"] == "RESPONSE"]
        self.assertEqual(len(results), 8)
        self.assertGreater(len(responses), 30)
        texts = {}
        for row in responses:
            with self.subTest(code=row["code"]):
                r = self.json("error-text", "--response", row["code"])
                self.assertEqual((r["text"], r["english"]), (row["text"], row["english"]))
                self.assertNotEqual(r["text"], "未知错误")
                texts.setdefault(r["english"], set()).add(r["text"])
        self.assertEqual({m: t for m, t in texts.items() if len(t) > 1}, {})
        for number, row in enumerate(results):
            with self.subTest(result=number):
                r = self.json("error-text", str(number))
                self.assertEqual((r["result_name"], r["text"], r["english"], r.get("meaning")),
                                 (row["name"], row["text"], row["english"], row["meaning"]))
        for code in ["01", "02", "50", "ZZ", "5", "510", ""]:
            with self.subTest(code=code):
                self.assertEqual(self.pos("error-text", "--response", code).returncode, 64)

    def test_log_viewer_decodes_every_request(self):
        bought = self.json("purchase", "2.50")["fields"]
        self.json("void", bought["trace_no"], "--amount", "2.50")
        bought = self.json("purchase", "2.60")["fields"]
        self.json("refund", bought["reference_no"], "--amount", "2.60")
        run = self.pos("log", "--today")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("request, 96 bytes: purchase", run.stdout)
        self.assertRegex(run.stdout, r"MTI 0200, bitmap 702004C000C01013: fields 2 3 4 11 22 25 26 41 42 52 60 63 64\n")
        self.assertRegex(run.stdout, r"\n +2 PAN +\*{6}0001\n")
        self.assertRegex(run.stdout, r"\n +4 amount +000000000250 \(2\.50\)\n")
        self.assertRegex(run.stdout, r"\n +11 trace +%s\n" % bought["trace_no"])
        self.assertRegex(run.stdout, r"\n +41 terminal id +12345678\n")
        self.assertRegex(run.stdout, r"\n +64 MAC +[0-9A-F]{8}\n")
        self.assertNotIn("1000000001", run.stdout)
        dumps = run.stdout.count("request, ")
        with open(run.stdout.splitlines()[0].split(" ", 2)[2], "rb") as f:
            log = f.read()
        self.assertEqual(dumps, len(re.findall(rb"\]len=\d+\n", log)))
        # The void and the refund name the purchase they undo.
        calls = [json.loads(l) for l in self.pos("--json", "log", "--today").stdout.splitlines()]
        void = [c for c in calls if c.get("operation") == "void"][-1]
        refund = [c for c in calls if c.get("operation") == "refund"][-1]
        purchases = [c for c in calls if c.get("operation") == "purchase" and c.get("result") == 0]
        self.assertEqual(void["original_trace"], purchases[-2]["trace"])
        self.assertEqual(refund["original_reference"], bought["reference_no"])
        self.assertIn("request, 116 bytes: void of trace %s (batch " % void["original_trace"], run.stdout)
        self.assertIn("request, 116 bytes: refund of reference %s" % bought["reference_no"], run.stdout)
        self.assertRegex(run.stdout, r"\n +61 original batch and trace +\d{6}%s \(the purchase's batch \d{6}, "
                                     r"trace %s\)\n" % (void["original_trace"], void["original_trace"]))
        self.assertRegex(run.stdout, r"\n +37 reference +%s \(the refunded purchase's reference number\)\n"
                         % bought["reference_no"])
        # A void's field 37 is the library's fixed text, said so, never a reference.
        self.assertRegex(run.stdout, r"\n +37 fixed text +090102012112 \(the same in every void, not a "
                                     r"reference number; the purchase is named in field 61\)\n")
        fields = {f["number"]: f for f in void["requests"][0]["fields"]}
        self.assertEqual(fields[61]["value"][6:], void["original_trace"])
        self.assertEqual((fields[4]["amount_fen"], void["amount_fen"]), (250, 250))
        self.assertEqual(fields[2]["value"], "******0001")
        self.assertNotIn("1000000001", json.dumps(calls))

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
            (["error-text", "8"], "error-text"), (["error-text", "51"], "error-text"),
            (["error-text", "--response", "1"], "error-text"),
            (["error-text", "3", "--response", "51"], "error-text"),
            (["error-text"], "error-text"), (["balance", "--response", "51"], "balance"),
            (["log", "--show-card"], "log"), (["balance", "--show-card"], "balance"),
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

    def test_options_are_taken_only_by_their_whole_name(self):
        """Abbreviations and --name=value are unknown options, a word with a
        single '-' is an argument, and an option takes the next word as its
        value whatever it looks like."""
        cases = [
            (["void", "123456", "--amou", "1"], "unknown option --amou; try 'ledro-pos void --help'"),
            (["void", "123456", "--amount=1"], "unknown option --amount=1; try 'ledro-pos void --help'"),
            (["--json=1", "balance"], "unknown option --json=1; try 'ledro-pos balance --help'"),
            (["--s", "balance"], "unknown option --s; try 'ledro-pos balance --help'"),
            (["balance", "--"], "unknown option --; try 'ledro-pos balance --help'"),
            (["void", "123456", "--amount"], "--amount needs a value; try 'ledro-pos void --help'"),
            (["void", "123456", "--amou"], "unknown option --amou; try 'ledro-pos void --help'"),
            (["purchase", "-1"], "AMOUNT must be like 12.34 (at most two decimals); try 'ledro-pos purchase --help'"),
            (["void", "123456", "--amount", "-h"], "AMOUNT must be like 12.34 (at most two decimals); "
                                                  "try 'ledro-pos void --help'"),
            (["void", "123456", "--amount", "--json"], "AMOUNT must be like 12.34 (at most two decimals); "
                                                      "try 'ledro-pos void --help'"),
            (["log", "--today", "--stop", "--send"], "--start/--stop does not apply to log; try 'ledro-pos log --help'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = self.pos(*args)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (64, "", "ledro-pos: " + message + "\n"))

    def test_tool_failures_use_sysexits(self):
        cases = [
            (["log", "/nonexistent/LedroDll.log.20240101"], 66, "cannot open log file"),
            (["--json", "log", "/nonexistent"], 66, "cannot open log file"),
            (["--device", "/nonexistent/libdevice.so", "balance"], 69, "cannot load device library"),
            (["--lib", "/nonexistent/libLedroDll.so", "error-text", "--response", "51"], 69, "cannot load libLedroDll.so"),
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
            (["--json", "sign-in"], "command"), (["--json", "error-text", "--response", "51"], "text"),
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
        """Each command of the table has a help of its own: its options, an
        example of it and its exit codes, in words and in JSON."""
        table = [json.loads(line) for line in self.pos("--json", "--help").stdout.splitlines()]
        self.assertGreater(len(table), 10)
        for row in table:
            command = row["command"]
            with self.subTest(command=command):
                run = self.pos(command, "--help")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(run.stdout.startswith("usage: ledro-pos " + command), run.stdout)
                h = self.json(command, "--help")
                self.assertTrue(h["example"].startswith("ledro-pos " + command + " ") or
                                h["example"] == "ledro-pos " + command, h["example"])
                self.assertIn("example:\n  %s\n" % h["example"], run.stdout)
                codes = [e["code"] for e in h["exit_codes"]]
                self.assertIn(64, codes)
                self.assertEqual(codes, sorted(set(codes)))
                for e in h["exit_codes"]:
                    self.assertRegex(run.stdout, r"\n  %d +%s" % (e["code"], re.escape(e["meaning"].split()[0])))
                for o in h["options"]:
                    self.assertIn("  " + o["option"] + (" " + o["value"] if o["value"] else ""), run.stdout)
                for e in h["environment"]:
                    self.assertRegex(run.stdout, r"\n  %s +\S" % e["name"])
                # An amount's unit is said wherever an amount is taken.
                if "AMOUNT" in h["usage"] or "AMT1" in h["usage"]:
                    self.assertIn("yuan", h.get("units", ""))

    def test_missing_device_library_is_reported(self):
        run = self.pos("--device", "/nonexistent/libdevice.so", "balance")
        self.assertEqual(run.returncode, 69)
        self.assertIn("cannot load device library", run.stderr)


class ManualPage(unittest.TestCase):
    """The manual page names every command of the tool's command table and
    every option its help text shows."""

    @staticmethod
    def text():
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging", "man",
                               "ledro-pos.1")) as f:
            roff = f.read()
        lines = []
        for line in roff.splitlines():
            if line.startswith(".") and line not in (".TP", ".br"):
                macro, _, rest = line.partition(" ")
                # Font macros alternate their arguments without blanks.
                words = re.findall(r'"[^"]*"|\S+', rest)
                line = "".join(w.strip('"') for w in words) if macro[1:] in ("BR", "BI", "IR", "RB", "IB", "RI") \
                    else " ".join(w.strip('"') for w in words)
            lines.append(re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-"))
        return lines

    def test_every_command_and_option(self):
        lines = self.text()
        commands = lines[lines.index("COMMANDS"):]
        entries = {commands[i + 1].split(" ")[0] for i, line in enumerate(commands[:-1]) if line == ".TP"}
        run = subprocess.run([POS, "--json", "--help"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        table = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertTrue(table)
        for row in table:
            with self.subTest(command=row["command"]):
                self.assertIn(row["command"], entries)
        options = set(re.findall(r"--[a-z-]+", subprocess.run([POS, "--help"], capture_output=True,
                                                               text=True).stdout))
        self.assertIn("--no-pin", options)
        page = "\n".join(lines)
        for option in sorted(options):
            with self.subTest(option=option):
                self.assertIn(option, page)

    @staticmethod
    def entries(lines):
        """The COMMANDS section's entries: {first word: (tag, body lines)}."""
        section = lines[lines.index("COMMANDS") + 1:]
        section = section[:next(i for i, line in enumerate(section) if line in ("EXIT STATUS", "ENVIRONMENT"))]
        found = {}
        for i, line in enumerate(section):
            if line == ".TP":
                end = next((j for j in range(i + 1, len(section)) if section[j] == ".TP"), len(section))
                tag = section[i + 1]
                found[tag.split(" ")[0]] = (tag, section[i + 2:end])
        return found

    @staticmethod
    def codes(sentence):
        """The exit codes an "Exit status: ..." sentence names (0-7 is a range)."""
        codes = set()
        for first, last in re.findall(r"\b(\d+)(?:-(\d+))?\b", sentence):
            codes.update(range(int(first), int(last or first) + 1))
        return codes

    def test_each_command_entry_agrees_with_its_help(self):
        """A command's manual page entry carries the usage line of its help on
        one tag line, its own options, the environment variables and the
        exit codes its help names, and the same example."""
        lines = self.text()
        entries = self.entries(lines)
        environment = lines[lines.index("ENVIRONMENT"):lines.index("FILES")]
        options = " ".join(lines[lines.index("OPTIONS"):lines.index("COMMANDS")])
        table = [json.loads(line) for line in subprocess.run([POS, "--json", "--help"], capture_output=True,
                                                             text=True).stdout.splitlines()]
        for row in table:
            command = row["command"]
            with self.subTest(command=command):
                run = subprocess.run([POS, "--json", command, "--help"], capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stderr)
                h = json.loads(run.stdout)
                self.assertIn(command, entries)
                tag, body = entries[command]
                self.assertEqual(tag, h["usage"][len("ledro-pos "):].strip())
                parts = " ".join(body).split(".br")
                text = " ".join(parts)
                for o in h["options"]:  # its own, or one the OPTIONS section describes
                    if o["option"] != "--help":
                        self.assertIn(o["option"], tag + " " + text + " " + options)
                exit_status = [p for p in parts if p.strip().startswith("Exit status:")]
                self.assertEqual(len(exit_status), 1, parts)
                self.assertEqual(self.codes(exit_status[0]), {e["code"] for e in h["exit_codes"]})
                said = [p for p in parts if p.strip().startswith("Environment:")]
                named = set(re.findall(r"[A-Z_]{3,}", said[0])) if said else set()
                self.assertEqual(named, {e["name"] for e in h["environment"]})
                for name in named:
                    self.assertIn(name, environment)
                self.assertIn("Example: " + h["example"], re.sub(r"\s+", " ", text))


class Reconciliation(Shop, unittest.TestCase):
    """settle --totals: the register's totals, counted from the day's log or
    given, against the totals the host answers from its books."""

    def test_totals_from_the_log_and_given(self):
        for amount in ("1.00", "2.00"):
            self.json("purchase", amount)
        self.json("purchase", "99999.99", expect=3)  # refused: not in the batch
        voided = self.json("purchase", "0.50")
        self.json("void", voided["fields"]["trace_no"], "--amount", "0.50")
        # Counted from the log: purchases 3.50 in 3, credits 0.50 in 1.
        run = self.pos("settle", "--totals", "log")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertRegex(run.stdout, r"purchases_fen +000000000350")
        self.assertRegex(run.stdout, r"credits_count +001")
        self.assertIn("reconciliation: register's totals (counted from the logs of the last 7 days): "
                      "purchases 3 / 3.50, credits 1 / 0.50: they agree with the host's\n", run.stdout)
        # Given totals that are not the host's: each difference, exit 3.
        self.json("purchase", "1.50")
        r = self.json("settle", "--totals", "9.99,1,0,0", expect=3)
        self.assertEqual(r["fields"]["purchases_fen"], 150)
        self.assertEqual(r["reconciliation"]["agree"], False)
        self.assertEqual(r["reconciliation"]["differences"], ["purchases amount: register 9.99, host 1.50, "
                                                              "difference 8.49"])
        self.assertIn("differ from the register's", r["next_step"])
        # Given totals that are the host's.
        self.json("purchase", "4.00")
        self.assertTrue(self.json("settle", "--totals", "4.00,1,0,0")["reconciliation"]["agree"])


class NinetySix(Shop, unittest.TestCase):
    """A 96 right after a sign-in names the terminal master key; a 96 after
    approved card operations is the host's own error."""

    SCENARIO = "balance refuse:96\n"

    def test_a_96_names_the_master_key_only_right_after_a_sign_in(self):
        self.json("purchase", "1.00")
        r = self.json("balance", expect=3)  # the scenario's 96
        self.assertEqual(r["fields"]["response"], "96")
        self.assertIn("96 is the host's system error", r["next_step"])
        conf = os.path.join(self.dir, "softterm.conf")
        with open(conf) as f:
            right = f.read()
        try:
            with open(conf, "w") as f:
                f.write(re.sub(r"(?m)^master_key=.*$", "master_key=0123456789ABCDEF", right))
            self.json("sign-in")
            for _ in range(2):  # each purchase after it, until one is approved
                r = self.json("purchase", "1.00", expect=3)
                self.assertEqual(r["fields"]["response"], "96")
                self.assertIn("96 right after a sign-in most often means a wrong terminal master key",
                              r["next_step"])
                self.assertIn("'ledro-pos doctor --sign-in'", r["next_step"])
        finally:
            with open(conf, "w") as f:
                f.write(right)
            self.json("sign-in")
        self.json("purchase", "1.00")


class DoubtfulWithTheJournal(Shop, unittest.TestCase):
    """Result 2 with the journal on: its own next step, no void by hand;
    the next call's replay leaves the card's balance as it was."""

    SCENARIO = "purchase close\nreversal close\n"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(os.path.join(cls.dir, "Ledro.ini"), "a") as f:
            f.write("[RECOVERY]\nJournal=ledro.journal\n")

    def test_result_2_says_the_journal_reverses_it(self):
        before = self.json("balance", "--no-pin")["fields"]["balance"]
        run = self.pos("purchase", "3.00")
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        step = re.search(r"\nnext step: (.*)\n$", run.stdout).group(1)
        self.assertIn("The journal is on and holds the reversal (entry 1)", step)
        self.assertIn("no void by hand is needed", step)
        self.assertIn("'ledro-pos pending'", step)
        self.assertNotIn("ledro-pos void", step)
        # The next call, a purchase, sends the reversal first: the card is
        # charged that purchase only.
        self.json("purchase", "1.00")
        self.assertEqual(self.json("balance", "--no-pin")["fields"]["balance"], before - 100)
        self.assertEqual(json.loads(self.pos("--json", "pending").stdout.splitlines()[-1])["entries"], 0)
        # Counted from the log, the batch holds that purchase (not the
        # reversal sent first in its call), as the host's books do.
        r = self.json("settle", "--totals", "log")
        self.assertEqual(r["fields"]["purchases_fen"], 100)
        self.assertEqual({k: r["reconciliation"][k] for k in ("purchases_fen", "purchases_count", "doubtful",
                                                              "agree")},
                         {"purchases_fen": 100, "purchases_count": 1, "doubtful": 1, "agree": True})
        # The day's summary counts it so too.
        total = json.loads(self.pos("--json", "log", "--today", "--summary").stdout.splitlines()[-1])
        self.assertEqual((total["purchases"], total["gross_fen"], total["doubtful"]), (1, 100, 1))


class Outcomes(Shop, unittest.TestCase):
    """Outcomes that are not a plain approval or refusal, each said in words
    with its next step, against a host that misbehaves twice for each (once
    for the text, once for the JSON run)."""

    SCENARIO = "".join(line * 2 for line in [
        "settlement refuse:96\n", "purchase close\n", "reversal close\n", "signoff close\n"])

    def test_each_outcome_in_words_with_its_next_step(self):
        unsent = os.path.join(self.dir, "unsent")
        os.makedirs(unsent)
        # A host address that holds the banner's words: the library logs it,
        # and the log viewer must not count it as a call.
        with open(os.path.join(unsent, "Ledro.ini"), "w") as f:
            f.write("[NETWORK]\nSvrAddr=LedroDll begin\nSvrPort=1\nTimeOut=3\n"
                    "[LEDRO]\nPosId=12345678\nMchntId=888000000001\nBatSeq=1\n")
        conf = os.path.join(self.dir, "softterm.conf")
        with open(conf) as f:
            plain_conf = f.read()
        # name, args, working folder, softterm.conf lines, exit status,
        # first line, next step
        cases = [
            ("refused settlement", ["settle", "--force"], None, "", 3,
             "settle: result 0 ERROR_NONE, but the host refused the settlement: 96 系统异常 (system error); "
             "the device started the next batch all the same", "so 'ledro-pos settle' now would close"),
            ("doubtful purchase", ["purchase", "3.00"], None, "", 2,
             "purchase: result 2 ERROR_DOUBT_TXN (doubtful transaction",
             "no journal entry will reverse it (the journal is off): keep this text and do not hand out the goods; "
             "void it by hand with 'ledro-pos void "),
            ("no answer to the sign-off", ["sign-off"], None, "", 7,
             "sign-off: result 7 ERROR_REPS_REVERROR", "run 'ledro-pos doctor'"),
            ("PIN pad failure", ["balance"], None, "fail.GetPin_MiWen=3\n", 5,
             "balance: result 5 ERROR_PINPAND_ERROR", "PIN pad"),
            ("request not sent", ["balance", "--no-pin"], unsent, "", 4,
             "balance: result 4 ERROR_NETWORK_ERROR", "run 'ledro-pos doctor'"),
        ]
        voids = []
        for name, args, cwd, extra, status, first, step in cases:
            with self.subTest(case=name):
                with open(conf, "w") as f:
                    f.write(plain_conf + extra)
                text = self.pos(*args, cwd=cwd)
                r = self.pos("--json", *args, cwd=cwd)
                self.assertEqual((text.returncode, r.returncode), (status, status), text.stdout + text.stderr)
                self.assertTrue(text.stdout.startswith(first), text.stdout)
                r = json.loads(r.stdout)
                self.assertEqual(r["result"], 0 if name == "refused settlement" else status)
                if name == "refused settlement":
                    self.assertIs(r["refused"], True)
                    self.assertEqual(r["english"]["response"], "system error")
                    self.assertNotIn("purchases_fen", text.stdout)
                    # Which batch the host still holds open: the one the
                    # JSON run's request carried (the text run's batch + 1).
                    batch = re.search(r"holds batch (\d{6}) open", r["next_step"]).group(1)
                    self.assertIn("has gone on to batch %06d" % (int(batch) + 1), r["next_step"])
                    # A settlement of the empty batch that follows is not
                    # sent without --force: the host gets no request.
                    before = self.host_requests()
                    again = self.pos("settle")
                    self.assertEqual((again.returncode, again.stdout), (75, ""), again.stderr)
                    self.assertIn("not settled: batch %06d holds no purchase, void or refund, and the host refused "
                                  "the settlement of batch %s" % (int(batch) + 1, batch), again.stderr)
                    self.assertIn("ledro-pos settle --force", again.stderr)
                    again = self.pos("--json", "settle")
                    self.assertEqual(again.returncode, 75, again.stderr)
                    self.assertEqual(json.loads(again.stdout)["sent"], False)
                    self.assertEqual(self.host_requests(), before)
                if step is None:
                    self.assertNotIn("next_step", r)
                    continue
                # The same words in both (a purchase's own trace apart).
                shown = re.search(r"\nnext step: (.*)\n$", text.stdout).group(1)
                self.assertEqual(re.sub(r"\d{6}", "TRACE", shown), re.sub(r"\d{6}", "TRACE", r["next_step"]))
                self.assertIn(step, r["next_step"])
                if name == "doubtful purchase":
                    for out in (text.stdout, r["next_step"]):
                        voids.append(re.search(r"'(ledro-pos void \d{6} --amount 3\.00)'", out).group(1))
        with open(conf, "w") as f:
            f.write(plain_conf)
        # The printed void, typed as it stands, settles the doubt: the host
        # never booked either purchase (3, 25).
        self.assertEqual(len(set(voids)), 2, voids)
        for command in voids:
            done = subprocess.run(["bash", "-c", command.replace("ledro-pos", POS, 1)], capture_output=True,
                                  text=True, cwd=self.dir, env=self.env, timeout=30)
            self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
            self.assertRegex(done.stdout, r"response +25 ")
        # The day's summary counts what happened, and only the real calls.
        total = json.loads(self.pos("--json", "log", "--today", "--summary").stdout.splitlines()[-1])
        calls = 1 + 2 * len(cases) + len(voids)
        self.assertEqual({k: total[k] for k in ("calls", "refused_settlements", "doubtful", "reversals",
                                                "gross_fen", "net_fen")},
                         {"calls": calls, "refused_settlements": 2, "doubtful": 2, "reversals": 2,
                          "gross_fen": 0, "net_fen": 0})
        # The library escapes the profile's bytes (the blank too), so the
        # phantom banner text is not even in the file: one banner per call.
        with open(self.pos("log", "--today").stdout.splitlines()[0].split(" ", 2)[2]) as f:
            self.assertEqual(f.read().count("LedroDll begin"), calls)
        text = self.pos("log", "--today", "--summary").stdout
        self.assertIn("2 reversal(s) sent, 2 doubtful call(s) (result 2), 2 refused settlement(s)", text)
        self.assertRegex(text, r"settlement \(refused\) +0 ERROR_NONE +2 ")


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
     "outcome: result 0 ERROR_NONE (success), response 00 (approved), trace 000001, reference R00000000777",
     {"op": 1105, "operation": "purchase", "result": 0, "resp": "00", "trace": "000001",
      "ref": "R00000000777", "amount_fen": 100}),
    ("refused by the host", "Txn_1105 start!", True,
     "op=1105 result=3 ERROR_TXN_ERROR resp=51 trace=000124",
     "outcome: result 3 ERROR_TXN_ERROR (transaction error or refused by the host), response 51 "
     "(insufficient balance), trace 000124",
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
                    self.assertEqual(call["requests"][0]["amount_fen"], 100)
                    self.assertEqual(call["requests"][0]["card_no"], "******0001")

    def test_summary_totals_per_operation_and_result(self):
        rows = [json.loads(line) for line in
                self.pos("--json", "log", self.file, "--summary").splitlines()]
        totals = {(r["operation"], r["result"]): (r["count"], r["amount_fen"])
                  for r in rows if "operation" in r}
        self.assertEqual(totals, {("purchase", 0): (1, 100), ("purchase", 3): (2, 100),
                                  ("sign-off", 7): (1, 0), ("no operation", 0): (1, 0)})
        self.assertEqual({k: rows[-1][k] for k in ("calls", "with_outcome", "unfinished", "gross_fen", "net_fen")},
                         {"calls": 6, "with_outcome": 5, "unfinished": 1, "gross_fen": 100, "net_fen": 100})
        text = self.pos("log", self.file, "--summary")
        self.assertRegex(text, r"purchase\s+3 ERROR_TXN_ERROR\s+2\s+1\.00")
        self.assertIn("5 call(s) with an outcome, 1 without one", text)

    def test_amounts_past_32_bits_are_read_whole(self):
        """A request's 12 amount digits are read whole (ledro-pos is a 32-bit
        program), in the text, the JSON and the day's totals."""
        t = "2024-01-31 11:00:00"
        dump = PURCHASE_DUMP.replace("0032:00 00 01 00", "0032:99 99 99 99")
        dump = dump.replace("0016:C0 00 C0 10 13 10 10 00  00 00 01 00 00 00 00 00",
                            "0016:C0 00 C0 10 13 10 10 00  00 00 01 00 00 00 99 99")
        path = os.path.join(self.dir, "LedroDll.log.20240202")
        with open(path, "w") as f:
            f.write("[%s][1][LedroDll][99]************ LedroDll begin ... ************\n" % t + dump.format(t=t) +
                    "[%s][1][LedroDll][89]Ledro_Handle end: op=1105 result=0 ERROR_NONE resp=00\n" % t)
        self.assertRegex(self.pos("log", path), r"\n +4 amount +999999999999 \(9999999999\.99\)\n")
        call = json.loads(self.pos("--json", "log", path))
        self.assertEqual((call["amount_fen"], call["requests"][0]["amount_fen"]), (999999999999, 999999999999))
        total = json.loads(self.pos("--json", "log", path, "--summary").splitlines()[-1])
        self.assertEqual(total["gross_fen"], 999999999999)

    def test_only_the_entry_units_own_lines_make_calls(self):
        """Texts that merely hold the banner's or the outcome's words (a host
        address, a profile value) start and end nothing; old dumps with the
        card number in the clear and new ones masked both come out masked;
        raw control bytes of an older library are shown escaped."""
        t = "2024-01-31 10:00:00"
        banner = "************ LedroDll begin ... ************"
        masked_dump = PURCHASE_DUMP.replace("0016:C0 00 C0 10 13 10 10 00  00 00 01",
                                            "0016:C0 00 C0 10 13 10 2A 2A  2A 00 01")
        self.assertNotEqual(masked_dump, PURCHASE_DUMP)
        lines = [
            "[%s][1][LedroDll][99]%s\n" % (t, banner),
            "[%s][1][commonfunc][482]connect Error ip:LedroDll begin port:1\n" % t,
            "[%s][1][commonfunc][482]%s\n" % (t, banner),
            "[%s][1][LedroDll][99]SvrAddr %s\n" % (t, banner),
            "[%s][1][postxn][63]TXN Error respMsg[\x1b\x00]\n" % t,
            "[%s][1][postxn][63]TXN Error respMsg[51]\n" % t,
            "[%s][1][postxn][63]Ledro_Handle end: op=1105 result=0 ERROR_NONE\n" % t,
            PURCHASE_DUMP.format(t=t),
            "[%s][1][LedroDll][89]Ledro_Handle end: op=1105 result=0 ERROR_NONE resp=00 trace=000001\n" % t,
            "[%s][1][LedroDll][99]%s\r\n" % (t, banner),
            masked_dump.format(t=t),
            "[%s][1][LedroDll][89]Ledro_Handle end: op=1105 result=0 ERROR_NONE resp=00 trace=000002\n" % t,
        ]
        path = os.path.join(self.dir, "LedroDll.log.20240201")
        with open(path, "w", newline="") as f:
            f.write("".join(lines))
        text = self.pos("log", path)
        self.assertEqual(text.count("\n== "), 2, text)
        self.assertEqual(len(re.findall(r"\n +2 PAN +\*{6}0001\n", text)), 2, text)
        self.assertNotIn("1000000001", text)
        self.assertIn("TXN Error respMsg[\\x1B\\0]", text)
        self.assertNotIn("\x1b", text)
        self.assertIn("TXN Error respMsg[51] (insufficient balance)\n", text)
        calls = [json.loads(line) for line in self.pos("--json", "log", path).splitlines()]
        self.assertEqual([c["trace"] for c in calls], ["000001", "000002"])
        self.assertNotIn("1000000001", json.dumps(calls))
        total = json.loads(self.pos("--json", "log", path, "--summary").splitlines()[-1])
        self.assertEqual((total["calls"], total["purchases"], total["gross_fen"]), (2, 2, 200))


if __name__ == "__main__":
    unittest.main(verbosity=2)
