"""What the package's tests share: the package from this tree, the build
tree (LEDRO_BUILD_DIR, default ../../build) and the fake bridge."""
import os
import shutil
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)
SOURCE_ROOT = os.path.dirname(os.path.dirname(PACKAGE_ROOT))
BUILD = os.path.abspath(os.environ.get("LEDRO_BUILD_DIR", os.path.join(SOURCE_ROOT, "build")))
FAKE_BRIDGE = os.path.join(HERE, "fake_bridge.py")

sys.path.insert(0, PACKAGE_ROOT)
sys.path.insert(0, HERE)


def pytest_report_header(config):
    return "ledro build tree: %s" % BUILD


@pytest.fixture
def build_dir():
    return BUILD


def pytest_configure(config):
    # A temporary folder of this run's own: pytest's shared default one is
    # pruned by other runs on the same machine.
    if not config.option.basetemp:
        config.option.basetemp = tempfile.mkdtemp(prefix="ledro-python-tests-")
        config._ledro_basetemp = config.option.basetemp


def pytest_unconfigure(config):
    made = getattr(config, "_ledro_basetemp", None)
    if made:
        shutil.rmtree(made, ignore_errors=True)
