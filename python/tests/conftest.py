"""Fixtures shared by the module's tests.

ctest runs them with PYTHONPATH set to the build tree's python/ directory
(python/CMakeLists.txt); the first check below makes sure that is the kesh
imported, not one installed elsewhere.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import kesh

SANITIZED = os.environ.get("KESH_PYTHON_SANITIZE") == "1"


def pytest_sessionstart(session):
    tree = os.environ.get("PYTHONPATH", "").split(os.pathsep)[0]
    if tree and not os.path.abspath(kesh.__file__).startswith(os.path.abspath(tree) + os.sep):
        raise pytest.UsageError("kesh came from %s, not the build tree %s" % (kesh.__file__, tree))


@pytest.fixture
def work():
    """A new directory, removed afterwards."""
    path = tempfile.mkdtemp(prefix="kesh-py-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def open_native(work, flag="n", name="db.kesh", **kw):
    return kesh.open(os.path.join(work, name), flag, **kw)


def open_twofile(work, flag="n", name="db", **kw):
    return kesh.open_twofile(os.path.join(work, name), flag, **kw)


# Both file forms, for the tests that hold for either: (id, opener).
FORMS = [pytest.param(open_native, id="native"), pytest.param(open_twofile, id="twofile")]


def run_python(code, *args, timeout=60, env=None):
    """Runs CODE in a new interpreter of the same kind (same path and
    environment, so the same kesh); returns the CompletedProcess."""
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=timeout, env=env)
