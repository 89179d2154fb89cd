"""The README's example is real: run against ledro-hostsim in a shop laid
out as a sandbox (the README's two paths replaced by this build's soft
terminal and the shop's folder, the bridge from $LEDRO_BRIDGE), it prints
the README's output, reference numbers' start-time digits aside."""
import os
import re
import subprocess
import sys

import pytest

from conftest import PACKAGE_ROOT
from hostsim_world import BRIDGE, SOFTTERM, World


def blocks():
    with open(os.path.join(PACKAGE_ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    code = re.search(r"<!-- python-example -->\n```python\n(.*?)```\n", text, re.S).group(1)
    output = re.search(r"<!-- python-example-output -->\n```\n(.*?)```\n", text, re.S).group(1)
    return code, output


@pytest.mark.skipif(not os.access(BRIDGE, os.X_OK), reason="no ledro-bridge in the build tree")
def test_the_readme_example_prints_what_the_readme_shows(tmp_path):
    code, output = blocks()
    assert "/usr/lib/i386-linux-gnu/libLedroSoftTerm.so" in code and "/home/you/ledro-sandbox" in code
    shop = World(str(tmp_path))
    try:
        code = code.replace("/usr/lib/i386-linux-gnu/libLedroSoftTerm.so", SOFTTERM)
        code = code.replace("/home/you/ledro-sandbox", shop.dir)
        env = dict(shop.env, LEDRO_BRIDGE=BRIDGE, PYTHONPATH=PACKAGE_ROOT, PYTHONDONTWRITEBYTECODE="1")
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                             cwd=str(tmp_path), timeout=120)
    finally:
        shop.stop()
    assert run.returncode == 0, run.stderr
    shown = re.sub(r"\b\d{6}(\d{6})\b", r"592415\1", run.stdout)
    assert shown == output
