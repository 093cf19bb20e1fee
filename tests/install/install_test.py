#!/usr/bin/env python3
"""Installs the build tree into a temporary DESTDIR and uses it as a user would.

Checks, against the staged tree only:
  layout     the files each part of the install is made of, and the soname;
  symbols    the shared library exports exactly the names the public
             headers declare;
  headers    each public header compiles alone as strict C11;
  pkg-config a C11 program built with `pkg-config --cflags --libs kesh`,
             once against the shared library and once fully static, runs a
             store/fetch/walk over all three interfaces (consumer.c);
  cmake      the same program built by a CMake project through
             find_package(kesh) and kesh::kesh / kesh::kesh_static, and a
             version the package does not satisfy refused;
  programs   an installed program starts through its run path alone;
  man        every page renders under groff -ww and man -l without a
             warning, and "man kesh_open" reaches kesh(3);
  uninstall  the uninstall script removes everything the install wrote.

A check whose tool is missing (pkg-config, groff, man, nm/readelf, libc.a
for the static link) prints "skipped: ..." and the rest still run. In a
sanitizer build the consumers are built with the sanitizers and the fully
static link is skipped. The build directory's own install_manifest.txt is
put back as it was.

Environment: KESH_BUILD_DIR (set by ctest).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

BUILD = os.environ["KESH_BUILD_DIR"]
HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX = "/opt/kesh"  # not a system directory: the programs need their run path
PROGRAMS = ["keshprobe", "keshimport", "handleprobe", "classicprobe"]
MAN_PAGES = ["man1/%s.1" % p for p in PROGRAMS] + ["man3/kesh.3"]
STRICT_C = ["-std=c11", "-pedantic", "-Wall", "-Wextra", "-Werror"]
# A library built under the sanitizers needs their runtimes in every
# program that links it; set in main() from the build's cache.
SANITIZE = []

failures = []
skips = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what)


def skip(what):
    skips.append(what)
    print("skipped: " + what)


def run(cmd, cwd=None, env=None, stdin=None):
    """Runs CMD and returns (exit status, stdout, stderr) as text."""
    p = subprocess.run(cmd, cwd=cwd, env=env, input=stdin,
                       capture_output=True, text=True, errors="replace")
    return p.returncode, p.stdout, p.stderr


def must(cmd, what, **kw):
    rc, out, err = run(cmd, **kw)
    if rc != 0:
        fail("%s: %s exited %d\n%s%s" % (what, " ".join(cmd), rc, out, err))
        return None
    return out


def cache_value(name, build=BUILD):
    """NAME's value in the CMake cache of BUILD, or ""."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"%s:[A-Z]+=(.*)$" % re.escape(name), line)
            if m:
                return m.group(1)
    return ""


def install(stage):
    """cmake --install into STAGE; returns the manifest it wrote, moved out
    of the build tree, which gets its own back."""
    manifest = os.path.join(BUILD, "install_manifest.txt")
    saved = manifest + ".kept-by-install-test"
    had = os.path.exists(manifest)
    if had:
        shutil.copy2(manifest, saved)
    try:
        env = dict(os.environ, DESTDIR=stage)
        must(["cmake", "--install", BUILD, "--prefix", PREFIX], "install",
             env=env)
        ours = os.path.join(os.path.dirname(stage), "manifest.txt")
        if os.path.exists(manifest):
            shutil.move(manifest, ours)
        return ours
    finally:
        if had:
            shutil.move(saved, manifest)


def libdir_name(root):
    """The libdir below the prefix: lib, lib64 or lib/<multiarch>."""
    rel = cache_value("CMAKE_INSTALL_LIBDIR") or "lib"
    return os.path.join(root, rel)


def check_layout(root, libdir):
    expected = [
        "include/kesh/datum.h", "include/kesh/kesh.h", "include/kesh/view.h",
        "include/kesh/ndbm.h", "include/kesh/dbm.h",
        os.path.join(libdir, "libkesh.a"),
        os.path.join(libdir, "libkesh.so"),
        os.path.join(libdir, "libkesh.so.0"),
        os.path.join(libdir, "pkgconfig/kesh.pc"),
        os.path.join(libdir, "cmake/kesh/keshConfig.cmake"),
        os.path.join(libdir, "cmake/kesh/keshConfigVersion.cmake"),
        os.path.join(libdir, "cmake/kesh/keshTargets.cmake"),
        "share/doc/kesh/README.md",
    ] + ["bin/" + p for p in PROGRAMS] + ["share/man/" + m for m in MAN_PAGES]
    for rel in expected:
        if not os.path.exists(os.path.join(root, rel)):
            fail("layout: %s is not installed" % rel)
    so = os.path.join(root, libdir, "libkesh.so")
    if os.path.islink(so) and os.readlink(so) != "libkesh.so.0":
        fail("layout: libkesh.so points at %s" % os.readlink(so))
    if shutil.which("readelf") is None:
        skip("soname check: readelf not found")
        return
    out = must(["readelf", "-d", so], "soname") or ""
    if "Library soname: [libkesh.so.0]" not in out:
        fail("layout: soname of libkesh.so is not libkesh.so.0")


def declared_names(include_dir):
    """Every function and variable the public headers declare, by the name
    the linker sees (an __asm__ label wins)."""
    names = set()
    for header in sorted(os.listdir(include_dir)):
        with open(os.path.join(include_dir, header)) as f:
            text = f.read()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        text = "\n".join(l for l in text.splitlines()
                         if not l.lstrip().startswith("#"))
        # Drop type definitions (their members are no symbols).
        text = re.sub(r"typedef\s+struct\s*\{.*?\}\s*\w+\s*;", " ", text,
                      flags=re.S)
        text = re.sub(r"enum\s*\{.*?\}\s*;", " ", text, flags=re.S)
        text = re.sub(r'extern\s+"C"\s*\{|\}', " ", text)
        for decl in text.split(";"):
            decl = " ".join(decl.split())
            if not decl or decl.startswith("typedef"):
                continue
            asm = re.search(r'__asm__\("(\w+)"\)', decl)
            if asm:
                names.add(asm.group(1))
                continue
            fn = re.search(r"(\w+)\s*\([^()]*\)$", decl)
            if fn:
                names.add(fn.group(1))
                continue
            var = re.search(r"^extern\b.*?(\w+)$", decl)
            if var:
                names.add(var.group(1))
    return names


def check_symbols(root, libdir):
    if shutil.which("nm") is None:
        skip("exported symbols: nm not found")
        return
    so = os.path.join(root, libdir, "libkesh.so")
    out = must(["nm", "-D", "--defined-only", so], "symbols")
    if out is None:
        return
    exported = {line.split()[-1].split("@")[0]
                for line in out.splitlines() if line.strip()}
    declared = declared_names(os.path.join(root, "include/kesh"))
    for name in sorted(exported - declared):
        fail("symbols: %s is exported but no public header declares it" % name)
    for name in sorted(declared - exported):
        fail("symbols: %s is declared but not exported" % name)


def check_headers(cc, root, work):
    include = os.path.join(root, "include")
    for header in sorted(os.listdir(os.path.join(include, "kesh"))):
        src = os.path.join(work, "alone.c")
        with open(src, "w") as f:
            f.write("#include <kesh/%s>\n" % header)
        must([cc] + STRICT_C + ["-fsyntax-only", "-I", include, src],
             "header %s alone as C11" % header)


def run_consumer(binary, what, env=None):
    """Runs a built consumer in an empty directory of its own."""
    work = tempfile.mkdtemp(prefix="run-", dir=os.path.dirname(binary))
    rc, out, err = run([binary], cwd=work, env=env)
    if rc != 0 or out.split() != ["ok", "native", "ok", "ndbm", "ok", "dbm"]:
        fail("%s: exited %d\n%s%s" % (what, rc, out, err))


def check_pkg_config(cc, stage, root, libdir, work):
    if shutil.which("pkg-config") is None:
        skip("pkg-config consumer: pkg-config not found (package pkgconf)")
        return
    env = dict(os.environ,
               PKG_CONFIG_PATH=os.path.join(root, libdir, "pkgconfig"),
               PKG_CONFIG_SYSROOT_DIR=stage,
               PKG_CONFIG_LIBDIR="")
    version = must(["pkg-config", "--modversion", "kesh"], "pkg-config",
                   env=env)
    if version is not None and version.strip() != cache_value("CMAKE_PROJECT_VERSION"):
        fail("pkg-config: version %s" % version.strip())
    flags = must(["pkg-config", "--cflags", "--libs", "kesh"], "pkg-config",
                 env=env)
    static = must(["pkg-config", "--static", "--cflags", "--libs", "kesh"],
                  "pkg-config --static", env=env)
    if flags is None or static is None:
        return
    src = os.path.join(HERE, "consumer.c")
    shared_bin = os.path.join(work, "consumer-pc")
    if must([cc] + STRICT_C + SANITIZE + [src, "-o", shared_bin] +
            flags.split(),
            "pkg-config shared build") is not None:
        lib_env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(root, libdir))
        run_consumer(shared_bin, "pkg-config shared consumer", lib_env)
    if SANITIZE:
        skip("static pkg-config consumer: the sanitizers do not link fully "
             "static")
        return
    # A fully static link needs the C library's archive too.
    rc, libc_a, _ = run([cc, "-print-file-name=libc.a"])
    if rc != 0 or not os.path.isabs(libc_a.strip()):
        skip("static pkg-config consumer: no libc.a (package libc6-dev)")
        return
    static_bin = os.path.join(work, "consumer-pc-static")
    if must([cc] + STRICT_C + ["-static", src, "-o", static_bin] +
            static.split(), "pkg-config static build") is not None:
        run_consumer(static_bin, "pkg-config static consumer")


CMAKE_PROJECT = """\
cmake_minimum_required(VERSION 3.20)
project(kesh_consumer LANGUAGES C)
set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_C_EXTENSIONS OFF)
find_package(kesh ${WANT} REQUIRED)
add_executable(consumer %(src)s)
target_compile_options(consumer PRIVATE -pedantic -Wall -Wextra -Werror)
target_link_libraries(consumer PRIVATE kesh::kesh)
add_executable(consumer_static %(src)s)
target_link_libraries(consumer_static PRIVATE kesh::kesh_static)
"""


def check_cmake(cc, root, work):
    project = os.path.join(work, "cmake-project")
    os.makedirs(project)
    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
        f.write(CMAKE_PROJECT % {"src": os.path.join(HERE, "consumer.c")})
    common = ["-S", project, "-DCMAKE_C_COMPILER=" + cc,
              "-DCMAKE_C_FLAGS=" + " ".join(SANITIZE),
              "-DCMAKE_EXE_LINKER_FLAGS=" + " ".join(SANITIZE),
              "-DCMAKE_PREFIX_PATH=" + root,
              "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"]
    major = int(cache_value("CMAKE_PROJECT_VERSION").split(".")[0])
    build = os.path.join(work, "cmake-build")
    if must(["cmake", "-B", build, "-DWANT=%d.0" % major] + common,
            "find_package(kesh)") is None:
        return
    found = cache_value("kesh_DIR", build)
    if not found.startswith(root):
        fail("cmake: find_package found %s, not the staged package" % found)
    if must(["cmake", "--build", build], "cmake consumer build") is None:
        return
    # Installed libraries carry no run path into the stage.
    lib_env = dict(os.environ, LD_LIBRARY_PATH=libdir_name(root))
    run_consumer(os.path.join(build, "consumer"), "cmake consumer", lib_env)
    run_consumer(os.path.join(build, "consumer_static"),
                 "cmake static consumer")
    rc, _, _ = run(["cmake", "-B", os.path.join(work, "cmake-too-new"),
                    "-DWANT=%d.0" % (major + 1)] + common)
    if rc == 0:
        fail("cmake: find_package(kesh %d.0) accepted version %s"
             % (major + 1, cache_value("CMAKE_PROJECT_VERSION")))


def check_programs(root, work):
    """keshprobe from the stage, no LD_LIBRARY_PATH: its run path must find
    the staged library, and it must be that library's version it shows."""
    probe = os.path.join(root, "bin", "keshprobe")
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    rc, out, err = run([probe, "-g", os.path.join(work, "probe.kesh")],
                       env=env, stdin="V\nq\n")
    if "error while loading shared libraries" in err:
        fail("programs: keshprobe does not find its library: " + err.strip())
    elif rc != 0 or "Welcome to the kesh test program." not in out:
        fail("programs: keshprobe exited %d\n%s%s" % (rc, out, err))
    elif "kesh " + cache_value("CMAKE_PROJECT_VERSION") not in out:
        fail("programs: keshprobe shows another version\n" + out)


def check_man(root):
    """Each page alone (from the man root, where a page that sources
    another resolves it), then the lookups a user makes by name."""
    man_root = os.path.join(root, "share/man")
    pages = [m for m in MAN_PAGES if os.path.exists(os.path.join(man_root, m))]
    if shutil.which("groff") is None:
        skip("man pages under groff: groff not found (package groff-base)")
    else:
        for page in pages:
            rc, _, err = run(["groff", "-man", "-ww", "-z", "-Tutf8", page],
                             cwd=man_root)
            if rc != 0 or err:
                fail("man: groff warns on %s\n%s" % (page, err))
    if shutil.which("man") is None:
        skip("man pages under man -l: man not found (package man-db)")
        return
    env = dict(os.environ, MANPAGER="cat", PAGER="cat", MANWIDTH="80",
               LC_ALL="C.UTF-8")
    env.pop("MANPATH", None)
    for page in pages:
        rc, out, err = run(["man", "--warnings=w", "-l", page], cwd=man_root,
                           env=env)
        if rc != 0 or err or "NAME" not in out:
            fail("man: man -l %s exited %d\n%s" % (page, rc, err))
    # Name -> page: the sourcing stubs must land on the real pages.
    for name, title, text in [("kesh_open", "KESH(3)", "KESH_OPEN_SYNC"),
                              ("classicprobe", "HANDLEPROBE(1)", "dbminit")]:
        rc, out, err = run(["man", "--warnings=w", "-M", man_root, name],
                           env=env)
        if rc != 0 or err or title not in out or text not in out:
            fail("man: \"man %s\" does not show %s\n%s" % (name, title, err))


def check_uninstall(stage, manifest):
    script = os.path.join(BUILD, "kesh_uninstall.cmake")
    env = dict(os.environ, DESTDIR=stage)
    if must(["cmake", "-DKESH_MANIFEST=" + manifest, "-P", script],
            "uninstall", env=env) is None:
        return
    left = [os.path.join(d, f) for d, _, files in os.walk(stage)
            for f in files]
    left += [os.path.join(d, s) for d, subs, _ in os.walk(stage) for s in subs
             if os.path.islink(os.path.join(d, s))]
    for path in sorted(left):
        fail("uninstall: %s is left" % path)


def main():
    cc = cache_value("CMAKE_C_COMPILER") or shutil.which("cc")
    if not cc:
        print("skipped: no C compiler")
        return 0
    if cache_value("KESH_SANITIZE").upper() in ("ON", "TRUE", "1", "YES"):
        SANITIZE.extend(["-fsanitize=address,undefined",
                         "-fno-sanitize-recover=undefined"])
    top = tempfile.mkdtemp(prefix="kesh-install-")
    try:
        stage = os.path.join(top, "stage")
        work = os.path.join(top, "work")
        os.makedirs(work)
        manifest = install(stage)
        if failures:
            return 1
        root = stage + PREFIX
        libdir = os.path.relpath(libdir_name(root), root)
        check_layout(root, libdir)
        check_symbols(root, libdir)
        check_headers(cc, root, work)
        check_pkg_config(cc, stage, root, libdir, work)
        check_cmake(cc, root, work)
        check_programs(root, work)
        check_man(root)
        check_uninstall(stage, manifest)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("%d failed, %d skipped" % (len(failures), len(skips)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
