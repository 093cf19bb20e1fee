#!/usr/bin/env python3
"""keshprobe's D command at a terminal and from a file.

A database with at least 45 directory entries (small blocks, a few thousand
records) is filled through keshprobe's own s command. Then D runs with standard input on a pseudo-terminal (output
to a pipe, so the terminal's echo stays out of it): the listing must stop
with "*** CR to continue: " after every 20th line, visibly (flushed) before
the program waits, and go on only when a line is typed. End of input typed
during a pause ends that pause and, being sticky, every later one at once.
From a file the same listing has no pause at all.
"""
import os
import re
import select
import subprocess
import sys
import tempfile
import termios
import time

BUILD = os.environ["KESH_BUILD_DIR"]
PROBE = os.path.join(BUILD, "keshprobe")
PAUSE = b"*** CR to continue: "
RECORDS = 3000


def run_piped(args, stdin, cwd):
    return subprocess.run([PROBE] + args, input=stdin, cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120, check=False)


class Terminal:
    """keshprobe with standard input on a pty and standard output a pipe."""

    def __init__(self, args, cwd):
        self.master, slave = os.openpty()
        self.proc = subprocess.Popen([PROBE] + args, cwd=cwd, stdin=slave,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(slave)
        self.out = b""
        self.mark = 0  # output up to here was matched by an earlier wait

    def wait_for(self, text, timeout=20):
        """Reads output until it ends with text (the program then waits)."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while not (self.out.endswith(text) and len(self.out) >= self.mark + len(text)):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError(f"no {text!r} within {timeout}s; output ends "
                                     f"{self.out[-200:]!r}")
            chunk = os.read(fd, 65536)
            if not chunk:
                raise AssertionError(f"output ended before {text!r}: {self.out[-200:]!r}")
            self.out += chunk
        # Nothing more may come while the program is waiting for input.
        if select.select([fd], [], [], 0.2)[0]:
            extra = os.read(fd, 65536)
            raise AssertionError(f"output went on after {text!r} without input: {extra!r}")
        self.mark = len(self.out)

    def type(self, data):
        os.write(self.master, data)

    def end_of_input(self):
        os.write(self.master, termios.tcgetattr(self.master)[6][termios.VEOF])

    def finish(self):
        rest, err = self.proc.communicate(timeout=20)
        os.close(self.master)
        return self.out + rest, err, self.proc.returncode


def at_terminal(args, cwd, dialogue, check):
    """Runs dialogue(term) against keshprobe on a pty; a dialogue that
    stalls is a failed check. Returns the whole output, stderr, status."""
    term = Terminal(args, cwd)
    try:
        dialogue(term)
    except AssertionError as e:
        check(False, str(e))
        term.proc.kill()
    return term.finish()


def directory_lines(entries):
    return [b"  %10d:  %12d\n" % (i, a) for i, a in enumerate(entries)]


def with_pauses(lines, every_pause=PAUSE):
    out = b""
    for i, line in enumerate(lines, 1):
        out += line
        if i % 20 == 0:
            out += every_pause
    return out


def main():
    results = []

    def check(cond, what):
        results.append(bool(cond))
        if not cond:
            print("FAIL", what)

    with tempfile.TemporaryDirectory(prefix="kesh-pause-") as cwd:
        feed = b"".join(b"s\nkey%05d\nvalue %d\n" % (i, i) for i in range(RECORDS))
        filled = run_piped(["-n", "-b", "512", "-g", "big.kesh"], feed + b"q\n", cwd)
        check(filled.returncode == 0 and b"Item not inserted" not in filled.stdout,
              "filling the database")

        # From a file: the whole listing, no pause.
        piped = run_piped(["-g", "big.kesh"], b"D\n", cwd)
        m = re.search(rb"Hash table directory\.\n  Size =  (\d+)\.  Bits = (\d+)\. \n\n",
                      piped.stdout)
        check(m is not None, "D heading from a file")
        if m is None:
            return report(results)
        size = int(m.group(1))
        count = size // 4
        check(count >= 45, f"at least 45 directory entries (got {count})")
        if count < 45:
            return report(results)
        body = piped.stdout[m.end():]
        listed = re.findall(rb"  +(\d+):  +(-?\d+)\n", body)
        entries = [int(a) for _, a in listed]
        check([int(i) for i, _ in listed] == list(range(count)), "entries numbered 0..n-1")
        check(PAUSE not in piped.stdout, "no pause with standard input from a file")
        head = piped.stdout[:m.end()]
        lines = directory_lines(entries)
        check(piped.stdout == head + b"".join(lines) + b"\ncom -> ",
              "listing from a file is exact and ends with an empty line")

        # At a terminal: one pause per 20 lines, each waiting for a line.
        def answer_every_pause(term):
            term.wait_for(b"com -> ")
            term.type(b"D\n")
            for p in range(count // 20):
                term.wait_for(PAUSE)
                term.type(b"c: any text is dropped\n" if p == 0 else b"\n")
            term.wait_for(b"com -> ")
            term.type(b"c\n")
            term.wait_for(b"com -> ")
            term.type(b"q\n")

        out, err, status = at_terminal(["-g", "big.kesh"], cwd, answer_every_pause, check)
        expected = (head + with_pauses(lines) + b"\ncom -> "
                    + b"There are %d items in the database.\n\ncom -> " % RECORDS)
        check(out.endswith(expected), "terminal listing pauses after every 20th line, "
              "and the typed line is not read as a command")
        check(status == 0 and err == b"", "terminal run ends with status 0")

        # End of input during the first pause: the rest of the listing runs
        # through its pauses at once, then the loop ends as q does.
        def end_input_in_pause(term):
            term.wait_for(b"com -> ")
            term.type(b"D\n")
            term.wait_for(PAUSE)
            term.end_of_input()

        out, err, status = at_terminal(["-g", "big.kesh"], cwd, end_input_in_pause, check)
        check(out.endswith(head + with_pauses(lines) + b"\ncom -> "),
              "end of input ends every pause and then the run")
        check(status == 0, "end of input in a pause: status 0")

    return report(results)


def report(results):
    failed = results.count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
