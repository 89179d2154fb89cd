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
    # A port nobody listens on: bound, never listening, held for the row.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    t.held.append(s)
    ini_line("SvrPort", str(s.getsockname()[1]))(d, t)


def crlf(d, t):
    path = os.path.join(d, "Ledro.ini")
    write(path, read(path).replace("\n", "\r\n"))


def day_log_a_directory(d, t):
    os.mkdir(os.path.join(d, "log", "LedroDll.log." + time.strftime("%Y%m%d")))


# Setups that need a mount of their own: doctor and the library run in a
# private mount namespace (unshare -m, as root) where the shell below has
# mounted it first.  $1 is the working copy.
FULL_LOG = 'mount -t tmpfs -o size=16k ledro-test "$1/log" && { head -c 65536 /dev/zero > "$1/log/fill"; true; } 2>/dev/null'
READ_ONLY_FOLDER = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"'


def in_namespace(script):
    def change(d, t):
        t.wrap = ["unshare", "-m", "sh", "-c", script + ' && cd "$1" && shift && exec "$@"', "sh", d]
    return change


def terminal_elsewhere(d, t):
    """The soft terminal's files out of the working folder, as a real
    device keeps its own."""
    term = d + "-terminal"
    shutil.rmtree(term, ignore_errors=True)
    os.makedirs(term)
    for f in ("softterm.conf", "softterm.state"):
        shutil.move(os.path.join(d, f), term)
    t.env_extra = {"LEDRO_TERM_DIR": term}


def namespaces_work():
    """Whether this machine lets a test mount a small tmpfs in a private
    mount namespace (root, with unshare)."""
    d = tempfile.mkdtemp(prefix="ledro-doctor-ns-")
    try:
        r = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=16k ledro-test "$1"', "sh", d],
                           capture_output=True, timeout=RUN_LIMIT_S)
        return r.returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False
    finally:
        os.rmdir(d)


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
    ("no merchant id", ini_without("MchntId"), [],
     [("MchntId", "FAIL", ["missing from [LEDRO]", "12 zero bytes", "MchntId=<"])], 1,
     [(["sign-in"], 0), (["purchase", "1.00"], 0)]),
    ("short merchant id", ini_line("MchntId", "123"), [],
     [("MchntId", "warn", ["3 characters", "9 zero bytes"])], 0, []),
    ("silent host, no time-out", both(ini_line("SvrPort", "{silent}"), ini_line("TimeOut", "0")), [],
     [("TimeOut", "warn", ["waits for ever"]),
      ("host", "FAIL", ["did not react within 3 s", "sends no request", "wait for ever", "TimeOut=30"])], 1, []),
    ("working host, no time-out", ini_line("TimeOut", "0"), [],
     [("TimeOut", "warn", ["waits for ever"]), ("host", "ok", ["closes one that ends"])], 0, [(["sign-in"], 0)]),
    ("silent host, no time-out, real sign-in", both(ini_line("SvrPort", "{silent}"), ini_line("TimeOut", "0")),
     ["--sign-in"],
     [("host", "FAIL", ["did not react within 3 s"]), ("sign-in", "skip", ["fix what failed first"])], 1, []),
    ("silent host, real sign-in", ini_line("SvrPort", "{silent}"), ["--sign-in"],
     [("sign-in", "FAIL", ["sent no answer", "Check the host"])], 1, []),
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
    ("CRLF line ends", crlf, [],
     [("profile", "warn", ["CRLF (Windows) line ends on 13 of 13 lines", "reads this file correctly all the same"]),
      ("SvrAddr", "ok", []), ("SvrPort", "ok", []), ("TimeOut", "ok", []),
      ("MchntId", "ok", ["the CR of the line end is cut off"]), ("journal", "ok", [])], 0,
     [(["sign-in"], 0), (["purchase", "1.00"], 0)]),
    ("CRLF and a short merchant id", both(ini_line("MchntId", "123"), crlf), [],
     [("MchntId", "warn", ["MchntId=123 has 3 characters and a CR", "sends '123\\x0D', the CR included"])], 0, []),
    ("host name too long to keep", ini_line("SvrAddr", "cardhost.invalid"), [],
     [("SvrAddr", "FAIL", ["SvrAddr=cardhost.invalid is longer than 15 characters, and the library keeps only "
                           "'cardhost.invali': the library takes only a dotted IPv4 address"])], 1, [(["sign-in"], 4)]),
    ("today's log a directory", day_log_a_directory, [],
     [("log", "FAIL", ["today's log", "is a directory", "cannot append"])], 1, []),
    ("full log folder", in_namespace(FULL_LOG), [],
     [("log", "FAIL", ["did not land (its file holds 0 bytes)", "the file system is full",
                       "purchases are approved, but nothing is logged"])], 1,
     [(["sign-in"], 0), (["purchase", "1.00"], 0)]),
    ("read-only working folder", both(terminal_elsewhere, in_namespace(READ_ONLY_FOLDER)), [],
     [("profile", "warn", ["cannot rewrite it"]),
      ("journal", "FAIL", ["cannot be made in", "(Read-only file system)", "result 4"])], 1,
     [(["purchase", "1.00"], 4)]),
]

# Every row's whole text, word for word, for the setups of ROWS ({d}: the
# working copy; {port}, {big} and {silent}: the host's, wrapped and the silent
# host's ports; {today}: YYYYMMDD).
TEXTS = {
    ('working setup', 'profile'):
        '{d}/Ledro.ini found, a regular file, readable and writable',
    ('working setup', 'host'):
        'card host 127.0.0.1:{port} accepts connections',
    ('working setup', 'sign-in'):
        "not run, as doctor changes nothing by default. 'ledro-pos doctor --sign-in' signs in for real (a trace number used, the new batch recorded) and compares the working keys' check values with the terminal's master key.",
    ('working setup, real sign-in', 'sign-in'):
        'signed in: the host answered 00 with a new batch number and two working keys',
    ("old scripts' --no-sign-in", 'sign-in'):
        "not run, as doctor changes nothing by default. 'ledro-pos doctor --sign-in' signs in for real (a trace number used, the new batch recorded) and compares the working keys' check values with the terminal's master key.",
    ('missing Ledro.ini', 'profile'):
        "no Ledro.ini in {d}: the library reads ./Ledro.ini from the working directory at every call; without it every setting reads as empty, there is no host address, and every operation ends with result 4 (request not sent); the library also prints an 'Open INI fail!' message for each setting on the program's standard output. Run the register in the folder that holds Ledro.ini, or start with 'ledro-pos sandbox'.",
    ('Ledro.ini a directory', 'profile'):
        "{d}/Ledro.ini is a directory, not a regular file: the library reads its settings only from a plain file, so every setting reads as empty, there is no host address, and every operation ends with result 4 (request not sent); the library also prints an 'Open INI fail!' message for each setting on the program's standard output. Put the settings in a plain file named Ledro.ini.",
    ('Ledro.ini a FIFO', 'profile'):
        "{d}/Ledro.ini is a FIFO (named pipe), not a regular file: the library reads its settings only from a plain file, so every setting reads as empty, there is no host address, and every operation ends with result 4 (request not sent); the library also prints an 'Open INI fail!' message for each setting on the program's standard output. Put the settings in a plain file named Ledro.ini.",
    ('localhost', 'SvrAddr'):
        'SvrAddr=localhost: the library takes only a dotted IPv4 address (like 127.0.0.1); a host name such as localhost is never looked up, the connection fails ("Network is unreachable") and every operation that sends ends with result 4. Write the address in digits.',
    ('short address form', 'SvrAddr'):
        "SvrAddr=127.1 reads as 127.0.0.1 (the library's address reader takes short and octal forms and stops at a blank): it connects to 127.0.0.1. Write SvrAddr=127.0.0.1 if that is the host.",
    ('short address form', 'host'):
        'card host 127.0.0.1:{port} accepts connections',
    ('port abc', 'SvrPort'):
        'SvrPort=abc reads as 0: the library takes the leading digits of the text, and there are none; port 0 cannot be reached (result 4). Write a port number 1-65535.',
    ('port 65536', 'SvrPort'):
        "SvrPort=65536: the library keeps only the number's low 16 bits, which make port 0, and no connection can be made to port 0 (result 4). Write a port number 1-65535.",
    ('port + 65536 wraps', 'SvrPort'):
        "SvrPort={big} is outside 1-65535: the library keeps only the number's low 16 bits, so it connects to port {port} (the number wraps at 65536). Write SvrPort={port} if that is the host's port.",
    ('port + 65536 wraps', 'host'):
        'card host 127.0.0.1:{port} accepts connections',
    ('port with a letter after it', 'SvrPort'):
        "SvrPort={port}x reads as {port}: the library stops at 'x' and passes over the rest without a word. Write SvrPort={port} if that is the host's port.",
    ('negative time-out', 'TimeOut'):
        "TimeOut=-5 reads as -5, a negative time-out: the system takes it as 'do not wait', so the library's connect gives up at once (the log shows 'connect Error' and 'Operation now in progress') and every operation that sends ends with result 4 (request not sent). Write a number of seconds, e.g. TimeOut=30.",
    ('no merchant id', 'MchntId'):
        'MchntId is missing from [LEDRO]: the library sends 12 zero bytes as the merchant id of every payment; a host that does not check it (ledro-hostsim) approves them for no merchant, a real one books them to no one or refuses them. Write MchntId=<the 12-character merchant id the acquirer gave you>.',
    ('short merchant id', 'MchntId'):
        'MchntId=123 has 3 characters: the library sends it followed by 9 zero bytes. Write MchntId=<the 12-character merchant id the acquirer gave you>.',
    ('silent host, no time-out', 'TimeOut'):
        'TimeOut=0: the library then waits for ever, for the connection, the send and every answer; a host that accepts the connection and never answers holds the register for ever (the call never returns). Write TimeOut=30 or so.',
    ('silent host, no time-out', 'host'):
        "the card host 127.0.0.1:{silent} accepts connections but did not react within 3 s to doctor's connection ending (doctor sends no request; a working host closes its side): with TimeOut=0 the library would wait for ever, and every call would hang the register. Write TimeOut=30 or so, and check the host.",
    ('working host, no time-out', 'TimeOut'):
        'TimeOut=0: the library then waits for ever, for the connection, the send and every answer; a host that accepts the connection and never answers holds the register for ever (the call never returns). Write TimeOut=30 or so.',
    ('working host, no time-out', 'host'):
        'card host 127.0.0.1:{port} accepts connections and closes one that ends',
    ('silent host, no time-out, real sign-in', 'host'):
        "the card host 127.0.0.1:{silent} accepts connections but did not react within 3 s to doctor's connection ending (doctor sends no request; a working host closes its side): with TimeOut=0 the library would wait for ever, and every call would hang the register. Write TimeOut=30 or so, and check the host.",
    ('silent host, no time-out, real sign-in', 'sign-in'):
        'not run: the library cannot sign in with the setup above; fix what failed first',
    ('silent host, real sign-in', 'sign-in'):
        'sign-in ended with result 7: the host accepted the connection but sent no answer within TimeOut=5 s. Check the host.',
    ('injected device failure', 'device'):
        'soft terminal in {d}: terminal 12345678, trace 000001, batch 000001, check value right; softterm.conf injects failures (fail.GetPin_MiWen=3): the calls that reach them fail as scripted',
    ('missing log folder', 'log'):
        'LOG_FILE_PATH is {d}/log, which does not exist: the library never creates folders, so the next call leaves no trace. Create it (mkdir -p {d}/log) or point LOG_FILE_PATH at a folder.',
    ('unset variable in the log folder', 'log'):
        'LOG_FILE_PATH ($LEDRO_NO_SUCH_VARIABLE/log) names an environment variable that is not set: the library tries $LEDRO_NO_SUCH_VARIABLE/log as it stands, and nothing is logged',
    ('log folder too long', 'log'):
        'LOG_FILE_PATH is longer than 127 characters: the library refuses it and logs nothing',
    ('zero record', 'device'):
        "the device's identity record holds no valid terminal id, trace and batch numbers (a fresh or damaged record): the library refuses every operation, sign-in included, with result 5. Provision it: ledro-pos terminal init --pos-id 12345678",
    ('CRLF line ends', 'profile'):
        "{d}/Ledro.ini has CRLF (Windows) line ends on 13 of 13 lines: the library keeps the CR at the end of every value. It reads this file correctly all the same where the rows below say ok (the address, port and time-out readers stop at the CR, a 12-character MchntId is cut before it, the journal name is taken without it); a row below names any value the CR changes. Convert it to LF line ends: sed -i 's/\\r$//' Ledro.ini",
    ('CRLF line ends', 'SvrAddr'):
        'card host address 127.0.0.1',
    ('CRLF line ends', 'SvrPort'):
        'card host port {port}',
    ('CRLF line ends', 'TimeOut'):
        'TimeOut 5 s for the connection, the send and each answer read',
    ('CRLF line ends', 'MchntId'):
        'merchant id 888000000001 (the CR of the line end is cut off)',
    ('CRLF line ends', 'journal'):
        'journal ledro.journal: 0 entries waiting (the file is made at the first money operation)',
    ('CRLF and a short merchant id', 'MchntId'):
        "MchntId=123 has 3 characters and a CR (the file's CRLF line end): the library sends '123\\x0D', the CR included, and zero bytes after it. Write MchntId=<the 12-character merchant id the acquirer gave you>. Or convert Ledro.ini to LF line ends (see the profile row).",
    ('host name too long to keep', 'SvrAddr'):
        'SvrAddr=cardhost.invalid is longer than 15 characters, and the library keeps only \'cardhost.invali\': the library takes only a dotted IPv4 address (like 127.0.0.1); a host name such as localhost is never looked up, the connection fails ("Network is unreachable") and every operation that sends ends with result 4. Write the address in digits.',
    ("today's log a directory", 'log'):
        "today's log {d}/log/LedroDll.log.{today} is a directory: the library cannot append to it, so nothing is logged today. Remove it.",
    ('full log folder', 'log'):
        "LOG_FILE_PATH is {d}/log: a test line written with the library's own log writer did not land (its file holds 0 bytes); the file system is full (0 bytes free): operations still run and purchases are approved, but nothing is logged (the library does not say so). Free space there or point LOG_FILE_PATH at another folder.",
    ('read-only working folder', 'profile'):
        '{d}/Ledro.ini is read, but the library cannot rewrite it (it writes a new copy in {d} and renames it over the file): the batch counter BatSeq is not kept after a sign-in or settlement, and the log says so. Make the file and its folder writable.',
    ('read-only working folder', 'journal'):
        'journal ledro.journal cannot be made in {d} (Read-only file system): the library refuses every purchase, void, refund and settlement with result 4 (nothing sent). Make the folder writable or name another file.',
}

KEYS_UNCHECKED = "; the keys are not checked: 'ledro-pos doctor --sign-in' checks them\n"
LAST_LINE = {0: ("all well\n", "ready, with warnings: see warn above\n", "all well" + KEYS_UNCHECKED,
                 "ready, with warnings: see warn above" + KEYS_UNCHECKED),
             1: ("not ready: see FAIL above\n",)}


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

    def doctor(self, d, *args, env=None, wrap=()):
        r = run([*wrap, POS, "doctor", *args], d, env or self.env(d))
        # The relayed sign-in's folder is gone after every run.
        self.assertEqual(os.listdir(self.tmp), [])
        return r

    def test_each_setup_gets_the_libraries_verdict(self):
        namespaces = namespaces_work()
        for name, breakage, args, expected, status, then in ROWS:
            with self.subTest(case=name):
                self.held = []
                self.wrap = []
                if name == "port -1":
                    held = port_65535_refused()
                    if held is None:
                        self.skipTest("127.0.0.1:65535 is in use here")
                    self.held.append(held)
                try:
                    d = self.copy(name)
                    self.env_extra = None
                    breakage(d, self)
                    if self.wrap and not namespaces:
                        self.skipTest("cannot mount a tmpfs in a private mount namespace here (needs root and "
                                      "unshare): " + name + " not run")
                    env = self.env(d, self.env_extra)
                    r = self.doctor(d, *args, env=env, wrap=self.wrap)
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
                        if (name, check) in TEXTS:
                            self.assertEqual(found[check][1], TEXTS[name, check].format(
                                d=d, port=self.port, big=self.port + 65536, silent=self.silent.port,
                                today=time.strftime("%Y%m%d")))
                    # What the library does in the same setup.
                    for pos_args, rc in then:
                        lib = run([*self.wrap, POS, *pos_args], d, env)
                        self.assertEqual(lib.returncode, rc, (pos_args, lib.stdout, lib.stderr))
                finally:
                    for s in self.held:
                        s.close()

    def test_a_working_setup_is_all_well(self):
        d = self.copy("well")
        ini = read(os.path.join(d, "Ledro.ini"))
        r = self.doctor(d, "--sign-in")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        found = verdicts(r.stdout)
        for check in ("library", "profile", "log", "device", "SvrAddr", "SvrPort", "TimeOut", "MchntId", "host",
                      "sign-in", "keys"):
            self.assertEqual(found.get(check, ("missing",))[0], "ok", r.stdout)
        self.assertTrue(r.stdout.endswith("all well\n"))
        # The library doctor loaded and the version it exports, which is the kit's.
        version = run([POS, "--version"], d, self.env(d), check_rc=0).stdout.split()[-1]
        self.assertEqual(found["library"][1], "libLedroDll.so %s, version %s"
                         % (os.path.realpath(os.path.join(BUILD, "libLedroDll.so")), version))
        # The log's test line went to a file of doctor's own, now gone; the
        # day's log holds only the library's lines.
        self.assertEqual([f for f in os.listdir(os.path.join(d, "log")) if "doctor" in f], [])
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
                self.assertIn("reads as %s/log exists, and a test line written as the library writes its log landed"
                              % d, r.stdout)

    def test_json_lines_match_the_text(self):
        d = self.copy("json")
        ini_without("MchntId")(d, self)
        import json
        r = self.doctor(d, "--json")
        self.assertEqual(r.returncode, 1)
        lines = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertEqual(lines[0]["check"], "library")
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
                    ini = ("[NETWORK]\nSvrAddr=127.0.0.1\nSvrPort=%d\nTimeOut=30\n[LEDRO]\nPosId=12345678\n"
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
