"""The README's install lines, offline: a venv with the system's packages
(Debian's setuptools and wheel), `pip install --no-build-isolation
bindings/python` into it, and the installed copy used by the venv's
interpreter for a sign-in and a purchase through the build tree's bridge."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import PACKAGE_ROOT
from hostsim_world import BRIDGE, World

PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def test_pip_installs_it_offline_and_it_works_from_there(tmp_path):
    # pip builds in the folder it is given: a copy, so the tree stays clean.
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "build",
                                                                         "*.egg-info"))
    venv = tmp_path / "register-env"
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTHONPATH", None)
    made = subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", str(venv)],
                          capture_output=True, text=True, env=env, timeout=300)
    assert made.returncode == 0, made.stdout + made.stderr
    pip = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", str(source)],
                         capture_output=True, text=True, env=env, timeout=300)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    python = str(venv / "bin" / "python")
    where = subprocess.run([python, "-I", "-c", "import ledro, sys; print(ledro.__file__)"],
                           capture_output=True, text=True, env=env, timeout=60)
    assert where.stdout.startswith(str(venv)), where.stdout + where.stderr
    target = os.path.dirname(where.stdout.strip())
    installed = sorted(os.listdir(target))
    assert {"__init__.py", "register.py", "protocol.py", "py.typed"} <= set(installed)

    if not os.access(BRIDGE, os.X_OK):
        pytest.skip("no ledro-bridge in the build tree")
    shop = World(str(tmp_path), timeout=3)
    try:
        script = textwrap.dedent("""
            import sys, ledro
            assert ledro.__file__.startswith(sys.argv[1]), ledro.__file__
            with ledro.Register(sys.argv[2], workdir=sys.argv[3], bridge=sys.argv[4]) as r:
                print(r.sign_in().result, r.purchase(321).bill.amount_fen)
        """)
        from hostsim_world import SOFTTERM
        run = subprocess.run([python, "-I", "-c", script, target, SOFTTERM, shop.dir, BRIDGE],
                             capture_output=True, text=True, env=dict(shop.env, PYTHONDONTWRITEBYTECODE="1"),
                             timeout=120)
        assert (run.returncode, run.stdout) == (0, "0 321\n"), run.stderr
    finally:
        shop.stop()
