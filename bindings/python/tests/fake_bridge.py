#!/usr/bin/env python3
"""A stand-in for ledro-bridge that speaks the protocol's frames and
misbehaves on request, for the client's frame-level and fault tests.

Driven by its environment:
  FAKE_DIR     a folder of the test's: each start appends "start PID MARK"
               (MARK: $FAKE_MARK) to
               FAKE_DIR/events, each frame read "frame TYPE HEX", each call
               "call N"; FAKE_DIR/next holds the number of the next call
               across restarts
  FAKE_SCRIPT  comma-separated action per call (1-based, across restarts):
               ok, stall, die, exit (answer nothing, exit 0), cut (half an
               answer, then exit), type (a frame of unknown type), long (a
               head announcing 70000 bytes), lie (an answer whose dest text
               is longer than its body), short-dest (dest of 2 bytes), error4
               (an error frame, then go on); beyond the list: ok
  FAKE_HELLO   ok (default), load-fail, version (error 1), stall, garbage,
               close-input (close stdin, answer, wait: the next request
               meets a closed pipe)
  FAKE_HELLO_FIRST_ONLY  when set, FAKE_HELLO holds for the first start only
  FAKE_RESULT  the result number of an ok answer (default 0)
An ok answer copies dest, puts "00" into its first two bytes and the call's
amount as 12 digits after them, and gives the last error text b"fake".
"""
import os
import signal
import struct
import sys

VERSION = 1


def event(line):
    with open(os.path.join(os.environ["FAKE_DIR"], "events"), "a") as f:
        f.write(line + "\n")


def read_exactly(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def write(data):
    os.write(1, data)


def frame(kind, body):
    return struct.pack("<IB", len(body), kind) + body


def text(data):
    return struct.pack("<I", len(data)) + data


def next_call():
    path = os.path.join(os.environ["FAKE_DIR"], "next")
    try:
        with open(path) as f:
            n = int(f.read() or "1")
    except FileNotFoundError:
        n = 1
    with open(path, "w") as f:
        f.write(str(n + 1))
    return n


def stall():
    while True:
        signal.pause()


def main():
    event("start %d %s" % (os.getpid(), os.environ.get("FAKE_MARK", "-")))
    script = [a for a in os.environ.get("FAKE_SCRIPT", "").split(",") if a]
    hello_mode = os.environ.get("FAKE_HELLO", "ok")
    with open(os.path.join(os.environ["FAKE_DIR"], "events")) as f:
        starts = sum(1 for line in f if line.startswith("start "))
    if os.environ.get("FAKE_HELLO_FIRST_ONLY") and starts > 1:
        hello_mode = "ok"
    greeted = False
    while True:
        head = read_exactly(5)
        if head is None:
            return 0
        length, kind = struct.unpack("<IB", head)
        body = read_exactly(length)
        if body is None:
            return 0
        event("frame %d %s" % (kind, body.hex()))
        if kind == 1 and not greeted:
            version = struct.unpack("<I", body[:4])[0]
            device = body[8:]
            if hello_mode == "stall":
                stall()
            if hello_mode == "garbage":
                write(b"\xff" * 9)
                return 0
            if hello_mode == "version" or version != VERSION:
                write(frame(0x7F, struct.pack("<I", 1) + text(b"protocol version not served")))
                return 0
            if hello_mode == "load-fail":
                write(frame(0x7F, struct.pack("<I", 5) + text(
                    b"cannot load the device library " + device + b": wrong ELF class: ELFCLASS64")))
                return 0
            greeted = True
            if hello_mode == "close-input":
                # Closed before the answer: no request after it is read.
                os.close(0)
            write(frame(0x81, struct.pack("<I", VERSION) + text(b"fake-lib 1.0") + text(b"fake-bridge 1.0")
                        + text(device) + text(b"/fake/libLedroDll.so")))
            if hello_mode == "close-input":
                stall()
            continue
        if kind != 2 or not greeted:
            write(frame(0x7F, struct.pack("<I", 6) + text(b"not a call after a hello")))
            continue
        n = next_call()
        event("call %d" % n)
        action = script[n - 1] if n <= len(script) else "ok"
        function = body[0]
        if function != 1:
            write(frame(0x82, struct.pack("<i", 0) + text(b"") + b"\x01" + text(b"fake text %d" % function)))
            continue
        op, amount = struct.unpack("<qq", body[1:17])
        at = 17
        if body[at] == 1:
            (n_src,) = struct.unpack("<I", body[at + 1:at + 5])
            at += 5 + n_src
        else:
            at += 1
        (capacity,) = struct.unpack("<I", body[at:at + 4])
        dest = bytearray(body[at + 4:at + 4 + capacity])
        dest[0:14] = b"00" + b"%012d" % (amount % 10 ** 12)
        result = int(os.environ.get("FAKE_RESULT", "0"))
        answer = frame(0x82, struct.pack("<i", result) + text(bytes(dest)) + b"\x01" + text(b"fake"))
        if action == "ok":
            write(answer)
        elif action == "stall":
            stall()
        elif action == "die":
            os.kill(os.getpid(), signal.SIGKILL)
        elif action == "exit":
            return 0
        elif action == "cut":
            write(answer[: len(answer) // 2])
            return 0
        elif action == "type":
            write(frame(0x55, b"\x00" * 8))
        elif action == "long":
            write(struct.pack("<IB", 70000, 0x82))
        elif action == "lie":
            write(frame(0x82, struct.pack("<i", 0) + struct.pack("<I", 600) + b"00"))
        elif action == "short-dest":
            write(frame(0x82, struct.pack("<i", 0) + text(b"00") + b"\x00"))
        elif action == "error4":
            write(frame(0x7F, struct.pack("<I", 4) + text(b"src over its bound")))
        else:
            raise SystemExit("fake bridge: unknown action %s" % action)


if __name__ == "__main__":
    sys.exit(main())
