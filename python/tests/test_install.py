"""Installing the module, as a user would, into a staged prefix.

The library and the python component are installed under DESTDIR (each
component writes a manifest of its own in the build tree, so this does
not disturb the install test of the whole tree); a new interpreter that
sees only the staged site directory imports kesh from there, and its run
path finds the staged library with no LD_LIBRARY_PATH; the uninstall
script then removes every file. Also: the site directory chosen for /usr
and /usr/local is one the interpreter reads.
"""
import os
import shutil
import subprocess
import sys

import pytest

BUILD = os.environ["KESH_BUILD_DIR"]
SOURCE = os.environ["KESH_SOURCE_DIR"]
PREFIX = "/opt/kesh-python"
sys.path.insert(0, os.path.join(SOURCE, "python"))
import site_dir  # noqa: E402

USE = """
import kesh, sys
with kesh.open(sys.argv[1], "c") as db:
    db["k"] = b"v"
    assert dict(db) == {b"k": b"v"}
maps = [line.split()[-1] for line in open("/proc/self/maps") if "libkesh.so" in line]
print(kesh.__file__)
print(maps[0])
"""


def clean_env():
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "PYTHONHOME")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def install(component, stage):
    manifest = os.path.join(BUILD, "install_manifest_%s.txt" % component)
    subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX, "--component", component],
                   env=dict(os.environ, DESTDIR=stage), check=True, capture_output=True)
    return manifest


def test_install_import_uninstall(work):
    stage = os.path.join(work, "stage")
    manifests = []
    try:
        for component in ("Unspecified", "python"):
            manifests.append(install(component, stage))
        root = stage + PREFIX
        site = os.path.join(root, site_dir.site_dir(PREFIX))
        package = sorted(os.listdir(os.path.join(site, "kesh")))
        assert package[0] == "__init__.py" and package[1].startswith("_kesh.")
        assert len(package) == 2
        p = subprocess.run([sys.executable, "-c", USE, os.path.join(work, "db.kesh")],
                           env=dict(clean_env(), PYTHONPATH=site), cwd=work,
                           capture_output=True, text=True)
        assert p.returncode == 0, p.stderr
        module, library = p.stdout.split()
        assert module.startswith(site + os.sep)
        assert library.startswith(root + os.sep), "the run path found %s" % library
        script = os.path.join(BUILD, "kesh_uninstall.cmake")
        for manifest in manifests:
            subprocess.run(["cmake", "-DKESH_MANIFEST=" + manifest, "-P", script],
                           env=dict(os.environ, DESTDIR=stage), check=True, capture_output=True)
        left = [os.path.join(d, f) for d, _, files in os.walk(stage) for f in files]
        assert left == []
    finally:
        for manifest in manifests:
            if os.path.exists(manifest):
                os.remove(manifest)
        shutil.rmtree(stage, ignore_errors=True)


def interpreter_path():
    p = subprocess.run([sys.executable, "-c", "import sys; print('\\n'.join(sys.path))"],
                       env=clean_env(), cwd="/", capture_output=True, text=True, check=True)
    return p.stdout.split()


@pytest.mark.parametrize("prefix", ["/usr", "/usr/local"])
def test_site_directory_is_read(prefix):
    import sysconfig
    if "deb_system" not in sysconfig.get_scheme_names() and prefix != sys.prefix:
        pytest.skip("not Debian's interpreter, and %s is not its prefix" % prefix)
    assert os.path.join(prefix, site_dir.site_dir(prefix)) in interpreter_path()


def test_other_prefixes_get_the_standard_layout():
    version = "python%d.%d" % sys.version_info[:2]
    for prefix in ("/opt/kesh", "/home/someone/.local", "/usr/local/../opt"):
        assert site_dir.site_dir(prefix) == os.path.join("lib", version, "site-packages")
