"""Two-file databases shared with Perl's bundled SDBM_File, both ways.

Perl is a black box: it applies a stream of stores and deletes to a
database and dumps every pair it sees, in its keys() order. For 1, 1,000
and 20,000 records (page splits included), with replaces and deletes:
  - Perl writes, kesh.open_twofile reads every pair, in Perl's order;
  - kesh writes, Perl reads the same pairs, changes them further, and
    kesh reads Perl's result.
"""
import random
import shutil
import struct
import subprocess

import pytest

import kesh
from conftest import open_twofile

PERL = r'''
use strict; use warnings; use Fcntl; use SDBM_File;
binmode STDIN; binmode STDOUT;
my %h;
tie(%h, 'SDBM_File', $ARGV[0], O_RDWR|O_CREAT, 0666) or die "tie: $!";
sub rd { my $n = shift; my $b = ''; while ($n > 0) { my $r = read(STDIN, my $c, $n);
  die "short read" unless $r; $b .= $c; $n -= $r; } return $b; }
while (1) {
  my $op; last unless read(STDIN, $op, 1);
  if ($op eq 'S') { my ($kl, $vl) = unpack('VV', rd(8)); my $k = $kl ? rd($kl) : '';
    my $v = $vl ? rd($vl) : ''; $h{$k} = $v; }
  elsif ($op eq 'D') { my ($kl) = unpack('V', rd(4)); my $k = $kl ? rd($kl) : ''; delete $h{$k}; }
  elsif ($op eq 'P') { for my $k (keys %h) { my $v = $h{$k};
    print pack('VV', length $k, length $v), $k, $v; } }
}
untie %h;
'''


def have_sdbm():
    if shutil.which("perl") is None:
        return False
    return subprocess.run(["perl", "-MSDBM_File", "-e", "1"], capture_output=True).returncode == 0


pytestmark = pytest.mark.skipif(not have_sdbm(), reason="perl with SDBM_File not found")


def perl(name, ops):
    """Applies OPS (("S", key, value) or ("D", key)) through Perl, then
    returns the pairs Perl sees, in its order."""
    data = bytearray()
    for op in ops:
        if op[0] == "S":
            data += b"S" + struct.pack("<II", len(op[1]), len(op[2])) + op[1] + op[2]
        else:
            data += b"D" + struct.pack("<I", len(op[1])) + op[1]
    out = subprocess.run(["perl", "-e", PERL, name], input=bytes(data) + b"P",
                         stdout=subprocess.PIPE, check=True).stdout
    pairs, at = [], 0
    while at < len(out):
        kl, vl = struct.unpack_from("<II", out, at)
        at += 8
        pairs.append((out[at:at + kl], out[at + kl:at + kl + vl]))
        at += kl + vl
    return pairs


def workload(rng, n, model):
    """Stores of N new keys, then replaces and deletes among them; MODEL
    follows."""
    ops = []
    for i in range(n):
        key = b"%d-" % i + rng.randbytes(rng.randint(0, 40))
        value = rng.randbytes(rng.choice([0, 1, 10, 100, 400]))
        ops.append(("S", key, value))
        model[key] = value
    for key in rng.sample(sorted(model), len(model) // 4):
        if rng.random() < 0.5:
            ops.append(("D", key))
            del model[key]
        else:
            value = rng.randbytes(rng.randint(0, 300))
            ops.append(("S", key, value))
            model[key] = value
    return ops


@pytest.mark.parametrize("n", [1, 1000, 20000])
def test_perl_writes_kesh_reads(work, n):
    rng = random.Random(n)
    model = {}
    name = work + "/db"
    seen = perl(name, workload(rng, n, model))
    assert dict(seen) == model
    with kesh.open_twofile(name, "r") as db:
        assert list(db.items()) == seen  # same pairs, same (page) order
        assert len(db) == len(model)
        for k, v in model.items():
            assert db[k] == v


@pytest.mark.parametrize("n", [1, 1000, 20000])
def test_kesh_writes_perl_reads(work, n):
    rng = random.Random(n + 1)
    model = {}
    with open_twofile(work, "n") as db:
        for op in workload(rng, n, model):
            if op[0] == "S":
                db[op[1]] = op[2]
            else:
                del db[op[1]]
        assert dict(db.items()) == model
    name = work + "/db"
    more = workload(rng, n, model)  # Perl changes it further: more splits
    seen = perl(name, more)
    assert dict(seen) == model
    with kesh.open_twofile(name, "w") as db:
        assert dict(db.items()) == model
        db[b"after perl"] = b"ok"
    assert dict(perl(name, []))[b"after perl"] == b"ok"
