#!/usr/bin/env python3
"""The console examples of the README and its doc/ pages are the tools' real
output: every block marked <!-- readme-example: NAME --> is run, command by
command, in one fresh sandbox (the pages in PAGES order, each page's blocks
in its order), and its text must equal what the commands print, with dates,
times, ports, process ids, reference numbers and key check values
normalised; and the README's sandbox in five lines runs in another fresh
folder.  Argument: the build directory; --write renews the pages' blocks
from a run instead of comparing."""
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The pages that hold examples, in the order a reader meets them (the
# README's list of pages); the blocks run in this order in one sandbox.
PAGES = ["README.md", "doc/first-payment.md", "doc/operations-and-results.md", "doc/logs.md",
         "doc/simulators.md"]
WRITE = "--write" in sys.argv
ARGS = [a for a in sys.argv[1:] if a != "--write"]
BUILD = os.path.abspath(ARGS[0] if ARGS else "build")

SHOWN_BOX = "/home/you/ledro-sandbox"
SHOWN_BUILD = "/home/you/ledro/build"

# A block marked "outcome-line" shows what the log viewer makes of the line
# the library writes at the end of every call; it is compared once the
# library writes that line.
BLOCK = re.compile(r"(<!-- readme-example: (\S+)( outcome-line)? -->\n```console\n)(.*?)(```\n)", re.S)


def normalise(text, box):
    text = text.replace(box, SHOWN_BOX).replace(BUILD, SHOWN_BUILD)
    rules = [
        (r"127\.0\.0\.1:\d+", "127.0.0.1:41234"),
        (r"(card host port )\d+", r"\g<1>41234"),
        (r"\(pid \d+\)", "(pid 4321)"),
        (r"(?m)^(  date +)\d{4}$", r"\g<1>1218"),
        (r"(?m)^(  time +)\d{6}$", r"\g<1>111335"),
        (r"(reference_no +|ref |reference |ref=)\d{6}(\d{6})\b", r"\g<1>592415\g<2>"),
        (r"(next reference )\d*(\d{6})\b", r"\g<1>592415\g<2>"),
        (r"(check value |PIN key |MAC key )[0-9A-F]{8}\b", r"\g<1>1A2B3C4D"),
        (r"(\b64 MAC +)[0-9A-F]{8}\b", r"\g<1>1A2B3C4D"),
        (r"(LedroDll\.log\.)\d{8}", r"\g<1>20261218"),
        (r"\b\d\d:\d\d:\d\d\b", "11:13:35"),
    ]
    for pattern, replacement in rules:
        text = re.sub(pattern, replacement, text)
    return text


def commands(block):
    return [line[2:] for line in block.splitlines() if line.startswith("$ ")]


# The README's "sandbox in five lines", run as a new user types them in the
# clone (the build there already: "make build &&" is left out).
STEPS = re.compile(r"<!-- readme-steps -->\n```sh\n(.*?)```\n", re.S)


def quick_start(readme):
    """What is wrong with the README's five lines, or None when they run."""
    found = STEPS.findall(readme)
    if len(found) != 1:
        return "README.md holds %d <!-- readme-steps --> blocks instead of one" % len(found)
    script = found[0].replace("make build && ", "", 1)
    top = tempfile.mkdtemp(prefix="ledro-readme-steps-")
    os.symlink(BUILD, os.path.join(top, "build"))
    env = {k: v for k, v in os.environ.items() if k not in ("LEDRO_TERM_DIR", "LOG_FILE_PATH")}
    env.update(HOME=top, PATH="/usr/bin:/bin")
    try:
        run = subprocess.run(["bash", "-e", "-c", script], capture_output=True, text=True, cwd=top,
                             timeout=60, env=env)
    finally:
        box = os.path.join(top, "ledro-sandbox")
        if os.path.exists(os.path.join(box, "hostsim.pid")):
            subprocess.run([os.path.join(BUILD, "ledro-pos"), "sandbox", "--stop", box],
                           capture_output=True, timeout=60)
        shutil.rmtree(top)
    wanted = ["sign-in: result 0", "purchase: result 0", "purchase (op 1105)", "card host stopped"]
    missing = [w for w in wanted if w not in run.stdout]
    if run.returncode or missing:
        return "the README's five sandbox lines %s (missing: %s):\n%s%s" % (
            "exit %d" % run.returncode if run.returncode else "run", ", ".join(missing) or "-",
            run.stdout, run.stderr)
    return None


def read(page):
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return f.read()


def main():
    texts = {page: read(page) for page in PAGES}
    blocks = [(page, name, bool(flag), body)
              for page in PAGES for _, name, flag, body, _ in BLOCK.findall(texts[page])]
    assert blocks and blocks[0][1] == "sandbox", "the first example must make the sandbox"
    names = [name for _, name, _, _ in blocks]
    assert len(set(names)) == len(names), "example names are not unique: %s" % names
    # An example on a page left out of PAGES would never be checked.
    for page in ["README.md"] + sorted("doc/" + f for f in os.listdir(os.path.join(ROOT, "doc"))
                                       if f.endswith(".md")):
        if page not in PAGES and BLOCK.search(read(page)):
            print("%s holds examples but is not in PAGES of tests/readme_examples.py" % page)
            return 1
    top = tempfile.mkdtemp(prefix="ledro-readme-")
    box = os.path.join(top, "ledro-sandbox")
    env = {k: v for k, v in os.environ.items() if k not in ("LEDRO_TERM_DIR", "LOG_FILE_PATH")}
    env.update(LEDRO_TERM_DIR=box, LOG_FILE_PATH=os.path.join(box, "log"),
               PATH=BUILD + ":/usr/bin:/bin")
    produced = {}
    outcome_line = False
    try:
        for _, name, _, body in blocks:
            out = []
            for command in commands(body):
                first = command.startswith("build/")
                line = command.replace("build/", BUILD + "/", 1) if first else command
                # A new user's shell has no build folder on PATH yet; the
                # sandbox goes to $HOME/ledro-sandbox.
                run = subprocess.run(["bash", "-c", line], capture_output=True, text=True,
                                     cwd=top if first else box, timeout=60,
                                     env=dict(env, PATH="/usr/bin:/bin", HOME=top) if first else env)
                out.append("$ " + command + "\n" + run.stdout + run.stderr)
            produced[name] = normalise("".join(out), box)
        logs = os.path.join(box, "log")
        outcome_line = any("Ledro_Handle end:" in open(os.path.join(logs, f), errors="replace").read()
                           for f in os.listdir(logs))
    finally:
        # The examples stop the host; should one fail first, stop it here
        # and wait until it has written its state, then remove the folder.
        pidfile = os.path.join(box, "hostsim.pid")
        if os.path.exists(pidfile):
            subprocess.run([os.path.join(BUILD, "ledro-pos"), "sandbox", "--stop", box],
                           capture_output=True, timeout=60)
        shutil.rmtree(top)

    if WRITE:
        if not outcome_line and any(flag for _, _, flag, _ in blocks):
            print("the library writes no outcome line: the outcome-line examples are kept")
        for page in PAGES:
            renewed = BLOCK.sub(lambda m: m.group(1) + (produced[m.group(2)] if outcome_line or not m.group(3)
                                                        else m.group(4)) + m.group(5), texts[page])
            if renewed != texts[page]:
                with open(os.path.join(ROOT, page), "w", encoding="utf-8") as f:
                    f.write(renewed)
                print("%s: examples renewed" % page)
        print("examples renewed")
        return 0
    failed = compared = 0
    steps = quick_start(texts["README.md"])
    if steps:
        failed += 1
        print(steps)
    for page, name, flag, body in blocks:
        if flag and not outcome_line:
            print("example '%s' of %s not compared: the library writes no outcome line yet" % (name, page))
            continue
        compared += 1
        if body != produced[name]:
            failed += 1
            print("example '%s' of %s differs from the real output:" % (name, page))
            sys.stdout.writelines(difflib.unified_diff(
                body.splitlines(True), produced[name].splitlines(True), page, "real"))
    if failed:
        print("renew with: python3 tests/readme_examples.py BUILD --write")
        return 1
    print("%d examples of the README and its pages match the real output" % compared)
    return 0


if __name__ == "__main__":
    sys.exit(main())
