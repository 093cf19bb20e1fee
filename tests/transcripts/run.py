#!/usr/bin/env python3
"""Runs a transcript table: each case is an argument vector, the bytes fed to
standard input, and the exact bytes expected on standard output (and standard
error) with the exit status.

File format (one table per .t file; cases run in order in one fresh temporary
directory, so a case sees the files that earlier cases left):

    program: keshprobe          # default program of the table
    === name of the case
    program: classicprobe       # optional: another program for this case
    setup: shell command        # optional, run in the directory first
    env: NAME=value NAME2=v2    # optional, added to the environment
    args: -r -s junk            # optional, split as a shell would
    stdin: "s\\n" "key\\n"        # Python string literals, concatenated;
       "data\\n"                 #   continued on indented lines; "x" * 600 works
    stdout: "..."               # exact; bytes are the literal's code points
    stderr: "..."               # exact; empty when not given
    status: 2                   # default 0
    after: shell command        # optional, must exit 0 (checks files)

The program runs with argv[0] set to its bare name, so messages that name the
program read the same wherever the build directory is.
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile

FIELDS = ("program", "setup", "env", "args", "stdin", "stdout", "stderr",
          "status", "after")
BYTE_FIELDS = ("stdin", "stdout", "stderr")


def parse(path):
    header, cases, current, key = {}, [], None, None
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if line.startswith("==="):
                current = {"name": line[3:].strip(), "line": lineno}
                cases.append(current)
                key = None
                continue
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            target = current if current is not None else header
            if line[0] in " \t":
                if key is None:
                    sys.exit(f"{path}:{lineno}: continuation without a field")
                target[key] += "\n" + line.strip()
                continue
            name, sep, value = line.partition(":")
            if not sep or name.strip() not in FIELDS:
                sys.exit(f"{path}:{lineno}: unknown line {line!r}")
            key = name.strip()
            target[key] = value.strip()
    return header, cases


def to_bytes(expr, where):
    if not expr:
        return b""
    try:
        value = eval("(" + expr + "\n)", {"__builtins__": {}}, {})
    except Exception as e:  # a broken table is a failure of the test itself
        sys.exit(f"{where}: cannot read {expr!r}: {e}")
    if isinstance(value, str):
        value = value.encode("latin-1")
    return value


def show(data):
    return "\n".join(repr(l) for l in data.splitlines(keepends=True)) or "''"


def run_case(case, header, bindir, workdir, path):
    where = f"{path}:{case['line']} ({case['name']})"
    program = case.get("program", header.get("program"))
    exe = os.path.join(bindir, program)
    env = dict(os.environ)
    env.pop("POSIXLY_CORRECT", None)
    for item in shlex.split(case.get("env", "")):
        k, _, v = item.partition("=")
        env[k] = v
    if case.get("setup"):
        subprocess.run(case["setup"], shell=True, cwd=workdir, check=True, env=env)
    args = [program] + shlex.split(case.get("args", ""))
    proc = subprocess.run(args, executable=exe, cwd=workdir, env=env,
                          input=to_bytes(case.get("stdin", ""), where),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)
    failures = []
    want_out = to_bytes(case.get("stdout", ""), where)
    want_err = to_bytes(case.get("stderr", ""), where)
    want_status = int(case.get("status", "0"))
    if proc.stdout != want_out:
        failures.append(f"stdout differs\n--- expected\n{show(want_out)}\n--- got\n{show(proc.stdout)}")
    if proc.stderr != want_err:
        failures.append(f"stderr differs\n--- expected\n{show(want_err)}\n--- got\n{show(proc.stderr)}")
    if proc.returncode != want_status:
        failures.append(f"status {proc.returncode}, expected {want_status}")
    if case.get("after"):
        done = subprocess.run(case["after"], shell=True, cwd=workdir, env=env)
        if done.returncode != 0:
            failures.append(f"after-check failed: {case['after']}")
    return where, failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="directory of the programs")
    ap.add_argument("tables", nargs="+")
    opts = ap.parse_args()
    passed = failed = 0
    for path in opts.tables:
        header, cases = parse(path)
        with tempfile.TemporaryDirectory(prefix="kesh-transcript-") as workdir:
            for case in cases:
                where, failures = run_case(case, header, os.path.abspath(opts.bin), workdir, path)
                if failures:
                    failed += 1
                    print(f"FAIL {where}")
                    for f in failures:
                        print("  " + f.replace("\n", "\n  "))
                else:
                    passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
