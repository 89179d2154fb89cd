#!/usr/bin/env python3
"""ledro-pos run as a process, as a person or a script runs it, against the
card-host simulator and the soft terminal.  Argument: the build directory."""
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
POS = os.path.join(BUILD, "ledro-pos")
HOSTSIM = os.path.join(BUILD, "ledro-hostsim")


def record(pos_id, trace, batch):
    body = (pos_id + trace + batch).encode()
    check = bytearray(8)
    for i, b in enumerate(body):
        check[i % 8] ^= b
    return (body + bytes(check)).hex().upper()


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

    def test_bad_arguments_get_one_line_and_usage(self):
        cases = [
            ["purchase"], ["purchase", "abc"], ["purchase", "1.234"], ["purchase", "-1"],
            ["void", "12345", "--amount", "1"], ["void", "123456"], ["refund", "short", "--amount", "1"],
            ["settle", "--totals", "1,2,3"], ["balance", "--amount", "1"], ["nonsense"],
            ["--frobnicate", "balance"], [], ["error-text", "100"], ["sign-in", "extra"],
        ]
        for args in cases:
            with self.subTest(args=args):
                run = self.pos(*args)
                self.assertEqual(run.returncode, 64)
                self.assertTrue(run.stderr.startswith("ledro-pos: "), run.stderr)
                self.assertIn("usage: ledro-pos", run.stderr)
                self.assertEqual(run.stdout, "")

    def test_help_for_each_command(self):
        for command in ["sign-in", "sign-off", "balance", "purchase", "void", "refund",
                        "settle", "card-sn", "error-text", "log"]:
            with self.subTest(command=command):
                run = self.pos(command, "--help")
                self.assertEqual(run.returncode, 0)
                self.assertIn("usage: ledro-pos " + command, run.stdout)

    def test_missing_device_library_is_reported(self):
        run = self.pos("--device", "/nonexistent/libdevice.so", "balance")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("cannot load device library", run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
