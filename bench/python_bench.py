#!/usr/bin/env python3
"""Time per call of the Python package (bindings/python) through ledro-bridge
against the soft terminal and the benchmark's fast host, as ledro-bench
sets them up: a work folder in /dev/shm, client, bridge and host pinned to
one CPU.  Interleaved in rounds: purchase without PIN (71105), balance
without PIN (71025), sign-off (6225), and the bare round trip of one frame
through the bridge (Ledro_GetLastErrString: Python, two pipe writes and
reads, the bridge; no library work).  Prints the median and 90th percentile
per variant in microseconds.  Not a test: nothing here passes or fails.

usage: bench/python_bench.py BUILD_DIR [--seconds S] [--cpu N] [--dir DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import ledro  # noqa: E402
from ledro import protocol  # noqa: E402
from ledro_kit import record  # noqa: E402

MAC_KEY = "0123456789ABCDEF"
PIN_KEY = "FEDCBA9876543210"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--cpu", type=int, default=None, help="CPU to pin to (default: the last allowed)")
    parser.add_argument("--no-pin", action="store_true", help="leave the processes unpinned")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    if not args.no_pin:
        os.sched_setaffinity(0, {cpu})  # the host and the bridge inherit it
    work = tempfile.mkdtemp(prefix="ledro-pybench-", dir=args.dir)
    host = subprocess.Popen([os.path.join(build, "ledro-bench-host"), "--mac-key", MAC_KEY],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(host.stdout.readline().split()[2])
        os.mkdir(os.path.join(work, "log"))
        with open(os.path.join(work, "Ledro.ini"), "w") as f:
            f.write("[NETWORK]\nSvrAddr=127.0.0.1\nSvrPort=%d\nTimeOut=5\n[LEDRO]\nPosId=12345678\n"
                    "MchntId=888000000001\nBatSeq=1\n[CONFIG]\nAutoCheckTime=0\nGRTuiHuo=1\n" % port)
        open(os.path.join(work, "softterm.conf"), "w").close()
        with open(os.path.join(work, "softterm.state"), "w") as f:
            f.write("record=%s\npin_key=%s\nmac_key=%s\n" % (record("12345678", "000100", "000001"),
                                                             PIN_KEY, MAC_KEY))
        env = dict(os.environ, LEDRO_TERM_DIR=work, LOG_FILE_PATH=os.path.join(work, "log"))
        with ledro.Register(os.path.join(build, "libLedroSoftTerm.so"), workdir=work,
                            bridge=os.path.join(build, "ledro-bridge"),
                            library=os.path.join(build, "libLedroDll.so"), env=env) as register:
            variants = [
                ("purchase 71105", lambda: register.purchase(100, pin=False)),
                ("balance 71025", lambda: register.balance(pin=False)),
                ("sign-off 6225", register.sign_off),
                ("round trip (fn 2)", lambda: round_trip(register)),
            ]
            for _, call in variants:  # warm up; each must succeed
                r = call()
                if r is not None and r.result != 0:
                    sys.exit("python_bench: %s" % r)
            times = {name: [] for name, _ in variants}
            end = time.monotonic() + args.seconds
            rounds = 0
            cpu_start = time.process_time()
            while time.monotonic() < end:
                order = variants[rounds % len(variants):] + variants[:rounds % len(variants)]
                for name, call in order:
                    start = time.perf_counter_ns()
                    r = call()
                    times[name].append(time.perf_counter_ns() - start)
                    if r is not None and r.result != 0:
                        sys.exit("python_bench: %s: %s" % (name, r))
                rounds += 1
            cpu_used = time.process_time() - cpu_start
    finally:
        host.kill()
        host.wait()
        shutil.rmtree(work, ignore_errors=True)

    print("Python %s, %s, %d rounds in %.0f s" % (sys.version.split()[0], "unpinned" if args.no_pin
                                                  else "client, bridge and host pinned to CPU %d" % cpu,
                                                  rounds, args.seconds))
    print("| call | median µs | p90 µs |")
    print("|---|---|---|")
    for name, samples in times.items():
        samples.sort()
        print("| %s | %.1f | %.1f |" % (name, statistics.median(samples) / 1000,
                                        samples[int(len(samples) * 0.9)] / 1000))
    print("the Python process's own CPU time: %.1f µs per call (all variants)"
          % (cpu_used * 1e6 / (rounds * len(times))))


def round_trip(register):
    """One frame each way through the bridge, no library work."""
    with register._lock:
        register._simple(protocol.call_simple(protocol.FN_LAST_ERR_STRING))
    return None


if __name__ == "__main__":
    main()
